/*
 * Pins the JSON forms of a table's structure: key order, nulls and indentation on writing, and on
 * reading the defaults, the array form and the wording of refusals. The full round trip starts
 * from full_structure, writes it as compact text, file text or a JSON value, and compares what is
 * read back with the original. Refused input goes through value_error or text_error, which give
 * the message to compare.
 */
#include "records/table_structure.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::text_error;
using request_test::value_error;

// Between its two columns each optional field that JSON carries is set at least once, so a dropped
// one breaks the round trip. default_constraint stays absent, as it never reaches the JSON and
// would make the columns unequal after reading.
TableStructure full_structure() {
  TableStructure structure;
  structure.columns = {
      {"id", "integer", false, "nextval('t_id_seq')", true, false, std::nullopt, "key", "identity", "by default",
       std::nullopt, std::nullopt},
      {"name", "text COLLATE \"public\".\"de\"", true, std::nullopt, false, true, "other(id)", std::nullopt,
       std::nullopt, std::nullopt, "upper(x)", "\"public\".\"de\""},
  };
  structure.indexes = {{"t_pkey",
                        {"id"},
                        true,
                        {"name"},
                        {{"id", std::nullopt, true, "LAST", -1}},
                        "btree",
                        "CLUSTERED",
                        "id > 0",
                        "partitioned index",
                        "CREATE UNIQUE INDEX t_pkey ON t (id)"}};
  structure.triggers = {{"audit", "AFTER", "INSERT OR UPDATE"}};
  structure.comment = "people";
  structure.foreign_keys = {{"t_other_fk", {"other"}, "public", "other", {"id"}, "CASCADE", std::nullopt}};
  structure.constraints = {{"t_check", ConstraintKind::check, {}, "id > 0", true, "NO INHERIT constraint"}};
  return structure;
}

TEST(TableStructureWrite, EmptyStructureCompactForm) {
  // Vectors come out as `[]` and the absent comment as null, so the six keys are there even for an
  // empty structure.
  EXPECT_EQ(*record::to_compact_json(TableStructure{}),
            R"({"columns":[],"indexes":[],"triggers":[],"comment":null,"foreignKeys":[],"constraints":[]})");
}

TEST(TableStructureWrite, FileFormIndentsEveryMemberAndKeepsEmptyArrays) {
  TableStructure structure;
  structure.triggers = {{"t", "BEFORE", "DELETE"}};
  // Each nesting level adds two spaces, an empty list stays on its key's line as `[]`, and no
  // newline follows the last brace.
  EXPECT_EQ(*record::to_file_json(structure),
            "{\n  \"columns\": [],\n  \"indexes\": [],\n  \"triggers\": [\n    {\n      \"name\": \"t\",\n"
            "      \"timing\": \"BEFORE\",\n      \"event\": \"DELETE\"\n    }\n  ],\n  \"comment\": null,\n"
            "  \"foreignKeys\": [],\n  \"constraints\": []\n}");
}

TEST(TableStructureRead, RoundTripsEveryForm) {
  const auto structure = full_structure();
  const auto compact = *record::to_compact_json(structure);
  for (const auto& text : {compact, *record::to_file_json(structure)}) {
    auto back = record::read_text<TableStructure>(text);
    // Stops before the dereference below when the read failed, and prints the reader's message.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, structure);
  }
  auto from_value = record::read_value<TableStructure>(record::to_json_value(structure));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, structure);
}

TEST(TableStructureWrite, JsonValueSortsKeysCompactKeepsTableOrder) {
  const StructTrigger trigger{"t", "AFTER", "INSERT"};
  // A JSON value keeps its keys sorted, so `event` comes first, while the compact text follows
  // record_fields and starts with `name`.
  EXPECT_EQ(record::to_json_value(trigger).dump(), R"({"event":"INSERT","name":"t","timing":"AFTER"})");
  EXPECT_EQ(*record::to_compact_json(trigger), R"({"name":"t","timing":"AFTER","event":"INSERT"})");

  const auto column = record::to_json_value(StructColumn{"c", "int"});
  // Joins the twelve keys in iteration order, which checks the sorting and also that
  // default_constraint doesn't appear.
  std::string keys;
  for (const auto& [key, value] : column.items()) keys += key + ",";
  EXPECT_EQ(keys,
            "collation,comment,dataType,default,extra,foreignKey,generated,identity,isComputed,isPk,name,nullable,");
  // An absent default is a key holding null, not a missing key.
  EXPECT_TRUE(column["default"].is_null());
}

TEST(TableStructureWrite, IncomingForeignKeyWithoutSchemaWritesNull) {
  const IncomingForeignKey fk{"orders_customer_fk", std::nullopt, "orders", {"customer_id"}, {"id"}};
  EXPECT_EQ(*record::to_compact_json(fk),
            R"({"name":"orders_customer_fk","schema":null,"table":"orders","columns":["customer_id"],)"
            R"("refColumns":["id"]})");
  EXPECT_EQ(record::to_json_value(fk).dump(),
            R"({"columns":["customer_id"],"name":"orders_customer_fk","refColumns":["id"],"schema":null,)"
            R"("table":"orders"})");
}

TEST(TableStructureRead, MissingKeysTakeDefaultsOrAbsence) {
  auto structure = record::read_value<TableStructure>(R"({"columns": [], "indexes": []})"_json);
  ASSERT_TRUE(structure);
  // The four keys left out give the same result as a default-constructed structure.
  EXPECT_EQ(*structure, TableStructure{});

  auto column = record::read_value<StructColumn>(
      R"({"name": "id", "dataType": "int", "nullable": false, "isPk": true, "isComputed": false})"_json);
  ASSERT_TRUE(column) << column.error();
  EXPECT_EQ(*column, (StructColumn{"id", "int", false, std::nullopt, true, false}));

  // No field of an index member is required in an object, so even an empty one reads.
  auto member = record::read_value<IndexMember>(R"({})"_json);
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, IndexMember{});
  auto negative_prefix = record::read_value<IndexMember>(R"({"column": "c", "prefix": -1})"_json);
  ASSERT_TRUE(negative_prefix);
  EXPECT_EQ(negative_prefix->prefix, -1);

  auto fk = record::read_value<StructForeignKey>(
      R"({"name": "f", "columns": ["a"], "refTable": "t", "refColumns": ["id"]})"_json);
  ASSERT_TRUE(fk) << fk.error();
  EXPECT_FALSE(fk->ref_schema || fk->on_delete || fk->on_update);

  // The unknown key `junk` is skipped, and the missing `columns` and `systemNamed` become empty
  // and false.
  auto constraint = record::read_value<StructConstraint>(R"({"name": "u", "kind": "unique", "junk": 1})"_json);
  ASSERT_TRUE(constraint);
  EXPECT_EQ(*constraint, (StructConstraint{"u", ConstraintKind::unique}));
}

TEST(TableStructureRead, Refusals) {
  EXPECT_EQ(value_error<TableStructure>(R"({"columns": []})"), "missing field `indexes`");
  // `triggers` may be missing, but null isn't the same as missing: a list needs a sequence.
  EXPECT_EQ(value_error<TableStructure>(R"({"columns": [], "indexes": [], "triggers": null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(value_error<StructColumn>(R"({"name": "id", "dataType": "int", "nullable": false, "isPk": true})"),
            "missing field `isComputed`");
  EXPECT_EQ(value_error<StructConstraint>(R"({"name": "f", "kind": "foreign"})"),
            "unknown variant `foreign`, expected one of `primary`, `unique`, `check`");
  EXPECT_EQ(value_error<StructConstraint>(R"({"name": "f", "kind": "Primary"})"),
            "unknown variant `Primary`, expected one of `primary`, `unique`, `check`");
  EXPECT_EQ(value_error<IndexMember>(R"({"prefix": 1.5})"), "invalid type: floating point `1.5`, expected i64");
  // This number is 2^63, one above the largest int64, so it is refused rather than wrapped.
  EXPECT_EQ(value_error<IndexMember>(R"({"prefix": 9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(value_error<IndexMember>(R"({"descending": null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(value_error<StructForeignKey>(R"({"name": "f", "columns": ["a"], "refTable": "t"})"),
            "missing field `refColumns`");
  EXPECT_EQ(value_error<StructIndex>(R"({"name": "i", "columns": [1], "unique": true})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_error<StructTrigger>(R"("t")"), "invalid type: string \"t\", expected struct StructTrigger");
  // Column 39 is the closing quote of the second `name` key, so the reported position lies before
  // the repeated key's value.
  EXPECT_EQ(text_error<StructTrigger>(R"({"name": "a", "timing": "AFTER", "name": "b", "event": "INSERT"})"),
            "duplicate field `name` at line 1 column 39");
}

TEST(TableStructureRead, ArrayFormNeedsItsLeadingElements) {
  // Eight elements fill the places through `comment`; the four `defaulted` fields after it stay
  // absent.
  auto column = record::read_value<StructColumn>(R"(["id", "integer", false, null, true, false, null, null])"_json);
  ASSERT_TRUE(column) << column.error();
  EXPECT_EQ(*column, (StructColumn{"id", "integer", false, std::nullopt, true, false}));

  // Each array here but the last is one element short of what its type needs, and the message
  // gives the full field count, not the least that would do: IndexMember needs two and the text
  // says 5. The last one has a fourth element for three fields and gets a different message.
  const std::pair<std::string, std::string> short_arrays[] = {
      {value_error<TableStructure>(R"([[]])"), "invalid length 1, expected struct TableStructure with 6 elements"},
      {value_error<StructColumn>(R"(["id", "integer", false, null, true, false, null])"),
       "invalid length 7, expected struct StructColumn with 12 elements"},
      {value_error<StructIndex>(R"(["i", []])"), "invalid length 2, expected struct StructIndex with 10 elements"},
      {value_error<IndexMember>(R"([null])"), "invalid length 1, expected struct IndexMember with 5 elements"},
      {value_error<StructConstraint>(R"(["c"])"), "invalid length 1, expected struct StructConstraint with 6 elements"},
      {value_error<StructForeignKey>(R"(["f", ["a"], null, "t", ["id"], null])"),
       "invalid length 6, expected struct StructForeignKey with 7 elements"},
      {value_error<StructTrigger>(R"(["t", "AFTER"])"),
       "invalid length 2, expected struct StructTrigger with 3 elements"},
      {value_error<StructTrigger>(R"(["t", "AFTER", "INSERT", "x"])"),
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [error, message] : short_arrays) EXPECT_EQ(error, message);

  // The shortest arrays that still read: the first two fields of a structure, a member or a
  // constraint, and the first three of an index. `<read>` stands where an error message would be.
  const std::pair<std::string, std::string> leading_only[] = {
      {value_error<TableStructure>(R"([[], []])"), "<read>"},
      {value_error<StructIndex>(R"(["i", ["a"], false])"), "<read>"},
      {value_error<IndexMember>(R"j([null, "lower(x)"])j"), "<read>"},
      {value_error<StructConstraint>(R"(["c", "check"])"), "<read>"},
  };
  for (const auto& [error, message] : leading_only) EXPECT_EQ(error, message);
}

TEST(ConstraintKindRead, TextFormsAndRefusals) {
  // A kind may be a bare string or a one-key map whose value is null.
  for (const auto* text : {R"("check")", R"({"check": null})"}) {
    auto kind = record::read_text<ConstraintKind>(text);
    ASSERT_TRUE(kind) << text;
    EXPECT_EQ(*kind, ConstraintKind::check);
  }
  EXPECT_EQ(text_error<ConstraintKind>(R"({"check": {}})"), "invalid type: map, expected unit at line 1 column 12");
  // An empty map fails at its closing brace, in column 2, where a kind's name was due.
  EXPECT_EQ(text_error<ConstraintKind>(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(value_error<ConstraintKind>(R"({"check": null, "unique": null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<ConstraintKind>(R"("foreign")"),
            "unknown variant `foreign`, expected one of `primary`, `unique`, `check`");
}

}  // namespace
}  // namespace pelmar
