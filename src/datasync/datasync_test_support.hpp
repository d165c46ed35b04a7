// Test helpers of this folder: two SQLite files filed as the connections
// "src" and "dst" of the main window, with the states the commands read,
// and the copy request that creates a new table from a plan's columns.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "jobs/job_registry.hpp"
#include "registry/connection_registry.hpp"

namespace pelmar::datasync_test {

using Json = nlohmann::json;

// Every plan column becomes a column of the new table, mapped by position.
inline Json new_table_request(const Json& plan, const Json& source, const std::string& name) {
  Json columns = Json::array();
  Json mapping = Json::array();
  // Columns and mapping grow together: a plan with id and note maps source 0 to "id" and source 1
  // to "note". The plan must hold "columns", as reading a missing key of a const Json is
  // undefined.
  for (std::size_t index = 0; index < plan["columns"].size(); ++index) {
    const Json& column = plan["columns"][index];
    columns.push_back({{"name", column["name"]},
                       {"dataType", column["dataType"]},
                       {"nullable", column["nullable"]},
                       {"isPk", column["isPk"]}});
    mapping.push_back({{"source", index}, {"target", column["name"]}});
  }
  return {{"source", source}, {"create", {{"name", name}, {"columns", columns}}}, {"mapping", mapping}};
}

// For refusals: on a reply object without a message the conversion to string throws, which fails
// the test.
inline std::string message(const Reply& reply) { return Json::parse(reply.json)["message"]; }

// copy_start from "src" to "dst", without the production confirmation.
inline Reply copy_start_call(TestApp& app, const std::string& job, const Json& request) {
  return app.call(
      "copy_start",
      Json{{"jobId", job}, {"sourceId", "src"}, {"targetId", "dst"}, {"request", request}, {"confirmProduction", false}}
          .dump());
}

// The registry owns the drivers once SetUp is done; source and target are plain pointers to them,
// for preparing and reading the files beside the commands.
class TwoSqliteFiles : public ::testing::Test {
 protected:
  explicit TwoSqliteFiles(std::vector<CommandSpec> commands) : app(std::move(commands)) {}

  void SetUp() override {
    source = open_file("source.db", source_driver);
    target = open_file("target.db", target_driver);
    // Checked before the drivers are moved, because open_file returns null when connecting failed.
    ASSERT_TRUE(source && target);
    // Moving the unique_ptr leaves the driver where it is, so source stays valid while the
    // registry keeps the connection.
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(source_driver)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(target_driver)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(jobs);
    // Filed under the base type AuditLog, the type the commands ask for, while the tests keep the
    // recording type.
    app.states().manage<AuditLog>(audit);
  }

  SqlDriver* open_file(const std::string& name, std::unique_ptr<SqlDriver>& owned) {
    ConnectParams params;
    params.engine = Engine::sqlite;
    params.database = (folder.path() / name).string();
    // An empty file is a valid empty SQLite database.
    conn_io_test::write_file(params.database, "");
    auto connected = connect_sqlite(params);
    EXPECT_TRUE(connected) << connected.error().message;
    // EXPECT doesn't leave the function, so this return keeps the failed result from being
    // dereferenced.
    if (!connected) return nullptr;
    owned = std::move(*connected);
    return owned.get();
  }

  static void run(SqlDriver* driver, const std::string& sql) { ASSERT_TRUE(driver->execute(sql)) << sql; }
  static Json rows(SqlDriver* driver, const std::string& sql) {
    auto session = driver->open_session();
    EXPECT_TRUE(session);
    auto page = collect_results(**session, sql);
    EXPECT_TRUE(page) << sql;
    // A failed read gives a null Json, which equals no expected rows.
    return page ? Json(page->rows) : Json();
  }

  // Declared first: store takes its path below, and the folder is destroyed after the drivers and
  // the registry that hold its files open.
  conn_io_test::TestFolder folder;
  std::unique_ptr<SqlDriver> source_driver;
  std::unique_ptr<SqlDriver> target_driver;
  SqlDriver* source = nullptr;
  SqlDriver* target = nullptr;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  TestApp app;
};

}  // namespace pelmar::datasync_test
