// Test helpers of this folder: a headless app with the code-object commands,
// the saved profiles in a fresh folder, live connections filed straight
// into the registry and an audit log that records what it is handed.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code_objects/code_object_commands.hpp"
#include "code_objects/routine_commands.hpp"
#include "code_objects/table_details.hpp"
#include "commands/database_dump.hpp"
#include "commands/query_commands.hpp"
#include "commands/schema_dump.hpp"
#include "commands/test_support.hpp"

namespace pelmar::code_objects_test {

using Json = nlohmann::json;
using commands_test::RecordingAuditLog;
using conn_io_test::profile;

// The commands of this folder, the schema dump and the database export,
// which use its scripts, and
// cancel_query, which stops a routine call by its query id.
inline std::vector<CommandSpec> tested_commands() {
  std::vector<CommandSpec> table = code_object_commands();
  for (CommandSpec& row : table_detail_commands()) table.push_back(std::move(row));
  for (CommandSpec& spec : routine_commands()) table.push_back(std::move(spec));
  table.push_back(dump_schema_command());
  table.push_back(export_database_command());
  for (CommandSpec& spec : query_commands()) {
    if (spec.name == "cancel_query") table.push_back(std::move(spec));
  }
  return table;
}

class CodeObjectsFixture : public ::testing::Test {
 protected:
  CodeObjectsFixture() {
    app.states().manage(std::make_shared<SchemaScripting>(schema_scripting()));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage<AuditLog>(audit);
    app.states().manage(running);
  }

  void save_profiles(const std::vector<ConnectionConfig>& profiles) {
    ASSERT_TRUE(save_connections_file(store->connections_file(), profiles));
  }
  void connect_driver(std::string_view id, std::unique_ptr<SqlDriver> driver, std::string_view owner = "main") {
    registry->insert_live_connection(scoped_key_for_owner(owner, id), LiveConnection(std::move(driver)));
  }
  void connect_redis(std::string_view id) {
    registry->insert_live_connection(scoped_key_for_owner("main", id),
                                     LiveConnection(std::make_unique<StubKvDriver>()));
  }

  Reply call(std::string_view name, const Json& arguments, std::string_view label = "main") {
    return app.call(name, arguments.dump(), label);
  }
  // The resolved body, or the rejected error's message prefixed by "error: ".
  static std::string answer(const Reply& reply) {
    if (reply.outcome == Reply::Outcome::resolved) return reply.json;
    const Json error = Json::parse(reply.json, nullptr, false);
    return "error: " + (error.is_object() ? error.value("message", reply.json) : reply.json);
  }
  static Json body(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json, nullptr, false);
  }

  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
  std::shared_ptr<RunningQueries> running = std::make_shared<RunningQueries>();
  TestApp app{tested_commands()};
};

inline Json db_object(std::optional<std::string> schema, std::string name, std::string kind,
                      std::optional<std::string> signature = std::nullopt,
                      std::optional<std::string> id = std::nullopt) {
  return Json{{"schema", schema ? Json(*schema) : Json()},
              {"name", name},
              {"kind", kind},
              {"signature", signature ? Json(*signature) : Json()},
              {"id", id ? Json(*id) : Json()}};
}

}  // namespace pelmar::code_objects_test
