/*
 * Pins the JSON forms of the schema snapshot, plan, diff, partition and routine records. Two
 * helpers build a filled snapshot and a filled plan item for the round-trip checks, while other
 * tests compare written text with literals, which fixes key names, key order and the form of
 * absent values. The reading test covers the accepted spellings and the exact refusal messages. No
 * state is shared between the tests: they build their own records and can run in any order.
 */
#include "records/schema_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "records/request_test_support.hpp"
#include "records/routine_records.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;

// Holds one table and one view, so neither list of the snapshot is empty. The view leaves the last
// two DbObject values and its drop statement absent, which puts nulls inside nested records as
// well.
SchemaSnapshot sample_snapshot() {
  TableStructure structure;
  StructColumn id;
  id.name = "id";
  id.data_type = "integer";
  id.is_pk = true;
  structure.columns = {id};
  SchemaSnapshot snapshot{"pelmar-schema", 1, SqlEngine::postgres, "2024-01-02T03:04:05Z", "prod", {}, {}};
  // The primary key is given twice, by the column's `is_pk` flag and by the table's own `pk` list;
  // both point at `id`.
  snapshot.tables = {{TableInfo{"public", "t", TableKind::table}, structure, {"id"}}};
  snapshot.objects = {
      {DbObject{"public", "v", ObjectKind::view, std::nullopt, std::nullopt}, "select 1", std::nullopt}};
  return snapshot;
}

// Gives `up` and `down` one statement apiece and leaves `manual` and `warnings` at their defaults.
// The SQL is only carried as text here; nothing runs it.
PlanItem sample_item() {
  PlanItem item;
  item.id = "i1";
  item.table = "public.t";
  item.kind = "column";
  item.action = "alter";
  item.summary = "widen t.a";
  item.up = {{MigrationPhase::columns, 0, "alter table t alter a type bigint", false}};
  item.down = {{MigrationPhase::columns, 0, "alter table t alter a type int", false}};
  item.lossy = "values above 2^31 are lost";
  item.selected = true;
  // 2147483647 is 2^31 - 1, the largest signed 32-bit integer, so the check counts rows from
  // 2147483648 on, which a return to `int` could not hold.
  item.risks = {{"values may not fit", "select count(*) from t where a > 2147483647", "rows would fail"}};
  return item;
}

// The brace lists fill members by position, so a member added in the middle of one of these
// records shifts the values behind it. Add new members at the end or adjust the lists.
TEST(SchemaRecords, RoundTripEveryForm) {
  request_test::expect_round_trip(sample_snapshot());
  request_test::expect_round_trip(
      SchemaDiffReply{{"1 change"}, "s", "d", 1, 0, 2, {"w"}, {sample_item()}, true, SqlEngine::mysql, "diff-1"});
  request_test::expect_round_trip(DiffScriptReply{"s", "d", 2, "tok", std::nullopt, std::nullopt});
  request_test::expect_round_trip(RiskPreviewReply{
      {{"i1", "widen", "may fail", "rows", 3, std::nullopt}}, true, std::string(RiskPreviewReply::kSuggestion)});
  request_test::expect_round_trip(DiffApplyReply{3, true, 40});
  request_test::expect_round_trip(TableDetails{"public", "events", 100, 8192, 12});
  request_test::expect_round_trip(
      TablePartitions{"range", {{"public", "events_2024", "FOR VALUES FROM (1) TO (2)", 5, 10, TableKind::table}}});
  // The second parameter has no name, so a null inside a list element has to survive the trip too.
  request_test::expect_round_trip(
      RoutineSignature{{{"a", "int", "IN", true}, {std::nullopt, "text", "OUT", false}}, "setof record", true});
  request_test::expect_round_trip(ForeignKeyDraft{TableInfo{"public", "o", TableKind::table},
                                                  "fk_o_c",
                                                  {"cid"},
                                                  TableInfo{"public", "c", TableKind::table},
                                                  {"id"}});
}

TEST(SchemaRecords, SnapshotFormsAgree) {
  SchemaSnapshot empty{"pelmar-schema", 1, SqlEngine::sqlite, "t", "s", {}, {}};
  EXPECT_EQ(compact(empty),
            R"({"format":"pelmar-schema","version":1,"engine":"sqlite","takenAt":"t","source":"s","tables":[],)"
            R"("objects":[]})");
  // An empty list stays `[]` on one line even in the indented form, and the text ends at the
  // closing brace without a line break.
  EXPECT_EQ(*record::to_file_json(empty),
            "{\n  \"format\": \"pelmar-schema\",\n  \"version\": 1,\n  \"engine\": \"sqlite\",\n  \"takenAt\": \"t\",\n"
            "  \"source\": \"s\",\n  \"tables\": [],\n  \"objects\": []\n}");
  // The indented form holds the same keys in the same order as the compact one.
  const auto snapshot = sample_snapshot();
  auto file_text = *record::to_file_json(snapshot);
  // Spaces inside string values go as well: `select 1` becomes `select1`. The compact text
  // therefore needs the same treatment, and a difference in spaces alone does not show in this
  // comparison. A line break inside a value would be written as an escape, so only layout breaks
  // are removed.
  std::erase_if(file_text, [](char c) { return c == '\n' || c == ' '; });
  auto compact_text = compact(snapshot);
  std::erase(compact_text, ' ');
  EXPECT_EQ(file_text, compact_text);
}

TEST(SchemaRecords, SnapshotReading) {
  // The engine may be a one-key object with a null value instead of a plain string, a nested
  // record may be an array of its fields in order, and the unknown key `comment` is passed over.
  // The entry in `objects` omits both definition and drop statement, which must read as absent.
  const auto snapshot = record::read_text<SchemaSnapshot>(
      R"({"format": "f", "version": 1, "engine": {"mssql": null}, "takenAt": "t", "source": "s", "tables": [],
          "objects": [{"object": ["dbo", "p", "procedure", null, null]}], "comment": "extra"})");
  // ASSERT stops the test here, because the lines below reach into the result, which holds no
  // snapshot when reading failed. The size check guards the `[0]` accesses in the same way.
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->engine, SqlEngine::mssql);
  ASSERT_EQ(snapshot->objects.size(), 1u);
  EXPECT_FALSE(snapshot->objects[0].definition);
  EXPECT_FALSE(snapshot->objects[0].drop_sql);

  // The third case puts the number behind two good strings, so elements after the first are shown
  // to be checked too.
  expect_refusals<TableSnap>({
      {R"({"table": ["s", "t", "table"], "structure": {"columns": [], "indexes": []}})", "missing field `pk`"},
      {R"({"table": ["s", "t", "table"], "pk": []})", "missing field `structure`"},
      {R"({"table": ["s", "t", "table"], "structure": {"columns": [], "indexes": []}, "pk": ["a", "b", 3]})",
       "invalid type: integer `3`, expected a string"},
  });
  // In the array form the definition cannot be left off, although the keyed form above does
  // without it: one element is refused, two are enough.
  expect_refusals<ObjectSnap>(
      {{R"({"definition": "x"})", "missing field `object`"},
       {R"([["s", "v", "view", null, null]])", "invalid length 1, expected struct ObjectSnap with 3 elements"}});
  // The drop statement may be left off the end of the array form.
  EXPECT_EQ(request_test::read_ok<ObjectSnap>(R"([["s", "v", "view", null, null], "x"])").definition, "x");
  // Column 24 is the closing quote of the second `format` key, so the duplicate is reported at the
  // key and not at its value. The next message has no position, since a value that is already
  // parsed has no lines or columns.
  EXPECT_EQ(request_test::text_error<SchemaSnapshot>(R"({"format": "a", "format": "b"})"),
            "duplicate field `format` at line 1 column 24");
  // The message lists the accepted names in order, so a new engine changes this text.
  EXPECT_EQ(request_test::value_error<SchemaSnapshot>(
                R"({"format": "f", "version": 1, "engine": "oracle", "takenAt": "t", "source": "s", "tables": [],
                    "objects": []})"),
            "unknown variant `oracle`, expected one of `mysql`, `postgres`, `sqlite`, `mssql`");

  // The index is the field's place in the written order, counted from 0, so `takenAt` gives 3.
  // Keys match exactly: another letter case, the `taken_at` spelling and an empty key find
  // nothing.
  const std::pair<std::string_view, std::optional<std::size_t>> keys[] = {{"format", 0},
                                                                          {"engine", 2},
                                                                          {"source", 4},
                                                                          {"tables", 5},
                                                                          {"version", 1},
                                                                          {"takenAt", 3},
                                                                          {"objects", 6},
                                                                          {"Format", std::nullopt},
                                                                          {"taken_at", std::nullopt},
                                                                          {"", std::nullopt}};
  for (const auto& [key, index] : keys) EXPECT_EQ(match_schema_snapshot_field(key), index) << key;
}

TEST(SchemaRecords, PlanRecordsWriteEveryKey) {
  const auto phases = record::names_of<MigrationPhase>();
  // Eight names come before `objects`. If the name were missing, find would return the end and the
  // difference would be the number of names.
  EXPECT_EQ(std::find(phases.begin(), phases.end(), "objects") - phases.begin(), 8);
  // These compare the enumerators' values, so reordering the enum can break them even while the
  // names stay the same.
  EXPECT_LT(MigrationPhase::addForeignKeys, MigrationPhase::objects);
  EXPECT_LT(MigrationPhase::objects, MigrationPhase::dropTables);

  // With just `id` set, empty strings, false flags and empty lists are still written; `lossy` is
  // the one value that turns into null.
  PlanItem item;
  item.id = "i";
  EXPECT_EQ(compact(item), R"({"id":"i","table":"","kind":"","action":"","summary":"","up":[],"down":[],)"
                           R"("lossy":null,"manual":false,"selected":false,"warnings":[],"risks":[]})");
  // The phase goes out as its name, not as a number.
  EXPECT_EQ(compact(PlanStatement{MigrationPhase::dropForeignKeys, 2, "alter table", true}),
            R"({"phase":"dropForeignKeys","rank":2,"sql":"alter table","code":true})");
  EXPECT_EQ(compact(PlanRisk{"r", std::nullopt, std::nullopt}), R"({"text":"r","check":null,"checkLabel":null})");
  EXPECT_EQ(compact(SchemaDiffReply{}),
            R"({"summary":[],"script":"","downScript":"","creates":0,"drops":0,"alters":0,"warnings":[],"items":[],)"
            R"("transactional":false,"flavor":null,"diffId":null})");
  EXPECT_EQ(compact(DiffScriptReply{"", "", 0, std::nullopt, std::nullopt, "statement 1 is not DDL"}),
            R"({"script":"","downScript":"","statements":0,"applyToken":null,"downToken":null,)"
            R"("refused":"statement 1 is not DDL"})");
  EXPECT_EQ(compact(ApplyItemResult{"i", "s", "t", std::nullopt, std::nullopt, std::nullopt}),
            R"({"itemId":"i","summary":"s","text":"t","checkLabel":null,"count":null,"error":null})");
  // The suggestion is compared word for word, so a change to kSuggestion needs the same change
  // here.
  EXPECT_EQ(compact(RiskPreviewReply{{}, false, std::string(RiskPreviewReply::kSuggestion)}),
            R"({"risks":[],"counted":false,"suggestion":"To try the migration itself, copy the database first )"
            R"((Export database, or Copy to connection into a scratch database) and apply it there."})");
  EXPECT_EQ(compact(DiffApplyReply{2, false, 7}), R"({"statements":2,"transactional":false,"elapsedMs":7})");
}

TEST(SchemaRecords, CodeObjectRepliesWriteEveryKey) {
  EXPECT_EQ(compact(std::vector<TableDetails>{}), "[]");
  EXPECT_EQ(compact(TableDetails{std::nullopt, "t", std::nullopt, std::nullopt, std::nullopt}),
            R"({"schema":null,"name":"t","rowEstimate":null,"sizeBytes":null,"partitions":null})");
  EXPECT_EQ(compact(PartitionInfo{std::nullopt, "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            R"({"schema":null,"name":"p","bound":null,"rowEstimate":null,"sizeBytes":null,"kind":null})");
  // The two kinds of nothing differ: an absent method is null, while a list without partitions is
  // `[]`.
  EXPECT_EQ(compact(TablePartitions{}), R"({"method":null,"partitions":[]})");
  EXPECT_EQ(compact(RoutineSignature{{{std::nullopt, "int", "IN", false}}, std::nullopt, false}),
            R"({"params":[{"name":null,"dataType":"int","mode":"IN","hasDefault":false}],"returns":null,)"
            R"("returnsRows":false})");
  // Nested tables are written as keyed objects with a null schema kept in place, even though the
  // reader also takes them as arrays.
  EXPECT_EQ(compact(ForeignKeyDraft{TableInfo{std::nullopt, "o", TableKind::table},
                                    "fk",
                                    {"c"},
                                    TableInfo{std::nullopt, "c", TableKind::table},
                                    {"id"}}),
            R"({"table":{"schema":null,"name":"o","kind":"table"},"name":"fk","columns":["c"],)"
            R"("refTable":{"schema":null,"name":"c","kind":"table"},"refColumns":["id"]})");
}

}  // namespace
}  // namespace pelmar
