// The transactions a call takes on a PostgreSQL test database, as its
// statement statistics (pg_stat_statements, preloaded by the services and
// made in the database) count the ROLLBACKs that end each read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmar::test {

// One value of a statement, asked on a session of the database other than
// the program's; "failed" where it couldn't be read.
using OneValue = std::function<std::string(const std::string& sql)>;

inline std::string trimmed_value(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The transactions ended on the database once no other session there is
// inside one or running a statement: the program's last rollback, handed
// off, has then run. -1 where they couldn't be counted.
inline std::int64_t transactions_ended(const OneValue& ask) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (trimmed_value(ask("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                           "pg_backend_pid() AND state <> 'idle'")) != "0") {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the database's sessions never went idle";
      return -1;
    }
  }
  const std::string ended = trimmed_value(
      ask("SELECT coalesce(sum(s.calls), 0) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE "
          "d.datname = current_database() AND s.query = 'ROLLBACK'"));
  if (ended.empty() || ended.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(ended);
}

// The transactions each try of `call` took, tried until one took at most
// `calm` (a calm moment: another test's commit can move the server's
// snapshot between any two, and a read is then begun once more) or twenty
// tries; none may take more than `most`.
inline std::vector<std::int64_t> transactions_taken(const OneValue& ask, const std::function<void()>& call,
                                                    std::int64_t calm = 1, std::int64_t most = 3) {
  std::vector<std::int64_t> taken;
  while (taken.size() < 20 && (taken.empty() || taken.back() > calm)) {
    const std::int64_t before = transactions_ended(ask);
    if (before < 1) {
      ADD_FAILURE() << "the ended transactions couldn't be counted";
      break;
    }
    call();
    taken.push_back(transactions_ended(ask) - before);
    EXPECT_LE(taken.back(), most);
  }
  return taken;
}

}  // namespace pelmar::test
