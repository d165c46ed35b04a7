// create_table_map on the PostgreSQL test server, through the
// tool-call entry: its row probes ask the real tables through the assistant's
// read path, and a probe the hidden-column policy or the read gate refuses
// changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "atomic_file/test_folder.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/data_map.hpp"
#include "storymap/story_store.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::tools_table_map_test {
namespace {

using Json = nlohmann::json;
using tools_testing::must_execute;

constexpr std::string_view kFixture[] = {
    "CREATE TABLE accounts (id int PRIMARY KEY, owner text, secret_code text)",
    "INSERT INTO accounts VALUES (1, 'ann', 'SC-111-PLANTED')",
    "CREATE TABLE trail (id serial PRIMARY KEY, account_id int REFERENCES accounts (id))",
    "CREATE TABLE archive (id int)",
    "CREATE VIEW codes AS SELECT secret_code FROM accounts",
};

MapNode table_node(std::string id, NodeKind kind, std::string name) {
  return {std::move(id), kind, "public", std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

DataMap fixture_map() {
  DataMap map;
  map.nodes = {table_node("t:public.accounts", NodeKind::table, "accounts"),
               table_node("t:public.trail", NodeKind::table, "trail"),
               table_node("t:public.archive", NodeKind::table, "archive"),
               table_node("v:public.codes", NodeKind::view, "codes")};
  map.edges = {{"e1",
                "t:public.trail",
                "t:public.accounts",
                {{EvidenceKind::declared_fk, "fk", {"account_id"}, {"id"}, "2024-01-01T00:00:00Z"}}}};
  return map;
}

class TableMapOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    driver_ = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : kFixture) must_execute(*driver_, statement);
    context_ = tools_testing::test_context(Engine::postgres, driver_, runtime_, nullptr);
    context_.chat_id = "chat-1";
    context_.stories = std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps"));
    context_.chat_map = [map = std::make_shared<const DataMap>(
                             fixture_map())]() -> Result<std::shared_ptr<const DataMap>> { return map; };
  }
  void TearDown() override {
    driver_.reset();
    context_.sql.reset();
    runtime_.shutdown();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  // Every table drawn with the status given, in lanes of its own.
  static Json call(const std::vector<std::pair<std::string, std::string>>& tables) {
    Json listed = Json::array();
    for (const auto& [name, status] : tables) listed.push_back({{"name", name}, {"lane", "a"}, {"status", status}});
    Json step = {{"title", "S"}, {"text", "t"}};
    return {{"title", "Accounts"},
            {"lanes", Json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}})},
            {"tables", listed},
            {"links", Json::array({{{"from", "trail"}, {"to", "accounts"}}})},
            {"steps", Json::array({step, step, step})}};
  }

  std::map<std::string, Status> statuses(const ToolCallResult& result) {
    const auto stored = get_story_map(*context_.stories, "c1", Json::parse(result.text).at("map").get<std::string>());
    EXPECT_TRUE(stored);
    std::map<std::string, Status> by_name;
    if (stored) {
      for (const MapTable& table : stored->current.tables) by_name[table.name] = table.status;
    }
    return by_name;
  }

  const std::string database_ = "pelmar_tablemap_" + std::to_string(::getpid());
  atomic_file::testing_support::TestFolder folder_;
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  ToolContext context_;
};

TEST_F(TableMapOnPostgres, ProbesSetStatusesFromTheRealRows) {
  const ToolCallResult drawn = call_assistant_tool(
      context_, "create_table_map",
      call({{"accounts", "empty"}, {"trail", "in_use"}, {"archive", "issue"}, {"codes", "legacy"}}));
  ASSERT_FALSE(drawn.is_error) << drawn.text;
  EXPECT_EQ(Json::parse(drawn.text).at("corrections"),
            Json::array({"accounts has rows, so it is shown as in use", "trail has no rows, so it is shown as empty"}));
  EXPECT_EQ(statuses(drawn), (std::map<std::string, Status>{{"accounts", Status::in_use},
                                                            {"trail", Status::empty},
                                                            {"archive", Status::empty},
                                                            {"codes", Status::legacy}}));
  EXPECT_EQ(drawn.ui.at("kind"), "tablemap");
}

TEST_F(TableMapOnPostgres, AProbeThePolicyRefusesChangesNothing) {
  ToolContext hiding = context_;
  hiding.connection.assistant.redact = {"secret_code"};
  hiding.policy_cache = std::make_shared<PolicyCache>();
  const ToolCallResult drawn = call_assistant_tool(
      hiding, "create_table_map", call({{"codes", "empty"}, {"trail", "in_use"}, {"accounts", "in_use"}}));
  ASSERT_FALSE(drawn.is_error) << drawn.text;
  EXPECT_EQ(statuses(drawn), (std::map<std::string, Status>{
                                 {"codes", Status::empty}, {"trail", Status::empty}, {"accounts", Status::in_use}}));
  EXPECT_EQ(drawn.text.find("PLANTED"), std::string::npos);
}

// On a read-only connection, a probe of a table or view whose reading reaches
// a routine that deletes a row through a second connection (an index's
// predicate, a CHECK, a row policy or its subquery planning a folded index
// expression, a view sorting by an operator whose family compares with it)
// is refused before it is planned: the table keeps the status drawn, no row
// goes, and the server holds no read of it. A table that reaches nothing is
// probed beside them.
TEST_F(TableMapOnPostgres, ProbesReachingRoutinesThatActAreRefusedOnAReadOnlyConnection) {
  const test::ReachedRoutines reached = test::reached_routines_of(database_);
  for (const std::string& statement : reached.fixture) must_execute(*driver_, statement);
  ConnectParams params = test::service_connect_params(Engine::postgres, database_);
  params.read_only = true;
  auto read_only = connect_postgres(params);
  ASSERT_TRUE(read_only) << read_only.error().message;
  ToolContext context = context_;
  context.connection.read_only = true;
  context.sql = std::move(*read_only);
  // Each reached relation drawn with the status its rows would correct (the tables are empty, the view is not).
  auto map = std::make_shared<DataMap>();
  std::vector<std::pair<std::string, std::string>> drawn_tables;
  for (const test::ReachedRoutine& placement : reached.placements) {
    if (!placement.table) continue;
    map->nodes.push_back(table_node("t:public." + placement.names, NodeKind::table, placement.names));
    drawn_tables.emplace_back(placement.names, "in_use");
  }
  map->nodes.push_back(table_node("v:public.family_sorted", NodeKind::view, "family_sorted"));
  drawn_tables.emplace_back("family_sorted", "empty");
  map->nodes.push_back(table_node("t:public.victims", NodeKind::table, "victims"));
  drawn_tables.emplace_back("victims", "empty");
  context.chat_map = [map]() -> Result<std::shared_ptr<const DataMap>> { return map; };
  Json arguments = call(drawn_tables);
  arguments["links"] = Json::array();

  const ToolCallResult drawn = call_assistant_tool(context, "create_table_map", arguments);
  ASSERT_FALSE(drawn.is_error) << drawn.text;
  EXPECT_EQ(Json::parse(drawn.text).at("corrections"), Json::array({"victims has rows, so it is shown as in use"}));
  std::map<std::string, Status> expected;
  for (const auto& [name, status] : drawn_tables) expected[name] = status == "empty" ? Status::empty : Status::in_use;
  expected["victims"] = Status::in_use;
  EXPECT_EQ(statuses(drawn), expected);
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT count(*) FROM victims"), std::to_string(reached.victims));
  for (const auto& [name, status] : drawn_tables) {
    if (name == "victims") continue;
    EXPECT_EQ(tools_testing::first_value(*driver_, test::statements_naming_sql(name)), "0") << name;
  }
}

}  // namespace
}  // namespace pelmar::tools_table_map_test
