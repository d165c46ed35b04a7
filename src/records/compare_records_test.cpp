/*
 * Checks how the comparison, copy and export records are read, written and defaulted. Round trips
 * cover whole records, read_ok compares accepted texts with expected values, expect_refusals pins
 * the exact error messages, and compact pins the written JSON. Comparison requests are mostly
 * built by compare_request, which adds an options fragment to a fixed set of tables. Several
 * expectations rest on CompareOptions::after_read, which changes values once they are read.
 */
#include "records/compare_records.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;

// A fragment without braces, usable only inside compare_request, which puts sourceId before it and
// closes the object after it.
constexpr std::string_view kTables =
    R"("sourceTable": ["s", "a", "table"], "targetId": "t", "targetTable": [null, "b", "view"])";

// A non-empty options text must bring its own leading comma, as in `, "options": null`; an empty
// one gives a request without that key.
std::string compare_request(std::string_view options) {
  return std::string(R"({"sourceId": "s", )") + std::string(kTables) + std::string(options) + "}";
}

TEST(CompareRecords, RoundTripEveryForm) {
  // Both counts lie within 1..1000000 and the key list is not empty, so after_read leaves them
  // alone; 0 or an empty list would not survive the round trip.
  CompareOptions options{std::vector<std::string>{"id"}, std::vector<std::string>{"id", "name"}, 500, 20};
  request_test::expect_round_trip(CompareRequest{"s", TableInfo{"public", "a", TableKind::table}, "t",
                                                 TableInfo{std::nullopt, "b", TableKind::table}, options});
  request_test::expect_round_trip(CompareOptions{});
  // The two copy requests cover both source kinds, and between them both targets: a table to
  // create here, an existing table with upsert keys below.
  request_test::expect_round_trip(CopyRequest{CopySource{CopySource::Sql{"select $1", {{"p", "int", "1"}}}},
                                              std::nullopt,
                                              NewTable{"copy", {ColumnDef{"id", "int", false, true}}},
                                              {{0, "id"}},
                                              ImportMode::insert,
                                              {}});
  request_test::expect_round_trip(CopyRequest{CopySource{CopySource::Table{TableInfo{"s", "t", TableKind::table}}},
                                              TableInfo{"s", "u", TableKind::table},
                                              std::nullopt,
                                              {{1, "name"}},
                                              ImportMode::upsert,
                                              {"id"}});
  request_test::expect_round_trip(CopyPlan{{{"id", "int4", "integer", false, true, {}}}, "orders_copy", 10, {"w"}});
  // Each flag is the opposite of its default, so a flag lost in writing or reading would show.
  request_test::expect_round_trip(DumpOptions{false, true, true});
}

TEST(CompareRecords, OptionsNotGivenAndTheirEffectiveValues) {
  const auto plain = read_ok<CompareRequest>(compare_request(""));
  EXPECT_EQ(plain.options, CompareOptions{});
  EXPECT_EQ(plain.options.effective_chunk_rows(), 10000u);
  EXPECT_EQ(plain.options.effective_max_diffs(), 10000u);
  // The array form may end after targetTable, because options is the last position and defaulted.
  EXPECT_EQ(read_ok<CompareRequest>(R"(["s", ["s", "a", "table"], "t", [null, "b", "view"]])"), plain);

  // Absent keys, nulls and a short array all leave the members empty; the empty key list gets
  // there only through the reset in after_read.
  for (const auto* text : {"{}", "[]", R"({"keyColumns": null, "columns": null, "chunkRows": null})",
                           R"({"keyColumns": []})", "[null, null]"}) {
    EXPECT_EQ(read_ok<CompareOptions>(text), CompareOptions{}) << text;
  }
  // A given count is held within 1..1000000.
  const std::tuple<std::string_view, record::usize, record::usize> counts[] = {
      {R"({"chunkRows": 0})", 1, 10000},
      {R"({"maxDiffs": 5000000})", 10000, 1000000},
      {R"({"chunkRows": 1000000, "maxDiffs": 1})", 1000000, 1},
      {R"([null, null, 250, 0])", 250, 1},
  };
  // A given 0 is not the same as no count: chunkRows 0 becomes 1, while the absent maxDiffs takes
  // 10000. In the last row 250 passes unchanged and 0 becomes 1.
  for (const auto& [text, chunk_rows, max_diffs] : counts) {
    const auto options = read_ok<CompareOptions>(text);
    EXPECT_EQ(options.effective_chunk_rows(), chunk_rows) << text;
    EXPECT_EQ(options.effective_max_diffs(), max_diffs) << text;
  }
  EXPECT_EQ(read_ok<CompareOptions>(R"({"keyColumns": ["a", "b"]})").key_columns, (std::vector<std::string>{"a", "b"}));
}

TEST(CompareRecords, CopyAndDumpDefaults) {
  // Query parameters may be left off and read as an empty list.
  const auto sql = read_ok<CopySource>(R"({"kind": "sql", "sql": "select 1"})");
  EXPECT_EQ(sql, (CopySource{CopySource::Sql{"select 1", {}}}));
  // Gives only the required keys and a table to create. The new table's column list may be empty,
  // and the source table needs no schema.
  const auto request = read_ok<CopyRequest>(R"({"source": {"kind": "table", "table": {"name": "t", "kind": "table"}},
                              "create": {"name": "n", "columns": []}, "mapping": [{"source": 0, "target": "a"}]})");
  EXPECT_EQ(request.mode, ImportMode::insert);
  EXPECT_TRUE(request.keys.empty());
  EXPECT_FALSE(request.table);
  EXPECT_EQ(request.create, (NewTable{"n", {}}));

  EXPECT_EQ(read_ok<DumpOptions>("{}"), (DumpOptions{true, false, false}));
  EXPECT_EQ(read_ok<DumpOptions>("[]"), (DumpOptions{true, false, false}));
  EXPECT_EQ(read_ok<DumpOptions>(R"({"data": false})"), (DumpOptions{false, false, false}));
  // Array positions follow data, copy, gzip, so two elements leave gzip at false.
  EXPECT_EQ(read_ok<DumpOptions>(R"([true, true])"), (DumpOptions{true, true, false}));
}

TEST(CompareRecords, Refusals) {
  // Options may be absent but not null, since the member is a plain struct. When several keys are
  // missing, the first in field order is named. A count of -1 is refused while reading, so it
  // never reaches the clamp that turns 0 into 1.
  expect_refusals<CompareRequest>({
      {compare_request(R"(, "options": null)"), "invalid type: null, expected struct CompareOptions"},
      {R"({"sourceTable": ["s", "a", "table"]})", "missing field `sourceId`"},
      {R"({"sourceId": "s"})", "missing field `sourceTable`"},
      {R"({"sourceId": "s", "sourceTable": ["s", "a", "table"]})", "missing field `targetId`"},
      {R"({"sourceId": "s", "sourceTable": ["s", "a", "table"], "targetId": "t"})", "missing field `targetTable`"},
      {R"(["s", ["s", "a", "table"], "t"])", "invalid length 3, expected struct CompareRequest with 5 elements"},
      {compare_request(R"(, "options": {"chunkRows": -1})"), "invalid value: integer `-1`, expected usize"},
      {compare_request(R"(, "options": {"maxDiffs": 2.5})"), "invalid type: floating point `2.5`, expected usize"},
  });
  // Five nulls exceed the four fields; surplus elements are refused whatever they hold.
  expect_refusals<CompareOptions>({
      {R"([null, null, null, null, null])", "invalid length 5, expected fewer elements in array"},
      {R"({"keyColumns": "id"})", "invalid type: string \"id\", expected a sequence"},
  });
  // In the array form the first element is the tag and is not counted, so ["sql"] reports length 0
  // for the variant's own fields.
  expect_refusals<CopySource>({
      {R"({"kind": "table"})", "missing field `table`"},
      {R"({"kind": "sql"})", "missing field `sql`"},
      {R"({"kind": "view", "table": {"name": "t", "kind": "table"}})",
       "unknown variant `view`, expected `table` or `sql`"},
      {R"({"table": {"name": "t", "kind": "table"}})", "missing field `kind`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum CopySource"},
      {R"(["sql"])", "invalid length 0, expected struct variant CopySource::Sql with 2 elements"},
  });
  // An object may omit table and create, but an array must hold their positions to reach mapping;
  // three elements therefore end just before it.
  expect_refusals<CopyRequest>({
      {R"({"mapping": []})", "missing field `source`"},
      {R"({"source": {"kind": "sql", "sql": "select 1"}})", "missing field `mapping`"},
      {R"({"source": {"kind": "sql", "sql": "select 1"}, "mapping": [], "mode": "merge"})",
       "unknown variant `merge`, expected one of `insert`, `upsert`, `truncate`"},
      {R"({"source": {"kind": "sql", "sql": "select 1"}, "mapping": [{"source": "a", "target": "b"}]})",
       "invalid type: string \"a\", expected usize"},
      {R"({"source": {"kind": "sql", "sql": "select 1", "params": [{"name": "p", "value": 1}]}, "mapping": []})",
       "invalid type: integer `1`, expected a string"},
      {R"([{"kind": "sql", "sql": "select 1"}, null, null])",
       "invalid length 3, expected struct CopyRequest with 6 elements"},
  });
  // These flags are plain bools, so null is refused here, whereas in CompareOptions it means not
  // given.
  expect_refusals<DumpOptions>({{R"({"data": null})", "invalid type: null, expected a boolean"},
                                {R"({"gzip": null})", "invalid type: null, expected a boolean"},
                                {R"({"copy": "yes"})", "invalid type: string \"yes\", expected a boolean"}});
}

TEST(CompareRecords, CopyPlanWritesEveryKey) {
  // An unknown row count is written as null and its key is kept. The comparison is on text, so key
  // order matters too.
  EXPECT_EQ(compact(CopyPlan{{}, "orders_copy", std::nullopt, {}}),
            R"({"columns":[],"suggestedName":"orders_copy","rows":null,"warnings":[]})");
  EXPECT_EQ(compact(CopyPlan{{}, "c", 42, {"w"}}), R"({"columns":[],"suggestedName":"c","rows":42,"warnings":["w"]})");
}

}  // namespace
}  // namespace pelmar
