// Test helpers of this folder: a data directory removed afterwards, a clock
// the test sets, and a log on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_verify.hpp"

namespace pelmar::audit::testing_support {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// The key the tests seal with, standing in for the keyring's.
inline AuditKey test_audit_key() {
  AuditKey key{};
  for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
  return key;
}
inline AuditKeySource test_key_source() {
  return [] { return Result<AuditKey>(test_audit_key()); };
}
// The options given, with the test key.
inline AuditLogOptions keyed(AuditLogOptions options = {}) {
  options.key = test_key_source();
  return options;
}
inline VerifyKey test_verify_key() { return VerifyKey{test_audit_key()}; }

// A month file's records, without the room a writer reserved after them.
inline std::string month_records(const std::filesystem::path& file) {
  std::string bytes = read_bytes(file);
  bytes.resize(audit_records_end(bytes));
  return bytes;
}
// The file rewritten as its records and then `more`, as a writer that
// reserves no room leaves it.
inline void append_to_records(const std::filesystem::path& file, const std::string& more) {
  write_bytes(file, month_records(file) + more);
}

class TestClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point now) : now_(now) {}
  void set(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  AuditClock clock() {
    return [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
  }

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point now_;  // guarded by mutex_
};

inline std::chrono::system_clock::time_point utc(std::chrono::year_month_day day, std::chrono::hours hour = {},
                                                 std::chrono::milliseconds rest = {}) {
  return std::chrono::sys_days(day) + hour + rest;
}

// An event on a production PostgreSQL connection.
inline AuditEvent write_event(std::string action = "run_query") {
  AuditEvent event = new_audit_event(AuditActor::gui(), std::move(action), AuditClass::write);
  event.connection_id = "c1";
  event.connection_name = "Orders";
  event.is_production = true;
  event.engine = Engine::postgres;
  event.sql = "update t set a = 1";
  return event;
}

inline KeptHead kept_head(std::uint64_t seq, std::string hash, std::optional<std::uint64_t> pending_seq = {},
                          std::optional<std::string> pending_hash = {}, std::optional<std::uint64_t> horizon = {}) {
  return KeptHead{seq, std::move(hash), pending_seq, std::move(pending_hash), horizon};
}

// A keeper that hears every value into `heard`; the exact head is kept only
// when the log closes, not after a pause.
inline AuditLogOptions hearing_options(TestClock& clock, std::vector<KeptHead>& heard) {
  AuditLogOptions options{clock.clock(), {}, [&heard](const KeptHead& head) {
                            heard.push_back(head);
                            return true;
                          }};
  options.confirm_pause = std::chrono::hours(1);
  options.key = test_key_source();
  return options;
}

// Leave, then an ok outcome; false when leave was refused or not needed.
inline bool record_ok(AuditLog& log, AuditEvent event = write_event()) {
  auto pending = log.audit_before_run(std::move(event));
  if (!pending || !*pending) return false;
  (*pending)->complete(AuditOutcome::ok, 1, std::nullopt);
  return true;
}

// `times` ok records; false at the first that wasn't.
inline bool record_ok_times(AuditLog& log, int times) {
  for (int time = 0; time < times; ++time) {
    if (!record_ok(log)) return false;
  }
  return true;
}

// Runs `work` in `processes` forked processes at once, each given its
// number; fails the test unless every one answers true.
inline void run_in_processes(int processes, const std::function<bool(int process)>& work) {
  std::vector<pid_t> children;
  for (int process = 0; process < processes; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(work(process) ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed its work";
  }
}

}  // namespace pelmar::audit::testing_support
