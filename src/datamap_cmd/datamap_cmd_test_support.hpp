// Test helpers of the data-map commands: a headless app with the commands
// and their managed states in a fresh folder, saved profiles, live
// connections filed straight into the registry, and calls answered as the
// body or "error: " and the message.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/analysis_commands.hpp"
#include "datamap_cmd/datamap_commands.hpp"
#include "ddl/guard/guard.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/mod/result_stream.hpp"
#include "history/history_store.hpp"
#include "library/library_state.hpp"
#include "params/query_params.hpp"
#include "registry/connection_registry.hpp"

namespace pelmar::datamap_cmd_test {

using Json = nlohmann::json;
using conn_io_test::profile;

// The `start` argument of a follow or a subject: a table's node id and [column, value] pairs.
using KeyPairs = std::vector<std::pair<std::string, Json>>;
inline Json start_json(const std::string& table, const KeyPairs& key) {
  Json pairs = Json::array();
  for (const auto& [column, value] : key) pairs.push_back(Json::array({column, value}));
  return Json{{"table", table}, {"key", pairs}};
}

inline std::vector<CommandSpec> all_datamap_commands() {
  std::vector<CommandSpec> specs = datamap_commands();
  for (CommandSpec& spec : datamap_analysis_commands()) specs.push_back(std::move(spec));
  return specs;
}

class DatamapCommandsFixture : public ::testing::Test {
 protected:
  DatamapCommandsFixture() { share_states_with(app); }

  // The fixture's states behind another app of commands, so both see the same connections, maps and files.
  void share_states_with(TestApp& other) {
    other.states().manage(store);
    other.states().manage(registry);
    other.states().manage(cache);
    other.states().manage(maps);
    other.states().manage(history);
    other.states().manage(library);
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
  std::string answer(std::string_view name, const Json& arguments, std::string_view label = "main") {
    const Reply reply = call(name, arguments, label);
    if (reply.outcome == Reply::Outcome::resolved) return reply.json;
    const Json error = Json::parse(reply.json, nullptr, false);
    return "error: " + (error.is_object() ? error.value("message", reply.json) : reply.json);
  }
  Json body(std::string_view name, const Json& arguments, std::string_view label = "main") {
    const Reply reply = call(name, arguments, label);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << name << ": " << reply.json;
    return Json::parse(reply.json, nullptr, false);
  }

  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<MapCache> cache = std::make_shared<MapCache>();
  std::shared_ptr<MapStore> maps = std::make_shared<MapStore>(new_map_store(folder.path() / "maps"));
  std::shared_ptr<HistoryStore> history = std::make_shared<HistoryStore>(folder.path() / kLegacyHistoryFileName);
  std::shared_ptr<Library> library =
      std::make_shared<Library>(folder.path() / "library.json", folder.path() / "queries");
  TestApp app{all_datamap_commands()};
};

// A deletion plan as the program's query tab runs it: statement by statement on one session, each
// ":subject_{column}" bound to its key value, stopping at the first error, which is answered with its statement (""
// when every statement ran). It stops short of the COMMIT and rolls back, so the rows are there again afterwards.
inline std::string run_plan_as_the_program(SqlSession& session, Engine engine, const std::string& script,
                                           const std::vector<std::pair<std::string, std::string>>& key) {
  const SqlEngine dialect = engine == Engine::postgres ? SqlEngine::postgres
                            : engine == Engine::mysql  ? SqlEngine::mysql
                                                       : SqlEngine::sqlite;
  auto statements = guard_scan_statements(script, dialect, true);
  if (!statements) return "the script doesn't split";
  std::string failed;
  for (const std::string& statement : *statements) {
    if (statement == "COMMIT;") break;
    std::vector<ParamInput> params;
    for (const auto& [column, value] : key)
      if (statement.find(":subject_" + column) != std::string::npos)
        params.push_back({"subject_" + column, "auto", value});
    auto bound = bind_params(statement, engine, params);
    if (!bound) return bound.error().message;
    auto ran = session.run_analysed(bound->sql, bound->analysis, bound->values,
                                    make_result_sink([](ResultEvent&&) { return true; }));
    if (!ran) {
      failed = ran.error().message + " (at: " + statement + ")";
      break;
    }
  }
  (void)session.roll_back();
  return failed;
}

}  // namespace pelmar::datamap_cmd_test
