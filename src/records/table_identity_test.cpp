/*
 * Pins the JSON forms of the table identity records: what the writers put out, which spellings the
 * readers take and the exact text of their refusals. Records are written to compact text, indented
 * file text or a JSON value and read back through read_text or read_value. The value_error and
 * text_error helpers turn a refused input into its message, and in these cases only the text route
 * adds a line and column.
 */
#include "records/table_identity.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::text_error;
using request_test::value_error;

// A function with all five fields set, so a field lost on the way shows up as an inequality.
const DbObject kRoutine{"public", "total", ObjectKind::function, "a integer, b text", "public.total(integer,text)"};

TEST(TableIdentityWrite, CompactAndFileForms) {
  EXPECT_EQ(*record::to_compact_json(TableInfo{std::nullopt, "t", TableKind::table}),
            R"({"schema":null,"name":"t","kind":"table"})");
  // Absent optional fields are written as null rather than left out.
  EXPECT_EQ(*record::to_compact_json(DbObject{std::nullopt, "v", ObjectKind::materializedView}),
            R"({"schema":null,"name":"v","kind":"materializedView","signature":null,"id":null})");
  // The id ends in `)` just before its closing quote, which would end a plain raw string early,
  // hence the `j` delimiter.
  EXPECT_EQ(*record::to_compact_json(DependencyRef{kRoutine, "calls it"}),
            R"({"object":{"schema":"public","name":"total","kind":"function","signature":"a integer, b text",)"
            R"j("id":"public.total(integer,text)"},"via":"calls it"})j");
  EXPECT_EQ(*record::to_file_json(DbObject{"s", "seq", ObjectKind::sequence}),
            "{\n  \"schema\": \"s\",\n  \"name\": \"seq\",\n  \"kind\": \"sequence\",\n  \"signature\": null,\n"
            "  \"id\": null\n}");
}

TEST(TableIdentityRead, RoundTripsEveryForm) {
  const TableInfo table{"public", "orders", TableKind::partitionedTable};
  const DependencyRef dependency{kRoutine, "trigger uses it"};
  for (const auto& text : {*record::to_compact_json(table), *record::to_file_json(table)}) {
    EXPECT_EQ(*record::read_text<TableInfo>(text), table);
  }
  EXPECT_EQ(*record::read_value<TableInfo>(record::to_json_value(table)), table);
  for (const auto& text : {*record::to_compact_json(kRoutine), *record::to_file_json(kRoutine)}) {
    EXPECT_EQ(*record::read_text<DbObject>(text), kRoutine);
  }
  EXPECT_EQ(*record::read_value<DbObject>(record::to_json_value(kRoutine)), kRoutine);
  EXPECT_EQ(*record::read_text<DependencyRef>(*record::to_compact_json(dependency)), dependency);
}

TEST(TableIdentityRead, AcceptedForms) {
  const TableInfo view{std::nullopt, "t", TableKind::view};
  // One view in four spellings: schema left out, schema null, the kind as a one-key map with an
  // unknown key beside it, and the bare array.
  for (const auto* text : {R"({"name":"t","kind":"view"})", R"({"schema":null,"name":"t","kind":"view"})",
                           R"({"kind":{"view":null},"name":"t","extra":1})", R"([null,"t","view"])"}) {
    EXPECT_EQ(*record::read_text<TableInfo>(text), view) << text;
  }
  EXPECT_EQ(*record::read_value<TableInfo>(R"(["public","t","table"])"_json),
            (TableInfo{"public", "t", TableKind::table}));
  // The fifth element must be there even as null; Refusals shows the same array cut to four.
  EXPECT_EQ(*record::read_value<DbObject>(R"(["s","f","function","integer",null])"_json),
            (DbObject{"s", "f", ObjectKind::function, "integer"}));
}

TEST(TableIdentityRead, Refusals) {
  // Columns count from 1. In the `View` case column 25 is the value's closing quote, in the
  // two-key kind 13 is the comma where the map should have ended, and in the duplicate 32 is the
  // closing quote of the second `name`, ahead of its value.
  const std::pair<std::string, std::string> cases[] = {
      {value_error<TableInfo>(R"({"name":"t"})"), "missing field `kind`"},
      {value_error<TableInfo>(R"({"schema":"s","kind":"table"})"), "missing field `name`"},
      {value_error<TableInfo>(R"({"name":null,"kind":"table"})"), "invalid type: null, expected a string"},
      {value_error<TableInfo>(R"({"name":"t","kind":{"view":null,"table":null}})"),
       "invalid value: map, expected map with a single key"},
      {value_error<TableInfo>(R"({"name":"t","kind":"materialized_view"})"),
       "unknown variant `materialized_view`, expected one of `table`, `view`, `materializedView`, "
       "`partitionedTable`, `foreignTable`"},
      {value_error<TableInfo>(R"(["public","t"])"), "invalid length 2, expected struct TableInfo with 3 elements"},
      {value_error<DbObject>(R"(["s","f","function","integer"])"),
       "invalid length 4, expected struct DbObject with 5 elements"},
      {value_error<DbObject>(R"({"name":"f","kind":"routine"})"),
       "unknown variant `routine`, expected one of `table`, `view`, `materializedView`, `function`, `procedure`, "
       "`trigger`, `sequence`, `event`, `synonym`, `type`"},
      {value_error<NewTable>(R"(["t"])"), "invalid length 1, expected struct NewTable with 2 elements"},
      {text_error<TableInfo>(R"({"name":"t","kind":"View"})"),
       "unknown variant `View`, expected one of `table`, `view`, `materializedView`, `partitionedTable`, "
       "`foreignTable` at line 1 column 25"},
      {text_error<ObjectKind>(R"({"view":null,"table":null})"), "expected value at line 1 column 13"},
      {text_error<DbObject>(R"({"name":"a","kind":"view","name":"b"})"), "duplicate field `name` at line 1 column 32"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error, message);
}

TEST(NewTableRead, OptionalReaderAndColumns) {
  // Two layers: the outer result says the read succeeded, the inner optional that null meant no
  // table.
  auto none = record::read_value<std::optional<NewTable>>(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An empty object isn't null, so it is read as a table and fails on its first required field.
  EXPECT_EQ(value_error<std::optional<NewTable>>("{}"), "missing field `name`");

  auto empty = record::read_value<std::optional<NewTable>>(R"({"name":"t","columns":[]})"_json);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->columns.empty());

  auto table = record::read_value<NewTable>(
      R"({"name":"t","columns":[{"name":"id","dataType":"INTEGER","nullable":false,"isPk":true}]})"_json);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->columns, (std::vector<ColumnDef>{{"id", "INTEGER", false, true}}));
  // A refusal inside a column names the missing field but not the column it is in.
  EXPECT_EQ(value_error<NewTable>(R"({"name":"t","columns":[{"name":"id","dataType":"INTEGER","isPk":true}]})"),
            "missing field `nullable`");

  auto no_table = record::read_value<std::optional<TableInfo>>(nullptr);
  ASSERT_TRUE(no_table);
  EXPECT_FALSE(*no_table);
}

}  // namespace
}  // namespace pelmar
