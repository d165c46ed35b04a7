/*
 * Checks how JSON text becomes a DdlOp, and the exact reason given when it can't. The helpers
 * parse a text, pass the node to read_ddl_op and return either the operation or the reason. One
 * test covers accepted object and array forms with their defaults, the other a table of refusals.
 */
#include "ddl/ddl_op.hpp"

#include <gtest/gtest.h>

#include "records/json_node.hpp"

namespace pelmar {
namespace {

// The text has to be valid JSON, because the refusals under test come from read_ddl_op and not
// from the parser.
Expected<DdlOp, std::string> read(std::string_view text) {
  auto node = json::parse_text(text);
  EXPECT_TRUE(node) << text;
  return read_ddl_op(*node);
}

// Returns an empty text when the operation was accepted after all, so the caller's comparison with
// a reason fails as well.
std::string refusal(std::string_view text) {
  auto op = read(text);
  EXPECT_FALSE(op) << text;
  return op ? std::string() : op.error();
}

constexpr std::string_view kTable = R"({"schema":"public","name":"t","kind":"table"})";

// Puts the table object in place of the first @T. The body must contain one: without it find
// returns npos and replace throws std::out_of_range.
std::string with_table(std::string_view body) {
  std::string text(body);
  text.replace(text.find("@T"), 2, kTable);
  return text;
}

TEST(ReadDdlOp, ReadsObjectAndArrayForms) {
  // The unknown key "cascade" is ignored rather than refused.
  auto drop = read(with_table(R"({"op":"dropTable","table":@T,"cascade":true})"));
  ASSERT_TRUE(drop);
  const auto& table = std::get<DdlOp::DropTable>(drop->value).table;
  EXPECT_EQ(table.schema, "public");
  EXPECT_EQ(table.name, "t");

  // In the array form the name comes first and the fields follow in the order of record_fields.
  // The table has no schema key, which reads as none.
  auto array = read(R"(["dropTable", {"name":"t","kind":"table"}])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(std::get<DdlOp::DropTable>(array->value).table.schema);

  // The "op" key may stand anywhere in the object, here after "unique".
  auto index = read(with_table(R"({"unique":true,"op":"addIndex","table":@T,"name":"i","columns":["a"]})"));
  ASSERT_TRUE(index);
  const auto& add = std::get<DdlOp::AddIndex>(index->value);
  EXPECT_TRUE(add.include.empty());
  EXPECT_FALSE(add.method || add.where || add.concurrently || add.online);

  // A null comment reads as none, and so do the four absent definition fields.
  auto comment = read(with_table(R"({"op":"setColumnComment","table":@T,"column":"c","comment":null})"));
  ASSERT_TRUE(comment);
  const auto& set = std::get<DdlOp::SetColumnComment>(comment->value);
  EXPECT_FALSE(set.comment || set.data_type || set.nullable || set.default_value || set.extra);

  auto alter = read(with_table(R"({"op":"alterColumn","table":@T,"column":"c","dataType":"int","nullable":false})"));
  ASSERT_TRUE(alter);
  EXPECT_FALSE(std::get<DdlOp::AlterColumn>(alter->value).current_type);

  // Here the comment key is missing altogether, which is accepted just like null.
  ASSERT_TRUE(read(with_table(R"({"op":"setTableComment","table":@T})")));
  ASSERT_TRUE(read(with_table(R"({"op":"dropConstraint","table":@T,"name":"fk","kind":"foreign"})")));
}

TEST(ReadDdlOp, RefusesWithTheReadersReasons) {
  // Variant names are case-sensitive, so AddColumn is unknown. A field read with a default may be
  // left out but not be null unless its type is optional: "include" and "online" refuse null. The
  // array form is stricter than the object form: setTableComment without its comment is refused
  // for having 1 element instead of 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected internally tagged enum DdlOp"},
      {"5", "invalid type: integer `5`, expected internally tagged enum DdlOp"},
      {"{}", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"op":"AddColumn"})",
       "unknown variant `AddColumn`, expected one of `createTable`, `addColumn`, `dropColumn`, `alterColumn`, "
       "`renameColumn`, `renameTable`, `addIndex`, `dropIndex`, `dropTable`, `truncateTable`, `setTableComment`, "
       "`setColumnComment`, `addConstraint`, `dropConstraint`"},
      {with_table(R"({"op":"renameTable","table":@T})"), "missing field `newName`"},
      {with_table(R"({"op":"renameTable","table":@T,"newName":null})"), "invalid type: null, expected a string"},
      {with_table(R"({"op":"alterColumn","table":@T,"column":"c"})"), "missing field `dataType`"},
      // Keys are read in byte order: "column" before "dataType", whatever the text says.
      {with_table(R"({"op":"alterColumn","table":@T,"dataType":2,"column":1,"nullable":true})"),
       "invalid type: integer `1`, expected a string"},
      {with_table(R"({"op":"alterColumn","table":@T,"column":"c","dataType":5})"),
       "invalid type: integer `5`, expected a string"},
      {with_table(R"({"op":"addIndex","table":@T,"name":"i","columns":["a"],"unique":true,"include":null})"),
       "invalid type: null, expected a sequence"},
      {with_table(R"({"op":"addIndex","table":@T,"name":"i","columns":["a"],"unique":true,"online":null})"),
       "invalid type: null, expected a boolean"},
      {with_table(R"({"op":"addIndex","table":@T,"name":"i","columns":["a"]})"), "missing field `unique`"},
      {with_table(R"({"op":"dropConstraint","table":@T,"name":"x","kind":"fk"})"),
       "unknown variant `fk`, expected one of `primary`, `unique`, `check`, `foreign`"},
      {R"({"op":"dropTable","table":{"name":"t"}})", "missing field `kind`"},
      {R"({"op":"dropTable","table":{"name":"t","kind":"VIEW"}})",
       "unknown variant `VIEW`, expected one of `table`, `view`, `materializedView`, `partitionedTable`, "
       "`foreignTable`"},
      {R"(["dropTable"])", "invalid length 0, expected struct variant DdlOp::DropTable with 1 element"},
      {R"(["dropTable", {"name":"t","kind":"table"}, 5])", "invalid length 2, expected 1 element in sequence"},
      {R"(["setTableComment", {"name":"t","kind":"table"}])",
       "invalid length 1, expected struct variant DdlOp::SetTableComment with 2 elements"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(refusal(text), reason) << text;
}

}  // namespace
}  // namespace pelmar
