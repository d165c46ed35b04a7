/*
 * Feeds JSON texts to the reader and compares the resulting records, or the exact refusal
 * messages, with the expected ones. Accepted input goes through record::read_value and refused
 * input through value_error. Cases sit in tables of pairs, and the loops stream the JSON text into
 * a failure so that the broken row can be found.
 */
#include "records/column_defs.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

#include "records/table_structure.hpp"

namespace pelmar {
namespace {

using request_test::value_error;

TEST(ColumnDefRead, ObjectAndArrayForms) {
  const ColumnDef id{"id", "INTEGER", false, true};
  // The second row shows that a null default equals an absent one and that the unknown key x is
  // dropped; the third leaves off the three defaulted positions.
  const std::pair<std::string_view, ColumnDef> accepted[] = {
      {R"({"name": "id", "dataType": "INTEGER", "nullable": false, "isPk": true})", id},
      {R"({"name": "id", "dataType": "INTEGER", "nullable": false, "isPk": true, "default": null, "x": 1})", id},
      {R"(["id", "INTEGER", false, true])", id},
      {R"(["n", "TEXT", true, false, "'a'", "AUTO_INCREMENT", "note"])",
       ColumnDef{"n", "TEXT", true, false, "'a'", "AUTO_INCREMENT", "note"}},
  };
  for (const auto& [json_text, expected] : accepted) {
    auto column = record::read_value<ColumnDef>(nlohmann::json::parse(json_text));
    // Ends the test on a refused read, since the next line dereferences the result.
    ASSERT_TRUE(column) << json_text << ": " << column.error();
    EXPECT_EQ(*column, expected) << json_text;
  }
}

TEST(ColumnDefRead, Refusals) {
  // Null is refused for nullable because the member is a plain bool, unlike the optional default.
  // Eight elements are one too many for seven fields, even when the surplus one is null.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"name": "id", "dataType": "INTEGER", "isPk": true})", "missing field `nullable`"},
      {R"({"name": "id", "dataType": "INTEGER", "nullable": false})", "missing field `isPk`"},
      {R"({"name": "id", "dataType": "INTEGER", "nullable": null, "isPk": true})",
       "invalid type: null, expected a boolean"},
      {R"({"name": "id", "dataType": "INTEGER", "nullable": "no", "isPk": true})",
       "invalid type: string \"no\", expected a boolean"},
      {R"(["id", "INTEGER", false])", "invalid length 3, expected struct ColumnDef with 7 elements"},
      {R"(["id", "INTEGER", false, true, null, null, null, null])",
       "invalid length 8, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct ColumnDef"},
  };
  for (const auto& [json_text, message] : refusals) EXPECT_EQ(value_error<ColumnDef>(json_text), message) << json_text;
}

TEST(ConstraintDefRead, DefaultsAndForms) {
  // A kind may also come as a map with one key, as in {"unique": null}. The null onUpdate reads
  // like an absent one.
  const std::pair<std::string_view, ConstraintDef> accepted[] = {
      {R"({"kind": "check", "expression": "price > 0"})", ConstraintDef{"", ConstraintDefKind::check, {}, "price > 0"}},
      {R"(["", "check"])", ConstraintDef{"", ConstraintDefKind::check}},
      {R"({"name": "fk", "kind": "foreign", "columns": ["a"], "refTable": "t", "refColumns": ["id"],)"
       R"( "onDelete": "CASCADE", "onUpdate": null})",
       ConstraintDef{"fk", ConstraintDefKind::foreign, {"a"}, std::nullopt, std::nullopt, "t", {"id"}, "CASCADE"}},
      {R"({"kind": {"unique": null}, "columns": ["a", "b"]})",
       ConstraintDef{"", ConstraintDefKind::unique, {"a", "b"}}},
  };
  for (const auto& [json_text, expected] : accepted) {
    auto constraint = record::read_value<ConstraintDef>(nlohmann::json::parse(json_text));
    ASSERT_TRUE(constraint) << json_text << ": " << constraint.error();
    EXPECT_EQ(*constraint, expected) << json_text;
  }
}

TEST(ConstraintDefRead, Refusals) {
  // Both [] and [""] report length 1: name falls back to its default, so reading stops at position
  // 1, where kind is required. Variant names are case-sensitive, and a null is not taken for an
  // absent name or columns.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"name": "pk", "columns": ["id"]})", "missing field `kind`"},
      {R"({"name": null, "kind": "check"})", "invalid type: null, expected a string"},
      {R"({"kind": "Primary"})", "unknown variant `Primary`, expected one of `primary`, `unique`, `check`, `foreign`"},
      {R"({"kind": "check", "columns": null})", "invalid type: null, expected a sequence"},
      {R"([""])", "invalid length 1, expected struct ConstraintDef with 9 elements"},
      {R"([])", "invalid length 1, expected struct ConstraintDef with 9 elements"},
  };
  for (const auto& [json_text, message] : refusals)
    EXPECT_EQ(value_error<ConstraintDef>(json_text), message) << json_text;
}

// The catalog kind and the kind of a constraint to create are separate lists.
TEST(ConstraintDefKindRead, ForeignIsOnlyAKindToCreate) {
  // value_error gives "<read>" when nothing was refused; kind alone is enough.
  EXPECT_EQ(value_error<ConstraintDef>(R"({"kind": "foreign"})"), "<read>");
  EXPECT_EQ(value_error<StructConstraint>(R"({"name": "c", "kind": "foreign"})"),
            "unknown variant `foreign`, expected one of `primary`, `unique`, `check`");
  // An empty map has the right type but no key to name the variant, hence an invalid value; a
  // number is an invalid type.
  EXPECT_EQ(value_error<ConstraintDefKind>(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<ConstraintDefKind>(R"(1)"), "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace pelmar
