/*
 * Pins the JSON contract of the import and export records: which keys may be missing, what a
 * missing key becomes, which inputs are refused and with what text, and how replies are spelled.
 * Accepted inputs go through read_ok and are compared with hand-built records, while refused ones
 * are listed beside the message expected for them. Writing is checked in two forms, compact text
 * in field order and a JSON value with sorted keys. The round trips join both directions, so a
 * field that is written but not read back shows up there.
 */
#include "records/import_export_records.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/job_progress.hpp"
#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;

// The reject file and the warnings stay unset here. The reply tests rely on that: they expect no
// rejectFile key and an empty warnings list, and add the file themselves where they need it.
BulkImportResult sample_load() {
  BulkImportResult load;
  load.inserted = 10;
  load.rejected = 2;
  load.sequences_fixed = {"t_id_seq"};
  load.method = "copy";
  load.elapsed_ms = 15;
  return load;
}

// Sets fields to values other than their defaults where it can, because a field that the writer or
// reader forgot would otherwise come back as its default and still compare equal.
TEST(ImportExportRecords, RoundTripEveryForm) {
  ReadOptions options;
  options.format = ImportFormat::xlsx;
  options.delimiter = ";";
  options.quote = "";
  options.null_token = "NULL";
  options.sheet = "Data";
  options.gzip = false;
  options.header = false;
  request_test::expect_round_trip(options);
  // The untouched record covers the opposite case, where the optional fields are empty and go out
  // as null.
  request_test::expect_round_trip(ReadOptions{});

  ImportRequest request;
  // A new table is described here and the existing-table field stays unset, so the trip covers one
  // filled and one empty optional side by side.
  request.create = NewTable{"people", {ColumnDef{"id", "bigint", false, true, std::nullopt, std::nullopt, "key"}}};
  request.read = options;
  // Source positions 0 and 2 leave a gap, so a mapping rebuilt from its list order, as 0 and 1,
  // would not compare equal.
  request.mapping = {{0, "id"}, {2, "email"}};
  request.mode = ImportMode::upsert;
  request.keys = {"id"};
  request.on_error = ImportErrorPolicy::reject;
  request_test::expect_round_trip(request);

  request_test::expect_round_trip(ImportSourceInfo{"tok", "people.csv", 1234});
  ImportPreview preview;
  // The two columns differ in whether they carry an SQL type, which exercises both the present and
  // the left-out key within one list.
  preview.columns = {{"id", {InferredKind::bigint, 19, 0, 5, false}, "bigint"},
                     {"price", {InferredKind::double_value, 0, 0, 4, true}, std::nullopt}};
  // Cells are free JSON values: an integer, a fraction and a null must each keep their kind
  // through the trip.
  preview.rows = {{1, 2.5}, {2, nullptr}};
  preview.sampled = 2;
  preview.sheets = {"Sheet1"};
  preview.file_bytes = 99;
  preview.warnings = {"w"};
  request_test::expect_round_trip(preview);
  // The same preview goes through twice, first without the note and now with it, to cover both
  // states of the optional.
  preview.encoding_note = "read as windows-1252";
  request_test::expect_round_trip(preview);
  request_test::expect_round_trip(PreviewColumn{"id", "int4", "bigint", false, true, {"w"}});

  auto load = sample_load();
  load.reject_file = "/tmp/rejects.csv";
  // The load is a nested member in C++ but its keys lie beside table and created in the JSON, so
  // reading back has to gather them into the member again.
  request_test::expect_round_trip(TableLoadResult{load, "people", true});
  request_test::expect_round_trip(ScriptImportResult{3, 2, true, "n"});
  request_test::expect_round_trip(CsvOptions{true, "\t", false, true, true});
  request_test::expect_round_trip(ExportExtras{true, "t", "mysql", "job-1"});
  request_test::expect_round_trip(XlsxColumn{"total", "numeric"});
  request_test::expect_round_trip(BackupOptions{"plain"});
}

// Fixes what a caller gets for leaving a key out. Changing a default in one of these records
// changes the meaning of requests that omit the key, and should fail here first.
TEST(ImportExportRecords, DefaultsOfTheRequestAndItsOptions) {
  const auto request = read_ok<ImportRequest>(R"({"mapping": []})");
  EXPECT_FALSE(request.table);
  EXPECT_FALSE(request.create);
  EXPECT_EQ(request.read, ReadOptions{});
  EXPECT_EQ(request.mode, ImportMode::insert);
  EXPECT_TRUE(request.keys.empty());
  EXPECT_EQ(request.on_error, ImportErrorPolicy::abort);
  // For an optional field an explicit null reads the same as a missing key. The read, mode and
  // keys fields are not optional, and the refusals below show null rejected for them.
  EXPECT_FALSE(read_ok<ImportRequest>(R"({"table": null, "mapping": []})").table);
  // The array form must reach `mapping`; what follows may be left off.
  EXPECT_EQ(read_ok<ImportRequest>(R"([null, null, {}, []])"), request);

  const auto options = read_ok<ReadOptions>("{}");
  EXPECT_EQ(options, ReadOptions{});
  EXPECT_EQ(options.limits, ReadLimits{});
  // Unset optionals are written as null here, not dropped as in the replies, and the read limits
  // do not appear at all.
  EXPECT_EQ(compact(options),
            R"({"format":null,"delimiter":",","quote":"\"","encoding":"utf-8","header":true,"nullToken":null,)"
            R"("emptyIsNull":true,"sheet":null,"gzip":null})");
  // In array form trailing elements may be missing as long as the fields behind them have
  // defaults, so even an empty array is a complete set of options.
  EXPECT_EQ(read_ok<ReadOptions>("[]"), ReadOptions{});
  EXPECT_EQ(read_ok<ReadOptions>(R"({"nullToken": null})"), ReadOptions{});
  // Array elements go by field order: format first, then delimiter.
  EXPECT_EQ(read_ok<ReadOptions>(R"(["csv", "|"])").delimiter, "|");
  // The limits are never read, even when a key of the same sense is sent.
  EXPECT_EQ(read_ok<ReadOptions>(R"({"limits": {"fieldBytes": 1}})").limits.field_bytes, 16u * 1024 * 1024);

  EXPECT_EQ(read_ok<ColumnMap>(R"({"source": 2, "target": "email"})"), (ColumnMap{2, "email"}));
  const auto column = read_ok<ColumnDef>(R"({"name": "a", "dataType": "int", "nullable": true, "isPk": false,
                                            "default": null})");
  EXPECT_FALSE(column.default_value);

  EXPECT_EQ(read_ok<CsvOptions>("{}"), CsvOptions{});
  // Spells the defaults out. The comparison above would still pass if a default changed, since
  // both of its sides would change together.
  EXPECT_EQ(CsvOptions{}, (CsvOptions{false, ",", true, false, false}));
  EXPECT_EQ(read_ok<ExportExtras>(R"({"sqlDialect": null})"), ExportExtras{});
  EXPECT_EQ(read_ok<ExportExtras>(R"([true])"), (ExportExtras{true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok<XlsxColumn>(R"({"name": "total"})"), (XlsxColumn{"total", ""}));
  EXPECT_EQ(read_ok<XlsxColumn>(R"(["total"])"), (XlsxColumn{"total", ""}));
  EXPECT_EQ(read_ok<BackupOptions>("{}"), BackupOptions{});
  EXPECT_EQ(read_ok<BackupOptions>("[]"), BackupOptions{});
  // The two missing leading fields fall back to "*", while source and target have no default.
  EXPECT_EQ(read_ok<TypeOverride>(R"({"source": "int", "target": "bigint"})"),
            (TypeOverride{"*", "*", "int", "bigint"}));
}

// Each pair holds an input and the refusal expected for it. The texts are part of the contract: a
// missing field, a null in a plain field, an unknown variant and a short array are worded
// differently.
TEST(ImportExportRecords, Refusals) {
  expect_refusals<ImportRequest>({
      {R"({"read": {}})", "missing field `mapping`"},
      {R"({"read": null, "mapping": []})", "invalid type: null, expected struct ReadOptions"},
      {R"({"keys": null, "mapping": []})", "invalid type: null, expected a sequence"},
      {R"({"mode": null, "mapping": []})", "invalid type: null, expected string or map"},
      {R"({"mode": "merge", "mapping": []})",
       "unknown variant `merge`, expected one of `insert`, `upsert`, `truncate`"},
      {R"({"onError": "skip", "mapping": []})", "unknown variant `skip`, expected `abort` or `reject`"},
      {R"({"create": {"name": "t"}, "mapping": []})", "missing field `columns`"},
      {R"({"create": {"columns": []}, "mapping": []})", "missing field `name`"},
      {R"({"create": {"name": "t", "columns": [{"name": "a", "dataType": "int", "isPk": false}]}, "mapping": []})",
       "missing field `nullable`"},
      {R"({"mapping": [{"target": "a"}]})", "missing field `source`"},
      {R"({"mapping": [{"source": 0}]})", "missing field `target`"},
      {R"([null, null, {}])", "invalid length 3, expected struct ImportRequest with 7 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ImportRequest"},
  });
  // The options have nine keys, so the array of ten is refused for its length, whereas shorter
  // arrays are accepted.
  expect_refusals<ReadOptions>({
      {R"({"delimiter": null})", "invalid type: null, expected a string"},
      {R"({"header": null})", "invalid type: null, expected a boolean"},
      {R"({"format": "tsv"})", "unknown variant `tsv`, expected one of `csv`, `json`, `ndjson`, `xlsx`, `parquet`"},
      {R"({"gzip": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([null, ",", "\"", "utf-8", true, null, true, null, null, 1])",
       "invalid length 10, expected fewer elements in array"},
  });
  // A column position must be an unsigned integer in its spelling too. 1e2 is a whole number, but
  // the parser files anything with an exponent as floating, and the message shows it as 100.0.
  expect_refusals<ColumnMap>({
      {R"({"source": -1, "target": "a"})", "invalid value: integer `-1`, expected usize"},
      {R"({"source": 1.5, "target": "a"})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"source": 1e2, "target": "a"})", "invalid type: floating point `100.0`, expected usize"},
      {R"([1])", "invalid length 1, expected struct ColumnMap with 2 elements"},
  });
  expect_refusals<CsvOptions>({{R"({"bom": null})", "invalid type: null, expected a boolean"},
                               {R"({"delimiter": 9})", "invalid type: integer `9`, expected a string"}});
  expect_refusals<ExportExtras>({{R"({"gzip": null})", "invalid type: null, expected a boolean"}});
  // A default covers a missing dataType but not a null one.
  expect_refusals<XlsxColumn>({{R"({"dataType": "text"})", "missing field `name`"},
                               {R"({"name": "a", "dataType": null})", "invalid type: null, expected a string"}});
  expect_refusals<BackupOptions>({{R"({"format": null})", "invalid type: null, expected a string"}});
  // Three elements fill from, to and source and leave the required target without a value, so the
  // array form is refused.
  expect_refusals<TypeOverride>({
      {R"({"source": "int"})", "missing field `target`"},
      {R"({"target": "int"})", "missing field `source`"},
      {R"({"from": null, "source": "a", "target": "b"})", "invalid type: null, expected a string"},
      {R"(["*", "*", "int"])", "invalid length 3, expected struct TypeOverride with 4 elements"},
  });
}

// Compares whole texts, so an extra key, a changed order or a null in place of a left-out key
// fails.
TEST(ImportExportRecords, RepliesLeaveOutOnlyTheNamedKeys) {
  EXPECT_EQ(compact(InferredColumn{"a", {InferredKind::text, 0, 0, 12, true}, std::nullopt}),
            R"({"name":"a","inferred":{"kind":"text","precision":0,"scale":0,"maxLen":12,"nullable":true}})");
  // The closing piece uses a raw string with its own delimiter because the SQL type ends in a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(compact(InferredColumn{"a", {InferredKind::decimal, 10, 2, 6, false}, "numeric(10,2)"}),
            R"({"name":"a","inferred":{"kind":"decimal","precision":10,"scale":2,"maxLen":6,"nullable":false},)"
            R"j("sqlType":"numeric(10,2)"})j");
  EXPECT_EQ(compact(ImportSourceInfo{"t", "a.csv", 0}), R"({"token":"t","name":"a.csv","bytes":0})");

  const TableLoadResult result{sample_load(), "people", false};
  EXPECT_EQ(compact(result), R"({"inserted":10,"rejected":2,"sequencesFixed":["t_id_seq"],"method":"copy",)"
                             R"("elapsedMs":15,"warnings":[],"table":"people","created":false})");
  auto with_rejects = result;
  with_rejects.load.reject_file = "r.csv";
  // Checks the position as well as the presence: the file key belongs between rejected and
  // sequencesFixed.
  EXPECT_NE(compact(with_rejects).find(R"("rejected":2,"rejectFile":"r.csv","sequencesFixed")"), std::string::npos);
  // The job's completion carries the value form, keys in byte order.
  EXPECT_EQ(record::to_json_value(result).dump(),
            R"({"created":false,"elapsedMs":15,"inserted":10,"method":"copy","rejected":2,)"
            R"("sequencesFixed":["t_id_seq"],"table":"people","warnings":[]})");

  // With three of the four fields unset a single key remains.
  EXPECT_EQ(compact(ScriptImportResult{12, std::nullopt, std::nullopt, std::nullopt}), R"({"inserted":12})");
  EXPECT_EQ(compact(ScriptImportResult{12, 4, false, "no transaction"}),
            R"({"inserted":12,"statements":4,"transactional":false,"note":"no transaction"})");
  // The value form follows the same rule and drops the unset note instead of holding a null.
  EXPECT_EQ(record::to_json_value(ScriptImportResult{1, 2, true, std::nullopt}).dump(),
            R"({"inserted":1,"statements":2,"transactional":true})");

  EXPECT_EQ(compact(PreviewColumn{"id", "int4", "integer", false, true, {}}),
            R"({"name":"id","sourceType":"int4","dataType":"integer","nullable":false,"isPk":true,"warnings":[]})");
}

TEST(ImportExportRecords, JobProgressReadBack) {
  const auto progress = read_ok<JobProgress>(
      R"({"id": "job-1", "rows": 5, "bytes": 10, "totalBytes": 100, "rejected": 1, "phase": "loading"})");
  EXPECT_EQ(progress.rows, 5u);
  EXPECT_EQ(progress.total_bytes, 100u);
  // The payload has no totalRows, which must read as an unknown total and not as zero or a
  // missing-field refusal.
  EXPECT_FALSE(progress.total_rows);
  EXPECT_EQ(progress.phase, "loading");
}

}  // namespace
}  // namespace pelmar
