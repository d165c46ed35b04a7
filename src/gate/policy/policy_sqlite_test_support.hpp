// What the SQLite policy tests share: a fixture database opened read-only
// as the agent's connection, and running a text on it as the agent would
// without the gate.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"

namespace pelmar::policy_sqlite_test {

class AgentFileTest : public ::testing::Test {
 protected:
  void set_up(std::string_view file_name, std::string_view fixture, std::vector<std::string> hidden) {
    sqlite_testing::write_fixture(folder_ / file_name, fixture);
    std::unique_ptr<SqlDriver> opened = sqlite_testing::connect_driver((folder_ / file_name).string(), true);
    ASSERT_TRUE(opened);
    driver_ = std::move(opened);
    config_.engine = Engine::sqlite;
    config_.assistant.redact = std::move(hidden);
  }

  std::string run_directly(std::string_view sql) { return run_on(*driver_, sql); }

  static std::string run_on(SqlDriver& driver, std::string_view sql) {
    auto session = driver.open_session();
    if (!session) return session.error().message;
    auto page = collect_results(**session, sql);
    return page ? nlohmann::json(page->rows).dump() : page.error().message;
  }

  sqlite_testing::TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> driver_;
  ConnectionConfig config_;
};

}  // namespace pelmar::policy_sqlite_test
