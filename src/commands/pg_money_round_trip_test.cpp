// Money in a PostgreSQL database whose lc_monetary reads a money text other
// than C does (de_DE: "." groups thousands; fr_FR: refuses "1234.56"; en_IN:
// groups by lakhs), domains over money and arrays of them too: every file the table export writes, imported back into a
// money table, holds the same amounts, the extremes of the type among them;
// DuckDB reads the exact amounts from the text files and exceljs from the
// workbook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <initializer_list>

#include "atomic_file/test_folder.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_context.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace pg_money_round_trip_test {

using Json = nlohmann::json;
using readback::output_of;
using readback::shell_quoted;

const std::string kDatabase = "pelmar_money_" + std::to_string(::getpid());

// price and dearer are domains over money (dearer over price), whose columns load as money's do.
constexpr std::string_view kTable =
    "id integer PRIMARY KEY, m money, ms money[], n numeric(20,2), p price, ps price[], d dearer";
constexpr std::string_view kDomains[] = {"CREATE DOMAIN price AS money CHECK (VALUE > 0::money)",
                                         "CREATE DOMAIN dearer AS price CHECK (VALUE > 1::money)"};
// Amounts given as numeric, which the server casts alike under any lc_monetary.
constexpr std::string_view kRows =
    "INSERT INTO wallet VALUES "
    "(1, 1234.56::numeric::money, ARRAY[1234.56::numeric::money, NULL], 1234.56, 1234.56, "
    "'{1234.56,NULL}'::numeric[], 1234.56), "
    "(2, 0.50::numeric::money, ARRAY[0.5::numeric::money], 0.50, 0.5, '{0.5}'::numeric[], 1.01), "
    "(3, (-92233720368547758.08)::numeric::money, ARRAY[(-92233720368547758.08)::numeric::money], -1, "
    "92233720368547758.07, '{92233720368547758.07}'::numeric[], 92233720368547758.07), "
    "(4, 92233720368547758.07::numeric::money, '{}', 92233720368547758.07, 0.01, '{}', 1000000.5), "
    "(5, NULL, NULL, NULL, NULL, NULL, NULL)";
// What each table holds, read by psql as numeric: the amounts, not their locale's texts.
constexpr std::string_view kAmounts =
    "SELECT id, m::numeric, ms::numeric[], n, p::numeric, ps::numeric[], d::numeric FROM {} ORDER BY id";

std::string psql_rows(const std::string& table, std::string_view query = kAmounts) {
  std::string select(query);
  select.replace(select.find("{}"), 2, table);
  const auto params = test::service_connect_params(Engine::postgres, kDatabase);
  return output_of("env PGPASSWORD=" + shell_quoted(params.password.value_or("")) + " psql -X -At -h " +
                   shell_quoted(params.host) + " -p " + std::to_string(params.port) + " -U " +
                   shell_quoted(params.user_name) + " -d " + kDatabase + " -c " + shell_quoted(select));
}

// Every format the table export writes, and how the import reads it back.
struct FileFormat {
  const char* name;
  ExportFormat format;
  ImportFormat read;
  const char* delimiter;
};
constexpr FileFormat kFormats[] = {{"csv", ExportFormat::csv, ImportFormat::csv, ","},
                                   {"tsv", ExportFormat::tsv, ImportFormat::csv, "\t"},
                                   {"json", ExportFormat::json, ImportFormat::json, ","},
                                   {"ndjson", ExportFormat::ndjson, ImportFormat::ndjson, ","},
                                   {"parquet", ExportFormat::parquet, ImportFormat::parquet, ","},
                                   {"xlsx", ExportFormat::xlsx, ImportFormat::xlsx, ","}};
constexpr std::initializer_list<const char*> kWalletColumns = {"id", "m", "ms", "n", "p", "ps", "d"};

class MoneyRoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    admin = connect("postgres");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)"));
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + kDatabase));
    ASSERT_TRUE(admin->execute("ALTER DATABASE " + kDatabase + " SET lc_monetary = '" + GetParam() + "'"));
    driver = connect(kDatabase);
    ASSERT_TRUE(driver);
    for (std::string_view domain : kDomains) ASSERT_TRUE(driver->execute(domain));
    ASSERT_TRUE(driver->execute("CREATE TABLE wallet (" + std::string(kTable) + ")"));
    ASSERT_TRUE(driver->execute(kRows));
  }

  void TearDown() override {
    driver.reset();
    if (admin) (void)admin->execute("DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)");
  }

  std::unique_ptr<SqlDriver> connect(const std::string& database) {
    auto made = connect_postgres(test::service_connect_params(Engine::postgres, database));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  // `file` loaded into a new table of `columns`, mapped by `names` in order: `rows` inserted.
  void import_into(const std::filesystem::path& file, ReadOptions read, const std::string& table,
                   std::string_view columns, std::initializer_list<const char*> names, std::uint64_t rows) {
    ASSERT_TRUE(driver->execute("CREATE TABLE " + table + " (" + std::string(columns) + ")"));
    ImportRequest request;
    request.read = std::move(read);
    request.table = TableInfo{std::nullopt, table, TableKind::table};
    for (const char* name : names) request.mapping.push_back({request.mapping.size(), std::string(name)});
    auto tracker = detached_job_context();
    auto imported = run_import_job(runtime, std::nullopt, *driver, file, request, *tracker, false, false, false);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->load.inserted, rows);
  }

  // The table exported as `format` to a file of its own.
  std::filesystem::path export_table(const std::string& table, const FileFormat& format) {
    const auto file = folder.path() / (table + "." + format.name);
    ExportSettings settings;
    settings.writer.format = format.format;
    auto written = run_table_export(runtime, *driver, TableInfo{std::nullopt, table, TableKind::table},
                                    Sort{"id", false}, {}, file, settings);
    EXPECT_TRUE(written) << written.error().message;
    return file;
  }

  static ReadOptions read_options(const FileFormat& format) {
    ReadOptions read;
    read.format = format.read;
    read.delimiter = format.delimiter;
    return read;
  }

  atomic_file::testing_support::TestFolder folder;
  TaskRuntime runtime{2, 4};
  std::unique_ptr<SqlDriver> admin;
  std::unique_ptr<SqlDriver> driver;
};

TEST_P(MoneyRoundTrip, EveryExportImportedBackHoldsTheSameAmounts) {
  const std::string source = psql_rows("wallet");
  ASSERT_NE(source.find("-92233720368547758.08"), std::string::npos) << source;
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const auto file = export_table("wallet", format);
    const std::string back = std::string("back_") + format.name;
    ASSERT_NO_FATAL_FAILURE(import_into(file, read_options(format), back, kTable, kWalletColumns, 5));
    EXPECT_EQ(psql_rows(back), source);
    if (format.format == ExportFormat::xlsx) {
      // exceljs: an amount a double holds is a number cell; one past a double's digits is its exact text.
      const Json book = readback::exceljs_book(file);
      ASSERT_TRUE(book.is_object()) << "exceljs could not read the workbook";
      const Json& rows = book["sheets"][0]["rows"];
      ASSERT_EQ(rows.size(), 6u) << rows.dump();
      EXPECT_EQ(rows[1][1], Json::parse(R"(["number", 1234.56])"));
      EXPECT_EQ(rows[2][1], Json::parse(R"(["number", 0.5])"));
      EXPECT_EQ(rows[3][1], Json::parse(R"(["string", "-92233720368547758.08"])"));
      EXPECT_EQ(rows[4][1], Json::parse(R"(["string", "92233720368547758.07"])"));
    }
    if (format.format == ExportFormat::csv || format.format == ExportFormat::json) {
      const Json read_back = Json::parse(output_of("node " + shell_quoted(PELMAR_READBACK_DIR "/read_rows.mjs") + " " +
                                                   shell_quoted(file.string()) + " " + format.name + " ,"));
      const Json& rows = read_back["rows"];
      ASSERT_EQ(rows.size(), 5u) << read_back.dump();
      EXPECT_EQ(rows[0][1], "1234.56");
      EXPECT_EQ(rows[1][1], "0.50");
      EXPECT_EQ(rows[2][1], "-92233720368547758.08");
      EXPECT_EQ(rows[3][1], "92233720368547758.07");
    }
  }
}

// Numeric texts loaded into money columns, as a copy from a numeric or DECIMAL column feeds them: the amounts.
TEST_P(MoneyRoundTrip, NumericTextsLoadIntoMoneyAsTheirAmounts) {
  const auto file = folder.path() / "numbers.csv";
  {
    std::ofstream out(file, std::ios::binary);
    out << "id,m,ms,n,p,ps,d\n1,1234.56,\"{1234.56,NULL}\",1234.56,1234.56,\"{1234.56,NULL}\",1234.56\n"
           "2,0.5,{0.5},0.50,0.5,{0.5},1.01\n"
           "3,-92233720368547758.08,{-92233720368547758.08},-1,92233720368547758.07,{92233720368547758.07},"
           "92233720368547758.07\n4,92233720368547758.07,{},92233720368547758.07,0.01,{},1000000.5\n5,,,,,,\n";
  }
  ReadOptions read;
  read.format = ImportFormat::csv;
  ASSERT_NO_FATAL_FAILURE(import_into(file, read, "numbers", kTable, kWalletColumns, 5));
  EXPECT_EQ(psql_rows("numbers"), psql_rows("wallet"));
}

// Arrays whose JSON form would change them, ranges and dates past the ISO years, timetz offsets with seconds:
// each file the table export writes loads back into the same table to the same values.
constexpr std::string_view kArrayTable =
    "id integer PRIMARY KEY, b bytea[], f float8[], lb integer[], mo mood[], po positive[], x xml[], c citext[], "
    "j jsonb[], d date[], r daterange, tz timetz";
constexpr std::string_view kArrayTypes[] = {"CREATE EXTENSION IF NOT EXISTS citext",
                                            "CREATE TYPE mood AS ENUM ('ok', 'so sad')",
                                            "CREATE DOMAIN positive AS integer CHECK (VALUE > 0)"};
constexpr std::string_view kArrayRows =
    "INSERT INTO arrays VALUES (1, '{\"\\\\x0102\",NULL}', '{NaN,Infinity,-Infinity,1.5}', '[0:1]={1,2}', "
    "'{ok,\"so sad\"}', '{5}', ARRAY['<a x=\"1\"/>'::xml], '{Ab,\"NULL\"}', ARRAY['{\"a\": 1}'::jsonb, '\"s\"'], "
    "'{0044-03-15 BC,10000-01-01}', '[0044-03-15 BC,10000-01-01)', '12:00:00+02:30:15'), "
    "(2, '{}', NULL, '[-2:-2][1:2]={{3,4}}', NULL, NULL, NULL, NULL, NULL, NULL, 'empty', '00:00:00-00:00:05')";
constexpr std::string_view kArrayTexts =
    "SELECT id, b::text, f::text, lb::text, mo::text, po::text, x::text, c::text, "
    "j::text, d::text, r::text, tz::text FROM {} ORDER BY id";

TEST_P(MoneyRoundTrip, ArraysRangesAndZonesLoadBackAsTheyWere) {
  for (std::string_view type : kArrayTypes) ASSERT_TRUE(driver->execute(type));
  ASSERT_TRUE(driver->execute("CREATE TABLE arrays (" + std::string(kArrayTable) + ")"));
  ASSERT_TRUE(driver->execute(kArrayRows));
  const std::string source = psql_rows("arrays", kArrayTexts);
  ASSERT_NE(source.find("[0:1]={1,2}"), std::string::npos) << source;
  for (const FileFormat& format : kFormats) {
    SCOPED_TRACE(format.name);
    const auto file = export_table("arrays", format);
    const std::string back = std::string("arrays_") + format.name;
    ASSERT_NO_FATAL_FAILURE(import_into(file, read_options(format), back, kArrayTable,
                                        {"id", "b", "f", "lb", "mo", "po", "x", "c", "j", "d", "r", "tz"}, 2));
    EXPECT_EQ(psql_rows(back, kArrayTexts), source);
  }
}

// Texts with a UTC offset, as SQLite keeps timestamps, into a timestamp without time zone: stored as their UTC time,
// and the load names the column; a text without one keeps its wall time and says nothing.
TEST_P(MoneyRoundTrip, OffsetsIntoAZonelessTimestampGoAsUtcAndAreSaid) {
  const auto file = folder.path() / "stamps.csv";
  std::ofstream(file, std::ios::binary) << "id,at,zoned\n1,2024-03-01 12:00:00+02:00,2024-03-01 12:00:00+02:00\n"
                                           "2,2024-03-01T23:30:00.25-01:30,2024-03-01T23:30:00.25-01:30\n";
  ASSERT_TRUE(driver->execute("CREATE TABLE stamps (id integer PRIMARY KEY, at timestamp(3), zoned timestamptz)"));
  ImportRequest request;
  request.read.format = ImportFormat::csv;
  request.table = TableInfo{std::nullopt, "stamps", TableKind::table};
  for (const char* name : {"id", "at", "zoned"}) request.mapping.push_back({request.mapping.size(), std::string(name)});
  auto tracker = detached_job_context();
  auto imported = run_import_job(runtime, std::nullopt, *driver, file, request, *tracker, false, false, false);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->load.warnings,
            std::vector<std::string>{"column at: timestamp without time zone holds no UTC offset; texts that had one "
                                     "were stored as their UTC time"});
  EXPECT_EQ(psql_rows("stamps", "SELECT id, at, zoned AT TIME ZONE 'UTC' FROM {} ORDER BY id"),
            "1|2024-03-01 10:00:00|2024-03-01 10:00:00\n2|2024-03-02 01:00:00.25|2024-03-02 01:00:00.25\n");
}

INSTANTIATE_TEST_SUITE_P(Locales, MoneyRoundTrip, ::testing::Values("de_DE.utf8", "fr_FR.utf8", "en_IN.utf8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

}  // namespace pg_money_round_trip_test
}  // namespace pelmar::commands_test
