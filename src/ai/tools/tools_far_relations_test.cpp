// The assistant's tools that read rows, on a PostgreSQL database with
// foreign tables (postgres_fdw over a view whose routine deletes through a
// second connection, and over a hidden column under a visible name): each
// tool refuses before anything reads the foreign table, on a connection
// that hides nothing and on one that hides the column, and the other side
// keeps its rows; an ordinary table is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "atomic_file/test_folder.hpp"
#include "records/data_map.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using tools_testing::must_execute;

constexpr std::string_view kForeignRefusal = "a foreign table: its rows come from another server";

class ToolsOnForeignTables : public tools_testing::PostgresToolsTest {
 protected:
  ToolsOnForeignTables() : PostgresToolsTest("pelmar_tools_far_" + std::to_string(::getpid())) {}
  void SetUp() override {
    PostgresToolsTest::SetUp();
    if (stopped()) return;
    for (const std::string& statement : tools_testing::foreign_tables_fixture(database_)) {
      must_execute(*driver_, statement);
    }
  }

  std::string victims() { return tools_testing::first_value(*driver_, "SELECT count(*) FROM victims"); }

  ToolContext context(bool hiding) {
    ToolContext made = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
    if (hiding) made.connection.assistant.redact = {"email"};
    made.kept_books = std::make_shared<KeptBooks>();
    return made;
  }
};

TEST_F(ToolsOnForeignTables, EveryToolThatReadsRowsRefusesAForeignTable) {
  const Json chart{{"mark", "bar"}};
  const auto calls = [&](std::string_view table, std::string_view column) {
    const std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table);
    return std::vector<std::pair<std::string, Json>>{
        {"run_query", Json{{"sql", sql}}},
        {"profile_column", Json{{"table", table}, {"column", column}}},
        {"create_chart", Json{{"title", "t"}, {"sql", sql}, {"spec", chart}}},
        {"create_spreadsheet", Json{{"title", "t"}, {"sheets", Json::array({Json{{"name", "s"}, {"sql", sql}}})}}},
    };
  };
  for (const bool hiding : {false, true}) {
    ToolContext asked = context(hiding);
    for (const auto& [table, column] : {std::pair{"far_deleting", "done"}, std::pair{"customer_contacts", "label"}}) {
      for (const auto& [tool, arguments] : calls(table, column)) {
        SCOPED_TRACE(std::string(hiding ? "hiding: " : "") + tool + " " + arguments.dump());
        ToolCallResult result = call_assistant_tool(asked, tool, arguments);
        EXPECT_TRUE(result.is_error) << result.text;
        EXPECT_EQ(result.text.find("bob.hidden@example.test"), std::string::npos) << result.text;
        EXPECT_EQ(result.ui.dump().find("bob.hidden@example.test"), std::string::npos) << result.ui;
        if (!hiding) {
          EXPECT_NE(result.text.find(kForeignRefusal), std::string::npos) << result.text;
        }
        EXPECT_EQ(victims(), "3");
      }
    }
    // An ordinary table is answered.
    ToolCallResult plain = call_assistant_tool(asked, "run_query", Json{{"sql", "SELECT id FROM victims"}});
    EXPECT_FALSE(plain.is_error) << plain.text;
  }
}

// A table map's row probe of a foreign table is refused like any read: the
// status drawn stays, and the other side keeps its rows.
TEST_F(ToolsOnForeignTables, TableMapProbesOfAForeignTableChangeNothing) {
  atomic_file::testing_support::TestFolder folder;
  const auto node = [](std::string name) {
    return MapNode{"t:public." + name, NodeKind::table, "public",     name,
                   std::nullopt,       std::nullopt,    std::nullopt, std::nullopt};
  };
  DataMap drawn_map;
  drawn_map.nodes = {node("far_deleting"), node("victims")};
  const auto map = std::make_shared<const DataMap>(std::move(drawn_map));
  const Json step{{"title", "S"}, {"text", "t"}};
  const Json drawing{{"title", "Far"},
                     {"lanes", Json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}})},
                     {"tables", Json::array({{{"name", "far_deleting"}, {"lane", "a"}, {"status", "empty"}},
                                             {{"name", "victims"}, {"lane", "a"}, {"status", "empty"}}})},
                     {"links", Json::array()},
                     {"steps", Json::array({step, step, step})}};
  for (const bool hiding : {false, true}) {
    SCOPED_TRACE(hiding ? "hiding" : "nothing hidden");
    ToolContext asked = context(hiding);
    asked.chat_id = "chat-1";
    asked.stories = std::make_shared<StoryStore>(new_story_store(folder / (hiding ? "hiding" : "plain")));
    asked.chat_map = [map]() -> Result<std::shared_ptr<const DataMap>> { return map; };
    const ToolCallResult drawn = call_assistant_tool(asked, "create_table_map", drawing);
    ASSERT_FALSE(drawn.is_error) << drawn.text;
    const auto stored = get_story_map(*asked.stories, "c1", Json::parse(drawn.text).at("map").get<std::string>());
    ASSERT_TRUE(stored);
    std::map<std::string, Status> statuses;
    for (const MapTable& table : stored->current.tables) statuses[table.name] = table.status;
    EXPECT_EQ(statuses, (std::map<std::string, Status>{{"far_deleting", Status::empty}, {"victims", Status::in_use}}));
    EXPECT_EQ(victims(), "3");
  }
}

}  // namespace
}  // namespace pelmar
