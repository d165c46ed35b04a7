/*
 * Pins the definition that the model gets for create_table_map: its name, the length and ending of
 * its description, and the shapes and required fields of its arguments.
 */
#include "ai/tools/table_map_tool.hpp"

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

TEST(TableMapToolDefinition, NamesItsArgumentsAndTheirShapes) {
  const Json spec = story_tool_schema();
  EXPECT_EQ(spec.at("name"), "create_table_map");
  const std::string description = spec.at("description");
  // Counts characters and not bytes, which matters because the dashes and arrows in the text take
  // three bytes each. Any edit of the description changes this number.
  EXPECT_EQ(count_chars(description), 1554u);
  EXPECT_TRUE(description.ends_with("In your reply, say in a sentence or two what the map shows — don't repeat it."));
  const Json& schema = spec.at("inputSchema");
  // The extra parentheses are needed: without them the preprocessor would take the commas inside
  // the braces as separators of the macro's arguments.
  EXPECT_EQ(schema.at("required"), (Json{"title", "lanes", "tables", "steps"}));
  const Json& properties = schema.at("properties");
  EXPECT_EQ(properties.size(), 11u);
  EXPECT_EQ(properties.at("tables").at("items").at("properties").at("status").at("enum"),
            (Json{"in_use", "empty", "legacy", "issue"}));
  EXPECT_EQ(properties.at("tables").at("items").at("required"), (Json{"name", "lane"}));
  const Json& step = properties.at("steps").at("items");
  EXPECT_EQ(step.at("required"), (Json{"title", "text"}));
  EXPECT_EQ(step.at("properties").at("links").at("items"), (Json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(properties.at("findings").at("items").at("properties").at("severity").at("enum"), (Json{"info", "warn"}));
  // Stands for the fields made from a type alone, which get no description.
  EXPECT_FALSE(properties.at("title").contains("description"));
}

}  // namespace
}  // namespace pelmar
