/*
 * Checks the Parquet writer at two levels: the two free functions that pick a column's kind and
 * convert single values, then whole exports read back through DuckDB. Most exports go through
 * `export_rows`, which opens a writer, calls `begin`, hands over generated rows and ends with
 * `finish`; the two tests that need `warnings` drive the writer themselves. Row counts and the
 * rows that hold odd values are chosen around the 8,192-row batch that settles the kinds, since
 * the same value can change a column's kind inside it and fail the export after it.
 */
#include "impexp/write/parquet_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "impexp/write/export_write_test_support.hpp"
#include "support/readback.hpp"

namespace pelmar {
namespace {

using export_write_test::TestFolder;
using Json = nlohmann::json;

TEST(ParquetKinds, ComeFromTheTypeNames) {
  // Case doesn't matter, and the width decides for tinyint: (1) is a boolean even when unsigned,
  // (4) an integer. Numeric is text, which keeps digits such as the last zero of 12.50. An empty
  // type name gives text too.
  const std::vector<std::pair<std::string, ParquetKind>> cases = {
      {"bigint", ParquetKind::int64},
      {"INT4", ParquetKind::int64},
      {"tinyint(1)", ParquetKind::boolean},
      {"tinyint(1) unsigned", ParquetKind::boolean},
      {"tinyint(4)", ParquetKind::int64},
      {"smallserial", ParquetKind::text},
      {"boolean", ParquetKind::boolean},
      {"double precision", ParquetKind::float64},
      {"numeric(10,2)", ParquetKind::text},
      {"date", ParquetKind::date},
      {"datetime2", ParquetKind::timestamp},
      {"timestamp without time zone", ParquetKind::timestamp},
      {"timestamp with time zone", ParquetKind::timestamp_tz},
      {"timestamptz", ParquetKind::timestamp_tz},
      {"uuid", ParquetKind::text},
      {"", ParquetKind::text},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(parquet_column_kind(name), kind) << name;
}

TEST(ParquetKinds, TakeTheValuesTheirTableLists) {
  const auto stored = [](ParquetKind kind, const Json& value) { return parquet_stored_value(kind, value); };
  using K = ParquetKind;
  // An `expected` of nullopt means the kind refuses the value: inside the first batch that relaxes
  // the column, later it fails the export.
  struct Case {
    ParquetKind kind;
    Json value;
    std::optional<ParquetStored> expected;
  };
  // 1704110400 seconds times 1,000,000. The time zone cases below are all written so that they
  // land on this one instant.
  const std::int64_t noon_utc = 1704110400000000;  // 2024-01-01 12:00:00 UTC
  // Worked values: "9223372036854775808" is one more than the largest int64. 2024-01-01 is day
  // 19723, so 2024-02-29 is 19723 + 31 + 28 = 19782, and a time after the date is dropped. A
  // seventh fraction digit is cut, not rounded: .1234567 gives 123456 microseconds. A plain
  // timestamp refuses an offset, while one with a time zone reads a missing offset as UTC. 14:30
  // at +02:30 and 07:00 at -0500 are both 12:00 UTC.
  const std::vector<Case> cases = {
      {K::int64, true, std::int64_t{1}},
      {K::int64, " -42 ", std::int64_t{-42}},
      {K::int64, "+7", std::int64_t{7}},
      {K::int64, 3.0, std::int64_t{3}},
      {K::int64, 3.5, std::nullopt},
      {K::int64, 9e15, std::nullopt},
      {K::int64, "9223372036854775808", std::nullopt},
      {K::int64, Json(18446744073709551615ull), std::nullopt},
      {K::int64, "abc", std::nullopt},
      {K::float64, "1e3", 1000.0},
      {K::float64, " -Infinity", -std::numeric_limits<double>::infinity()},
      {K::float64, "1,5", std::nullopt},
      {K::boolean, " T", true},
      {K::boolean, 0, false},
      {K::boolean, 2, std::nullopt},
      {K::boolean, "yes", std::nullopt},
      {K::date, "2024-02-29", std::int32_t{19782}},
      {K::date, "2024-02-29 13:45:00", std::int32_t{19782}},
      {K::date, "2023-02-29", std::nullopt},
      {K::date, "1970-01-0", std::nullopt},
      {K::date, "4713-01-01 BC", std::nullopt},
      {K::timestamp, "2024-01-01", noon_utc - 12 * 3600000000LL},
      {K::timestamp, "2024-01-01T12:00", noon_utc},
      {K::timestamp, "2024-01-01 12:00:00.1234567", noon_utc + 123456},
      {K::timestamp, "2024-01-01 12:00:00+02", std::nullopt},
      {K::timestamp_tz, "2024-01-01 14:00:00+02", noon_utc},
      {K::timestamp_tz, "2024-01-01 14:30:00 +02:30", noon_utc},
      {K::timestamp_tz, "2024-01-01t12:00:00Z", noon_utc},
      {K::timestamp_tz, "2024-01-01 07:00:00-0500", noon_utc},
      {K::timestamp_tz, "2024-01-01 12:00", noon_utc},
      {K::text, Json{{"a", 1}}, std::string(R"({"a":1})")},
      {K::text, " kept ", std::string(" kept ")},
  };
  for (const Case& test : cases) {
    // The dumped JSON tells which case failed, as the loop gives each the same line number.
    EXPECT_EQ(stored(test.kind, test.value), test.expected) << test.value.dump();
  }
}

std::vector<ColumnBrief> shop_columns() {
  // Two columns are named id on purpose, to show how a repeated name is written. The rows must
  // give their values in this order.
  return {{"id", "bigint"},
          {"amount", "numeric(10,2)"},
          {"price", "double precision"},
          {"at", "timestamptz"},
          {"day", "date"},
          {"flag", "tinyint(1)"},
          {"name", "text"},
          {"id", "integer"},
          {"code", "integer"}};
}

// The rows one per call, or `batch` rows per `write_rows` as the export runner hands them.
Result<std::uint64_t> export_rows(const std::filesystem::path& path, const std::vector<ColumnBrief>& columns,
                                  std::size_t count, const std::function<std::vector<Json>(std::size_t)>& row,
                                  std::size_t batch = 1) {
  // Opening through the format option, not the class, takes the same route as other callers of
  // `open_export_writer`.
  WriterOptions options;
  options.format = ExportFormat::parquet;
  auto writer = open_export_writer(path, options);
  if (!writer) return fail(std::move(writer).error());
  if (auto begun = (*writer)->begin(columns); !begun) return fail(std::move(begun).error());
  std::vector<std::vector<Json>> rows;
  // With a count of 0 the loop never calls `row`, so an empty function is allowed then.
  for (std::size_t n = 0; n < count; ++n) {
    if (batch == 1) {
      if (auto written = (*writer)->write_row(row(n)); !written) return fail(std::move(written).error());
      continue;
    }
    rows.push_back(row(n));
    // Hands over a full batch, or what is left at the last row: 70,000 rows in batches of 999 make
    // 70 full batches and one of 70. Without the second condition that rest would be lost.
    if (rows.size() < batch && n + 1 < count) continue;
    if (auto written = (*writer)->write_rows(rows); !written) return fail(std::move(written).error());
    rows.clear();
  }
  // Reached only when each write succeeded; on an error the writer is destroyed without `finish`,
  // so nothing is renamed onto the target.
  return (*writer)->finish();
}

TEST(ParquetExport, DuckDbReadsBackEveryRowAndKind) {
  TestFolder folder;
  const auto path = folder / "shop.parquet";
  // 65,536 rows fill the first group and 4,464 go into the second.
  constexpr std::size_t kRows = 70000;  // two row groups, the second partial
  // In batches of 999, as the runner hands rows, so that batches straddle the settling of the kinds and the row group.
  auto written = export_rows(
      path, shop_columns(), kRows,
      [](std::size_t n) -> std::vector<Json> {
        // Every ninth row is null in price and name, so both columns mix nulls and values in both
        // row groups.
        const bool blank = n % 9 == 0;
        return {n,
                "12.50",
                blank ? Json() : Json(n * 0.5),
                "2024-01-01 14:00:00+02",
                "2024-03-05",
                n % 2,
                blank ? Json() : Json("name \"" + std::to_string(n) + "\" ✓"),
                static_cast<std::int64_t>(n) - 5,
                n < 10 ? Json("A1") : Json(n)};  // letters in the first batch: a text column
      },
      999);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, kRows);

  // The readback gives each cell as a string or null, so the expected rows below are strings
  // whatever the column's type.
  const Json duck = readback::duckdb_rows(path, "parquet");
  ASSERT_TRUE(duck.is_object()) << duck.dump();
  // The second id column comes back as id_2, as the columns of a file need distinct names.
  EXPECT_EQ(duck["columns"], Json({"id", "amount", "price", "at", "day", "flag", "name", "id_2", "code"}));
  ASSERT_EQ(duck["rows"].size(), kRows);
  // Row 9 is blank (9 % 9 is 0), so price and name are null. Its flag is 9 % 2 = 1, its second id
  // 9 - 5 = 4, and 14:00 at +02 reads back as 12:00 UTC.
  EXPECT_EQ(duck["rows"][9],
            Json({"9", "12.50", nullptr, "2024-01-01 12:00:00+00", "2024-03-05", "true", nullptr, "4", "A1"}));
  // Row 69999 is not blank (the remainder by 9 is 6). Its code is a number written as text,
  // because the letters in rows 0 to 9 settled that column.
  EXPECT_EQ(duck["rows"][69999], Json({"69999", "12.50", "34999.5", "2024-01-01 12:00:00+00", "2024-03-05", "true",
                                       "name \"69999\" ✓", "69994", "69999"}));
  std::vector<std::string> types;
  // Each schema element holds the name, the physical type, the converted type and the logical
  // type, in that order. The first element is the root, which has no type, so column i stands at
  // index i + 1.
  for (const Json& element : duck["schema"]) {
    types.push_back(element[0].get<std::string>() + " " + element[1].dump() + " " + element[2].dump());
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"arrow_schema null null", R"(id "INT64" null)", R"(amount "BYTE_ARRAY" "UTF8")",
                                      R"(price "DOUBLE" null)", R"(at "INT64" "TIMESTAMP_MICROS")",
                                      R"(day "INT32" "DATE")", R"(flag "BOOLEAN" null)", R"(name "BYTE_ARRAY" "UTF8")",
                                      R"(id_2 "INT64" null)", R"(code "BYTE_ARRAY" "UTF8")"}));
  // Index 4 is the column at, whose timestamptz must be marked as UTC.
  EXPECT_NE(duck["schema"][4][3].get<std::string>().find("isAdjustedToUTC=1"), std::string::npos);
}

TEST(ParquetExport, AMisfitAfterTheFirstBatchStopsTheExport) {
  TestFolder folder;
  const std::vector<ColumnBrief> columns = {{"n", "integer"}};
  // A batch of 1 goes through `write_row`, one of 1000 through `write_rows`; both must fail with
  // the same message.
  for (const std::size_t batch : {1U, 1000U}) {
    // Row 8192 is the first after the settling batch of rows 0 to 8191. With 17,000 rows the
    // second batch, up to row 16383, fills during a write, so the error comes from there and not
    // from `finish`.
    auto written = export_rows(
        folder / "misfit.parquet", columns, 17000,
        [](std::size_t n) -> std::vector<Json> { return {n == 8192 ? Json("eight") : Json(n)}; }, batch);
    ASSERT_FALSE(written) << batch;
    EXPECT_EQ(written.error().message,
              "couldn't write the export file: column n: \"eight\" doesn't fit the Parquet column's type (decided "
              "from the first 8192 rows) — export as CSV, or cast the column in the query");
    EXPECT_FALSE(std::filesystem::exists(folder / "misfit.parquet"));
  }

  // In the last, partial batch the same misfit is the Parquet file's failure.
  auto at_finish = export_rows(folder / "late.parquet", columns, 8200,
                               [](std::size_t n) -> std::vector<Json> { return {n == 8195 ? Json(true) : Json(n)}; });
  // Int64 stores true as 1, so a boolean after the settling is no misfit.
  ASSERT_TRUE(at_finish) << "a boolean is an integer's 1";
  // Only rows 8192 to 8199 follow the first batch. They never fill a second one, so `finish`
  // converts them and the message begins with the Parquet prefix.
  auto letters = export_rows(folder / "late.parquet", columns, 8200,
                             [](std::size_t n) -> std::vector<Json> { return {n == 8195 ? Json("x") : Json(n)}; });
  ASSERT_FALSE(letters);
  EXPECT_TRUE(letters.error().message.starts_with("couldn't write the Parquet file: column n: \"x\" doesn't fit"))
      << letters.error().message;
  // Of two misfits in one batch the first column's is told, though the other column's comes first.
  auto two = export_rows(folder / "two.parquet", {{"a", "integer"}, {"b", "integer"}}, 17000,
                         [](std::size_t n) -> std::vector<Json> {
                           // Rows 8500 and 9000 both lie in the second batch, 8192 to 16383, so
                           // one conversion meets both misfits.
                           return {n == 9000 ? Json("late in a") : Json(n), n == 8500 ? Json("early in b") : Json(n)};
                         });
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message.starts_with("couldn't write the export file: column a: \"late in a\" doesn't fit"))
      << two.error().message;
}

// A BIT's kind comes from its width and its values: MariaDB's BIT(n) is a
// number even when the first batch holds only 0 and 1, PostgreSQL's a string.
TEST(ParquetExport, BitsKeepTheirKindPastTheFirstBatch) {
  TestFolder folder;
  const auto path = folder / "bits.parquet";
  auto written = export_rows(path, {{"wide", "BIT(10)"}, {"flag", "BIT"}, {"string", "bit(4)"}}, 9000,
                             [](std::size_t n) -> std::vector<Json> {
                               // 1023 is the largest 10-bit number and comes after the settling.
                               // Had the 0s and 1s of the first batch made wide a boolean, this
                               // row would fail the export.
                               return {n == 8500 ? Json(1023) : Json(n % 2), Json(n % 2), Json(n % 2 ? "0101" : "1")};
                             });
  ASSERT_TRUE(written) << written.error().message;
  const Json duck = readback::duckdb_rows(path, "parquet");
  ASSERT_TRUE(duck.is_object()) << duck.dump();
  // Row 8500 is even, so flag is false and string is "1", kept as it came without padding to four
  // bits.
  EXPECT_EQ(duck["rows"][8500], Json({"1023", "false", "1"}));
  EXPECT_EQ(duck["rows"][1], Json({"1", "true", "0101"}));
  std::vector<std::string> types;
  for (const Json& element : duck["schema"]) types.push_back(element[1].dump());
  EXPECT_EQ(types, (std::vector<std::string>{"null", R"("INT64")", R"("BOOLEAN")", R"("BYTE_ARRAY")"}));
}

// Dates before year 1 and infinities, as PostgreSQL writes them, have no
// Parquet date or timestamp: the column goes as the server's text and is named.
TEST(ParquetExport, FarDatesGoAsTextAndAreNamed) {
  TestFolder folder;
  const auto path = folder / "far.parquet";
  // The writer is held here because `export_rows` gives back only the count, and the warnings are
  // needed after `finish`.
  auto writer = ParquetExportWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->begin({{"d", "date"}, {"ts", "timestamp"}, {"tz", "timestamptz"}, {"plain", "date"}}));
  // The first three columns each pair a value that fits with one that doesn't, so one misfit turns
  // the whole column to text. The null in plain relaxes nothing, and that column stays a date. Two
  // rows don't fill a batch, so the kinds settle only in `finish`.
  ASSERT_TRUE((*writer)->write_rows({{"2024-02-29", "0044-03-15 12:00:00 BC", "2024-01-01 00:00:00+00", "2024-01-02"},
                                     {"4713-01-01 BC", "2024-01-01 10:00:00", "infinity", Json()}}));
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ((*writer)->warnings(),
            (std::vector<std::string>{
                "column d: \"4713-01-01 BC\" is no date Parquet holds, so the column is written as text",
                "column ts: \"0044-03-15 12:00:00 BC\" is no timestamp Parquet holds, so the column is written as text",
                "column tz: \"infinity\" is no timestamp with a time zone Parquet holds, so the column is written as "
                "text"}));
  const Json duck = readback::duckdb_rows(path, "parquet");
  ASSERT_TRUE(duck.is_object()) << duck.dump();
  // The values that would have fit are also kept letter for letter, such as the +00 of the first
  // tz.
  EXPECT_EQ(duck["rows"], Json({{"2024-02-29", "0044-03-15 12:00:00 BC", "2024-01-01 00:00:00+00", "2024-01-02"},
                                {"4713-01-01 BC", "2024-01-01 10:00:00", "infinity", nullptr}}));
  std::vector<std::string> types;
  for (const Json& element : duck["schema"]) types.push_back(element[1].dump());
  EXPECT_EQ(types,
            (std::vector<std::string>{"null", R"("BYTE_ARRAY")", R"("BYTE_ARRAY")", R"("BYTE_ARRAY")", R"("INT32")"}));
}

// Columns SQLite declares without a type take their Parquet type from the
// values: numbers alone keep theirs, with texts the column is text and said so.
TEST(ParquetExport, ColumnsWithoutATypeKeepTheirNumbers) {
  TestFolder folder;
  const auto path = folder / "untyped.parquet";
  auto writer = ParquetExportWriter::create(path);
  ASSERT_TRUE(writer);
  // The type name "NULL" stands for a column without a declared type.
  ASSERT_TRUE((*writer)->begin({{"whole", "NULL"}, {"real", "NULL"}, {"mixed", "NULL"}, {"empty", "NULL"}}));
  // Read down the columns: whole has only integers, real joins the integer 2 to its fractions,
  // mixed has a text between two numbers, and empty has only nulls.
  ASSERT_TRUE((*writer)->write_rows({{42, 1.5, 42, Json()}, {Json(), 2, "AQ==", Json()}, {-7, -0.25, 1.5, Json()}}));
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(
      (*writer)->warnings(),
      (std::vector<std::string>{
          "column mixed: declared without a type and holding texts or blobs too, its numbers are written as text"}));

  const Json duck = readback::duckdb_rows(path, "parquet");
  ASSERT_TRUE(duck.is_object()) << duck.dump();
  // The 2 in real comes back as 2.0 because the column is DOUBLE, while the numbers of mixed keep
  // their own spelling as text.
  EXPECT_EQ(duck["rows"],
            Json({{"42", "1.5", "42", nullptr}, {nullptr, "2.0", "AQ==", nullptr}, {"-7", "-0.25", "1.5", nullptr}}));
  std::vector<std::string> types;
  for (const Json& element : duck["schema"]) types.push_back(element[1].dump());
  // A column of nulls alone gives nothing to choose from and becomes BYTE_ARRAY, without a
  // warning.
  EXPECT_EQ(types,
            (std::vector<std::string>{"null", R"("INT64")", R"("DOUBLE")", R"("BYTE_ARRAY")", R"("BYTE_ARRAY")"}));
}

TEST(ParquetExport, NoRowsIsAFileWithTheDeclaredSchema) {
  TestFolder folder;
  const auto path = folder / "empty.parquet";
  // No row is generated, so the null function is never called; `begin` and `finish` alone must
  // make a readable file.
  auto written = export_rows(path, {{"id", "bigint"}, {"at", "timestamp"}}, 0, nullptr);
  ASSERT_TRUE(written) << written.error().message;
  const Json duck = readback::duckdb_rows(path, "parquet");
  EXPECT_EQ(duck["columns"], Json({"id", "at"}));
  EXPECT_EQ(duck["rows"], Json::array());
  // Index 2 is at, after the root and id. A timestamp without a time zone must not be marked as
  // UTC.
  EXPECT_NE(duck["schema"][2][3].get<std::string>().find("isAdjustedToUTC=0"), std::string::npos);
}

}  // namespace
}  // namespace pelmar
