#include "ai/tools/tool_target.hpp"

#include <gtest/gtest.h>

#include "dispatch/task_runtime.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"

namespace pelmar {
namespace tool_target_test {
namespace {

using Json = nlohmann::json;

ConnectionConfig connection(std::string id, std::string name) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.engine = Engine::sqlite;
  config.assistant.redact = {};
  return config;
}

// "chat", "added:<id>" or the refusal's text.
std::string target_of(const ToolContext& context, std::string_view tool, const Json& arguments) {
  const ToolTarget target = resolve_tool_target(context, tool, arguments);
  if (std::holds_alternative<ChatTarget>(target)) return "chat";
  if (const auto* refusal = std::get_if<TargetRefusal>(&target)) return refusal->message;
  const auto& added = std::get<AddedTarget>(target);
  EXPECT_FALSE(added.arguments.contains("connection"));
  return "added:" + added.context.connection.id;
}

TEST(ToolTarget, TheConnectionArgumentChoosesByIdOrNameForTheFourTools) {
  ToolContext context;
  context.connection = connection("c-chat", "Main");
  context.added.push_back({connection("c-a", "Reports"), nullptr, nullptr});
  context.added.push_back({connection("c-b", "main"), nullptr, nullptr});
  const std::string refusal = "connection must be this chat's connection or one the user added to this chat.";
  struct Case {
    std::string_view tool;
    Json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"run_query", Json{{"sql", "select 1"}}, "chat"},
      {"run_query", Json{{"connection", nullptr}}, "chat"},
      {"run_query", Json{{"connection", "  "}}, "chat"},
      {"run_query", Json{{"connection", "MAIN"}}, "chat"},
      {"run_query", Json{{"connection", "c-chat"}}, "chat"},
      {"run_query", Json{{"connection", " reports "}}, "added:c-a"},
      {"list_tables", Json{{"connection", "c-a"}}, "added:c-a"},
      {"search_schema", Json{{"connection", "Reports"}}, "added:c-a"},
      {"describe_table", Json{{"connection", "c-b"}}, "added:c-b"},
      {"run_query", Json{{"connection", "C-A"}}, refusal},
      {"run_query", Json{{"connection", 5}}, refusal},
      {"run_query", Json{{"connection", Json::object()}}, refusal},
      {"run_query", Json{{"connection", "elsewhere"}}, refusal},
      {"explain_query", Json{{"connection", "Reports"}},
       "explain_query works on this chat's connection only; on “Reports” use list_tables, search_schema, "
       "describe_table, run_query."},
      {"explain_query", Json{{"connection", "Main"}}, "chat"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(target_of(context, test.tool, test.arguments), test.expected) << test.tool << " " << test.arguments;
  }
}

TEST(ToolTarget, AnAddedConnectionRunsUnderItsOwnClampedLimitAndIsNamedInThePanel) {
  sqlite_testing::TestFolder folder;
  sqlite_testing::write_fixture(folder / "added.db", "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
  TaskRuntime runtime{2, 2};
  ToolContext context;
  context.connection = connection("c-chat", "Main");
  context.runtime = &runtime;
  context.policy_cache = std::make_shared<PolicyCache>();
  struct Case {
    std::uint64_t timeout_secs;
    std::chrono::seconds limit;
  };
  for (const Case test :
       {Case{1000, std::chrono::seconds(600)}, Case{5, std::chrono::seconds(15)}, Case{60, std::chrono::seconds(60)}}) {
    ConnectionConfig added = connection("c-a", "Reports");
    added.is_production = true;
    added.assistant.timeout_secs = test.timeout_secs;
    context.added = {{added,
                      std::make_shared<LiveConnection>(sqlite_testing::connect_driver((folder / "added.db").string())),
                      nullptr}};
    auto target =
        resolve_tool_target(context, "run_query", Json{{"sql", "SELECT v FROM t"}, {"connection", "Reports"}});
    auto* chosen = std::get_if<AddedTarget>(&target);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->context.read_limit, test.limit);
    EXPECT_TRUE(chosen->context.added.empty());
    ToolCallResult result = call_assistant_tool(chosen->context, "run_query", chosen->arguments);
    ASSERT_FALSE(result.is_error) << result.text;
    tag_tool_connection(result, chosen->context);
    EXPECT_EQ(result.ui["rows"], (Json{{7}}));
    EXPECT_EQ(result.ui["connection"], (Json{{"id", "c-a"}, {"name", "Reports"}, {"production", true}}));
  }
  ToolCallResult not_an_object{"text", std::nullopt, Json::array(), false};
  tag_tool_connection(not_an_object, context);
  EXPECT_EQ(not_an_object.ui, Json::array());
}

}  // namespace
}  // namespace tool_target_test
}  // namespace pelmar
