/*
 * Covers how a name picks a connection and which refusals run_schema_diff gives before it reads a
 * catalog. The shared context holds the chat's connection and three added ones, none with a
 * driver, so each expected message must come from a check made ahead of any driver use.
 */
#include "ai/tools/schema_diff_tool.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Connections without drivers: every case here ends before a catalog read.
ToolContext chat_with_added() {
  ToolContext context;
  context.connection.id = "c1";
  context.connection.name = "Shop";
  // "Copy" and "copy" differ only in case, so a name can reach just the first of them.
  for (const auto& [id, name] : {std::pair{"c2", "Copy"}, std::pair{"c3", "copy"}, std::pair{"c4", "Cache"}}) {
    AddedConnection added;
    added.config.id = id;
    added.config.name = name;
    context.added.push_back(std::move(added));
  }
  return context;
}

TEST(ResolveChatConnection, ChatFirstThenAddedInOrder) {
  const ToolContext context = chat_with_added();
  struct Case {
    std::optional<std::string> name;
    std::string id;
  };
  // " COPY " is trimmed and stops at c2, the first match in order; c3 is reached by its id.
  const Case cases[] = {{std::nullopt, "c1"}, {"  ", "c1"}, {"SHOP", "c1"}, {"c1", "c1"},
                        {" COPY ", "c2"},     {"c3", "c3"}, {"cache", "c4"}};
  for (const Case& test_case : cases) {
    auto resolved = resolve_chat_connection(context, test_case.name);
    ASSERT_TRUE(resolved) << test_case.name.value_or("none");
    EXPECT_EQ(resolved->connection->id, test_case.id) << test_case.name.value_or("none");
  }
  // Ids are compared exactly, so "C2" matches neither the id c2 nor a name.
  auto refused = resolve_chat_connection(context, "C2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "connection must be this chat's connection or one the user added to this chat.");
}

TEST(SchemaDiffTool, RefusalsBeforeAnyRead) {
  const ToolContext context = chat_with_added();
  struct Case {
    Json arguments;
    std::string message;
  };
  // The cases follow the order of the checks: arguments, source, target, sameness, drivers. A
  // blank target means the chat's connection, as does the missing source, so the two are the same.
  // "Cache" resolves and is refused only by the last check.
  const Case cases[] = {
      {Json::object(), "invalid arguments: missing field `target`"},
      {Json{{"target", " "}}, "source and target are the same connection: add another one to the chat to compare with"},
      {Json{{"target", "shop"}},
       "source and target are the same connection: add another one to the chat to compare with"},
      {Json{{"target", "Elsewhere"}}, "connection must be this chat's connection or one the user added to this chat."},
      {Json{{"source", "Elsewhere"}, {"target", "Copy"}},
       "connection must be this chat's connection or one the user added to this chat."},
      {Json{{"target", "Cache"}}, "schema_diff needs two SQL connections"},
      {Json{{"source", "Cache"}, {"target", "c1"}}, "schema_diff needs two SQL connections"},
  };
  for (const Case& test_case : cases) {
    auto refused = run_schema_diff(context, test_case.arguments);
    ASSERT_FALSE(refused) << test_case.arguments.dump();
    EXPECT_EQ(refused.error().message, test_case.message) << test_case.arguments.dump();
  }
}

}  // namespace
}  // namespace pelmar
