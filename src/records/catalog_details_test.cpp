/*
 * Checks the catalog records and enumerations against exact JSON: the written forms, the cap on
 * reference counts, the defaults of type rules and the accepted enumeration names. Writers and
 * readers return wrapped results that the tests dereference directly, so a case expects success
 * unless it goes through text_error or value_error, which yield the message.
 */
#include "records/catalog_details.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::text_error;
using request_test::value_error;

TEST(CatalogDetailWrite, CompactForms) {
  const IncomingForeignKey fk{"o_fk", "public", "orders", {"customer_id"}, {"id"}};
  // Record members are written in record_fields order and vectors keep theirs, but std::map sorts
  // by key. So columns stays b, a while columnComments comes out a, b, and flags precedes size
  // although size is listed first.
  const std::pair<std::string, std::string_view> cases[] = {
      {*record::to_compact_json(ColumnBrief{"id", "integer"}), R"({"name":"id","dataType":"integer"})"},
      {*record::to_compact_json(TableComments{std::nullopt, "t", {"a"}, std::nullopt, {}}),
       R"({"schema":null,"table":"t","columns":["a"],"tableComment":null,"columnComments":{}})"},
      {*record::to_compact_json(TableComments{"s", "t", {"b", "a"}, "people", {{"b", "second"}, {"a", "first"}}}),
       R"({"schema":"s","table":"t","columns":["b","a"],"tableComment":"people",)"
       R"("columnComments":{"a":"first","b":"second"}})"},
      {*record::to_compact_json(
           std::map<std::string, EnumValues>{{"size", {{"s", "m"}, false}}, {"flags", {{"x"}, true}}}),
       R"({"flags":{"values":["x"],"multi":true},"size":{"values":["s","m"],"multi":false}})"},
      {*record::to_compact_json(std::map<std::string, EnumValues>{}), "{}"},
      {*record::to_compact_json(referencing_count(fk, 3)),
       R"({"fk":{"name":"o_fk","schema":"public","table":"orders","columns":["customer_id"],"refColumns":["id"]},)"
       R"("count":3,"capped":false})"},
      {*record::to_compact_json(std::optional<SqlEngine>()), "null"},
      {*record::to_compact_json(SqlEngine::mssql), R"("mssql")"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
  // The same record as a JSON value loses its field order: nlohmann::json sorts object keys, which
  // puts dataType before name.
  EXPECT_EQ(record::to_json_value(ColumnBrief{"id", "integer"}).dump(), R"({"dataType":"integer","name":"id"})");
}

TEST(ReferencingCountBuild, CapsAtOneThousand) {
  // Each case holds the rows given, the count expected and the capped flag. The pair 1000 and 1001
  // fixes the boundary: both report 1000, and only the flag tells an exact count from a cut one.
  const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
      {0, 0, false}, {999, 999, false}, {1000, 1000, false}, {1001, 1000, true}, {50000, 1000, true}};
  for (const auto& [rows, count, capped] : cases) {
    const auto referencing = referencing_count(IncomingForeignKey{"fk", std::nullopt, "t", {}, {}}, rows);
    EXPECT_EQ(referencing.count, count) << rows;
    EXPECT_EQ(referencing.capped, capped) << rows;
  }
}

TEST(TypeOverrideRead, DefaultsAndRefusals) {
  // Without from and to, a rule applies to any engine on both sides.
  EXPECT_EQ(*record::read_value<TypeOverride>(R"({"source":"int","target":"bigint"})"_json),
            (TypeOverride{"*", "*", "int", "bigint"}));
  const TypeOverride rule{"mysql", "postgres", "tinyint(1)", "boolean"};
  // The compact and the indented text must read back as the same rule.
  for (const auto& text : {*record::to_compact_json(rule), *record::to_file_json(rule)}) {
    EXPECT_EQ(*record::read_text<TypeOverride>(text), rule) << text;
  }
  // The file form indents by two spaces, keeps the record's field order and ends without a line
  // feed.
  EXPECT_EQ(*record::to_file_json(std::vector<TypeOverride>{rule}),
            "[\n  {\n    \"from\": \"mysql\",\n    \"to\": \"postgres\",\n    \"source\": \"tinyint(1)\",\n"
            "    \"target\": \"boolean\"\n  }\n]");

  // Only from and to may be left out, and null does not count as left out. The three-element array
  // stops before target, the required fourth field, and so fails.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"source":"int"})", "missing field `target`"},
      {R"({"from":null,"source":"int","target":"bigint"})", "invalid type: null, expected a string"},
      {R"(["*","*","int"])", "invalid length 3, expected struct TypeOverride with 4 elements"},
  };
  for (const auto& [json_text, message] : refusals)
    EXPECT_EQ(value_error<TypeOverride>(json_text), message) << json_text;
}

TEST(EnumerationRead, SqlEngineFilterOpAndDdlOpNames) {
  // An enumerator may also come as an object with its name as the single key and null as the
  // value.
  EXPECT_EQ(*record::read_text<SqlEngine>(R"({ "postgres" : null })"), SqlEngine::postgres);
  EXPECT_EQ(*record::read_value<FilterOp>(R"("notContains")"_json), FilterOp::notContains);
  EXPECT_EQ(*record::read_value<DdlOpName>(R"("setColumnComment")"_json), DdlOpName::setColumnComment);
  // Names match exactly, so a capital letter or snake case is refused, and the message lists the
  // names in enum_names order. Only the error from text carries a position: column 7 is the
  // closing quote of "redis".
  const std::pair<std::string, std::string_view> refusals[] = {
      {text_error<SqlEngine>(R"("redis")"),
       "unknown variant `redis`, expected one of `mysql`, `postgres`, `sqlite`, `mssql` at line 1 column 7"},
      {value_error<SqlEngine>(R"("Postgres")"),
       "unknown variant `Postgres`, expected one of `mysql`, `postgres`, `sqlite`, `mssql`"},
      {value_error<FilterOp>(R"("not_in")"),
       "unknown variant `not_in`, expected one of `contains`, `equals`, `isNull`, `notNull`, `ne`, `gt`, `gte`, "
       "`lt`, `lte`, `in`, `notIn`, `between`, `notContains`, `startsWith`, `endsWith`, `raw`"},
      {value_error<DdlOpName>(R"("add_column")"),
       "unknown variant `add_column`, expected one of `createTable`, `addColumn`, `dropColumn`, `alterColumn`, "
       "`renameColumn`, `renameTable`, `addIndex`, `dropIndex`, `dropTable`, `truncateTable`, `setTableComment`, "
       "`setColumnComment`, `addConstraint`, `dropConstraint`"},
  };
  for (const auto& [error, message] : refusals) EXPECT_EQ(error, message);
}

}  // namespace
}  // namespace pelmar
