// Test helpers: fixture databases written with the plain SQLite API in a
// temporary folder, connecting the driver to them, and running texts on a
// session while keeping what they stream.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "records/query_records.hpp"

namespace pelmar::sqlite_testing {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// Creates (or extends) a database file by running `script` on it.
inline void write_fixture(const std::filesystem::path& path, std::string_view script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // Fixtures need no durability; skipping the syncs keeps the tests quick.
  const std::string text = "PRAGMA synchronous = OFF;" + std::string(script);
  const int ran = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(ran, SQLITE_OK) << error;
}

inline ConnectParams sqlite_params(std::string database, bool read_only = false) {
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = std::move(database);
  params.read_only = read_only;
  return params;
}

inline std::unique_ptr<SqlDriver> connect_driver(std::string database, bool read_only = false) {
  Result<std::unique_ptr<SqlDriver>> driver = connect_sqlite(sqlite_params(std::move(database), read_only));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

inline std::unique_ptr<SqlSession> open_session(SqlDriver& driver) {
  Result<std::unique_ptr<SqlSession>> session = driver.open_session();
  EXPECT_TRUE(session) << (session ? "" : session.error().message);
  return session ? std::move(*session) : nullptr;
}

// Everything a run streamed, and how it ended.
struct RunOutcome {
  std::vector<ResultEvent> events;
  Result<void> result;
};

inline RunOutcome run_text(SqlSession& session, std::string_view sql, const std::vector<ParamValue>& params = {}) {
  RunOutcome outcome;
  ResultSender sink = make_result_sink([&outcome](ResultEvent&& event) {
    outcome.events.push_back(std::move(event));
    return true;
  });
  outcome.result =
      params.empty() ? session.run(sql, std::move(sink)) : session.run_with_params(sql, params, std::move(sink));
  return outcome;
}

// Runs a text that must succeed; answers its first result set.
inline RowsPage must_query(SqlSession& session, std::string_view sql) {
  Result<RowsPage> page = collect_results(session, sql);
  EXPECT_TRUE(page) << sql << ": " << (page ? "" : page.error().message);
  return page ? std::move(*page) : RowsPage{};
}

inline void must_run(SqlSession& session, std::string_view sql) {
  RunOutcome outcome = run_text(session, sql);
  EXPECT_TRUE(outcome.result) << sql << ": " << (outcome.result ? "" : outcome.result.error().message);
}

inline std::string error_message(const Result<void>& result) { return result ? "" : result.error().message; }

}  // namespace pelmar::sqlite_testing
