// A CSV file and a Parquet file DuckDB wrote, loaded by the import into each
// real engine and exported again by the table export: DuckDB reads the same
// rows from both files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "atomic_file/test_folder.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_context.hpp"
#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace import_round_trip_test {

using Json = nlohmann::json;
using readback::output_of;
using readback::shell_quoted;

// The process id keeps two runs on one machine from dropping each other's database. The name holds
// just letters, digits and underscores, so it can stand unquoted in the SQL below.
const std::string kDatabase = "pelmar_round_trip_" + std::to_string(::getpid());

// Values every engine writes back as they were read: decimals with two
// digits, dates, texts with the characters CSV quotes.
constexpr std::string_view kSource =
    "id,name,amount,day,note\n"
    "1,plain,12.25,2024-02-29,first\n"
    "2,\"comma, and \"\"quotes\"\"\",-0.75,1999-12-31,\n"
    "3,\"two\nlines\",3.14,2000-01-01,\" lead and trail \"\n"
    "4,Ünal ☃ tab\there,0.01,1970-01-01,back\\slash \\N\n";

// The column names and rows, every value as text.
Json duckdb_rows(const std::filesystem::path& file, const std::string& format = "csv") {
  // The script's standard output is the JSON. The schema is dropped because a CSV and a Parquet
  // file can carry different column types for the same rows.
  Json read = Json::parse(output_of("node " + shell_quoted(PELMAR_READBACK_DIR "/read_rows.mjs") + " " +
                                    shell_quoted(file.string()) + " " + format + " ,"));
  read.erase("schema");
  return read;
}

// The tests run once per engine against a new database: a file in the test's folder for SQLite, a
// database on the configured server for the other two. import_into and export_to wrap the real job
// functions and expect four rows, so a source passed through them must hold exactly four.
class ImportRoundTrip : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::sqlite) {
      ConnectParams params;
      params.engine = Engine::sqlite;
      params.database = (folder.path() / "round.db").string();
      // A zero-length file is a valid empty SQLite database, so the connector finds an existing
      // file at the path.
      std::ofstream(params.database).close();
      auto made = connect_sqlite(params);
      ASSERT_TRUE(made) << made.error().message;
      driver = std::move(*made);
      return;
    }
    const bool pg = GetParam() == Engine::postgres;
    PELMAR_REQUIRE_SERVICE(pg ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT");
    // Postgres needs some database to connect to, so the admin session uses the stock postgres
    // one; MySQL accepts a session with none chosen.
    admin = connect(pg ? "postgres" : "");
    ASSERT_TRUE(admin);
    // A run that crashed may have left a database under a process id that is now reused. FORCE
    // ends sessions still open on it, which would otherwise make Postgres refuse the drop.
    ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + kDatabase + (pg ? " WITH (FORCE)" : "")));
    // utf8mb4 lets the snowman and the umlaut in the source fit whatever the server's default
    // character set is.
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + kDatabase + (pg ? "" : " CHARACTER SET utf8mb4")));
    driver = connect(kDatabase);
    ASSERT_TRUE(driver);
  }

  void TearDown() override {
    // The test's own session closes before its database is dropped. admin is null for SQLite, and
    // also when SetUp stopped before connecting, since TearDown runs then too. The drop's result
    // is ignored, so a failed cleanup doesn't fail the test.
    driver.reset();
    if (admin) {
      (void)admin->execute("DROP DATABASE IF EXISTS " + kDatabase +
                           (GetParam() == Engine::postgres ? " WITH (FORCE)" : ""));
    }
  }

  // Reports a failed connection and returns null, leaving it to SetUp's assertions to stop the
  // test.
  std::unique_ptr<SqlDriver> connect(const std::string& database) {
    auto params = test::service_connect_params(GetParam(), database);
    auto made = GetParam() == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  // The source's five columns in the engine's types.
  NewTable round_table(const std::string& name) const {
    // The columns must stay in the source's order, because import_into matches them by position.
    const bool mysql = GetParam() == Engine::mysql;
    const std::string text = mysql ? "varchar(100)" : "text";
    return NewTable{name,
                    {ColumnDef{.name = "id", .data_type = mysql ? "int" : "integer", .is_pk = true},
                     ColumnDef{.name = "name", .data_type = text, .nullable = true},
                     ColumnDef{.name = "amount", .data_type = "numeric(10,2)", .nullable = true},
                     ColumnDef{.name = "day", .data_type = "date", .nullable = true},
                     ColumnDef{.name = "note", .data_type = text, .nullable = true}}};
  }

  // Into the new table, each of its columns fed by the file's column at the same position.
  void import_into(const std::filesystem::path& file, ImportFormat format, const NewTable& table) {
    ImportRequest request;
    request.read.format = format;
    request.create = table;
    // Gives {0, "id"}, {1, "name"} and so on. A table listing its columns in another order would
    // get values under the wrong names.
    for (std::size_t at = 0; at < table.columns.size(); ++at) request.mapping.push_back({at, table.columns[at].name});
    // No JobRegistry takes part in these tests, so the job gets a context made without one.
    auto tracker = detached_job_context();
    auto imported = run_import_job(runtime, std::nullopt, *driver, file, request, *tracker, false, false, false);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->load.inserted, 4u);
  }

  void export_to(const std::string& name, const std::filesystem::path& file, ExportFormat format) {
    ExportSettings settings;
    settings.writer.format = format;
    // Sorting by id fixes the row order: a table has none of its own, and the rows are later
    // compared in sequence.
    auto written = run_table_export(runtime, *driver, TableInfo{std::nullopt, name, TableKind::table},
                                    Sort{"id", false}, {}, file, settings);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 4u);
  }

  atomic_file::testing_support::TestFolder folder;
  TaskRuntime runtime{2, 4};
  std::unique_ptr<SqlDriver> admin;
  std::unique_ptr<SqlDriver> driver;
};

TEST_P(ImportRoundTrip, CsvThroughTheEngineAndBackReadsTheSame) {
  const bool mysql = GetParam() == Engine::mysql;
  const auto source = folder.path() / "source.csv";
  std::ofstream(source, std::ios::binary) << kSource;

  ImportRequest request;
  request.read.format = ImportFormat::csv;
  const std::string text = mysql ? "varchar(100)" : "text";
  request.create = NewTable{"round",
                            {ColumnDef{.name = "id", .data_type = mysql ? "int" : "integer", .is_pk = true},
                             ColumnDef{.name = "name", .data_type = text, .nullable = true},
                             ColumnDef{.name = "amount", .data_type = "numeric(10,2)", .nullable = true},
                             ColumnDef{.name = "day", .data_type = "date", .nullable = true},
                             ColumnDef{.name = "note", .data_type = text, .nullable = true}}};
  // The same pairing as in import_into, but here the job's result stays at hand, so that its
  // created flag can be checked.
  for (std::size_t at = 0; at < 5; ++at) request.mapping.push_back({at, request.create->columns[at].name});
  auto tracker = detached_job_context();
  auto imported = run_import_job(runtime, std::nullopt, *driver, source, request, *tracker, false, false, false);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->load.inserted, 4u);
  EXPECT_TRUE(imported->created);

  const auto exported = folder.path() / "exported.csv";
  auto written = run_table_export(runtime, *driver, TableInfo{std::nullopt, "round", TableKind::table},
                                  Sort{"id", false}, {}, exported, ExportSettings{});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 4u);
  const Json read_back = duckdb_rows(exported);
  // DuckDB reads both files through the same script and arguments, so a difference points to the
  // import or the export. The row count below rules out a match between two empty results.
  EXPECT_EQ(read_back, duckdb_rows(source));
  EXPECT_EQ(read_back["rows"].size(), 4u);
}

// The table exported to Parquet, that file imported into a new table, and
// that table exported as CSV: DuckDB reads the source's rows again.
TEST_P(ImportRoundTrip, ParquetOutAndInAgainKeepsTheRows) {
  const auto source = folder.path() / "source.csv";
  std::ofstream(source, std::ios::binary) << kSource;
  import_into(source, ImportFormat::csv, round_table("round"));
  const auto parquet = folder.path() / "round.parquet";
  export_to("round", parquet, ExportFormat::parquet);
  // Goes into a second table, so the rows of the final CSV must have come through the Parquet
  // file.
  import_into(parquet, ImportFormat::parquet, round_table("round_again"));
  const auto again = folder.path() / "again.csv";
  export_to("round_again", again, ExportFormat::csv);
  EXPECT_EQ(duckdb_rows(again), duckdb_rows(source));
}

// A Parquet file DuckDB wrote with its own types (a decimal, a date, a
// bigint past 2^53) imported, and the table exported as CSV and as Parquet:
// DuckDB reads the same rows from each as from its own file.
TEST_P(ImportRoundTrip, DuckDbParquetThroughTheEngineAndBackReadsTheSame) {
  const auto source = folder.path() / "source.csv";
  std::ofstream(source, std::ios::binary) << kSource;
  const auto parquet = folder.path() / "duckdb.parquet";
  // all_varchar makes DuckDB read text and leaves the types to the casts; allow_quoted_nulls =
  // false keeps a quoted empty field a string instead of NULL. big runs from 9007199254740994 for
  // id 1 to 9007199254740997 for id 4. Just above 2^53 a double holds even integers alone, so a
  // step that went through one would change the values of ids 2 and 4.
  const std::string query =
      "SELECT id::INTEGER AS id, name, amount::DECIMAL(10,2) AS amount, day::DATE AS day, note, "
      "9007199254740993 + id::BIGINT AS big FROM read_csv('" +
      source.string() +
      "', all_varchar = true, header = true, delim = ',', quote = '\"', escape = '\"', allow_quoted_nulls = false)";
  output_of("node " + shell_quoted(PELMAR_IMPORT_FILES_DIR "/write_parquet.mjs") + " " +
            shell_quoted(parquet.string()) + " " + shell_quoted(query));
  const Json written = duckdb_rows(parquet, "parquet");
  ASSERT_EQ(written["rows"].size(), 4u) << written.dump();
  // Column 5, counted from 0, is big. It is checked before the import, so that a wrongly written
  // source file shows up here and not as a fault of the engine.
  EXPECT_EQ(written["rows"][0][5], "9007199254740994");

  NewTable table = round_table("from_duckdb");
  // Appended last because big is the last column of the SELECT and the mapping goes by position.
  table.columns.push_back(ColumnDef{.name = "big", .data_type = "bigint", .nullable = true});
  import_into(parquet, ImportFormat::parquet, table);
  const struct {
    ExportFormat format;
    const char* name;
  } exports[] = {{ExportFormat::csv, "csv"}, {ExportFormat::parquet, "parquet"}};
  for (const auto& out : exports) {
    SCOPED_TRACE(out.name);
    const auto exported = folder.path() / (std::string("exported.") + out.name);
    export_to("from_duckdb", exported, out.format);
    // The expected rows come from DuckDB's own typed file, so the CSV has to give the same texts
    // for the decimals, the dates and big as the Parquet columns do.
    EXPECT_EQ(duckdb_rows(exported, out.name), written);
  }
}

// Dates, timestamps (milli-, micro- and nanoseconds, UTC or not) and decimals (stored in 32 and 64 bits and in
// fixed bytes past 64 bits) that DuckDB wrote, imported into text columns: each engine holds the texts the
// reader has always given for them.
TEST_P(ImportRoundTrip, DuckDbTimesAndDecimalsArriveAsTheirTexts) {
  const auto parquet = folder.path() / "times.parquet";
  // Row 2 tries values around the epoch: 1969-12-31 23:59:59.999999 is -1 microsecond, which must
  // round down into the day before and not toward zero. Its wide value without the point is
  // 98765432109876543210, more than 2^63 (about 9.22 * 10^18), so a signed 64-bit integer can't
  // hold it. Row 3 is NULL in everything but its id.
  const std::string query =
      "SELECT id, day::DATE AS day, ts::TIMESTAMP AS ts, ts_ms::TIMESTAMP_MS AS ts_ms, ts_ns::TIMESTAMP_NS AS ts_ns, "
      "tz::TIMESTAMPTZ AS tz, tiny::DECIMAL(4,1) AS tiny, small::DECIMAL(10,2) AS small, "
      "wide::DECIMAL(22,3) AS wide FROM (VALUES "
      "(1, '2024-02-29', '2024-01-02 03:04:05.5', '2024-01-02 03:04:05.123', '2024-01-02 03:04:05.123456789', "
      "'2024-01-02 03:04:05+00', '12.5', '12.25', '123456789012.345'), "
      "(2, '1969-12-31', '1969-12-31 23:59:59.999999', '1900-01-01 00:00:00', '1970-01-01 00:00:00.000000001', "
      "'1999-12-31 23:00:00.25+00', '-0.5', '-0.75', '-98765432109876543.210'), "
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(4, '0001-01-01', '2000-01-01 00:00:00', '2262-04-11 00:00:00', '2000-02-29 12:00:00', "
      "'1970-01-01 00:00:00+00', '0.1', '0', '0.001')) AS t(id, day, ts, ts_ms, ts_ns, tz, tiny, small, wide)";
  output_of("node " + shell_quoted(PELMAR_IMPORT_FILES_DIR "/write_parquet.mjs") + " " +
            shell_quoted(parquet.string()) + " " + shell_quoted(query));

  const std::string text = GetParam() == Engine::mysql ? "varchar(100)" : "text";
  NewTable table{"times", {ColumnDef{.name = "id", .data_type = "integer", .is_pk = true}}};
  // The names follow the SELECT list, as the mapping is by position. Text columns keep the engine
  // from parsing and reformatting the values, so the export shows what the reader produced.
  for (const char* name : {"day", "ts", "ts_ms", "ts_ns", "tz", "tiny", "small", "wide"}) {
    table.columns.push_back(ColumnDef{.name = name, .data_type = text, .nullable = true});
  }
  import_into(parquet, ImportFormat::parquet, table);
  const auto exported = folder.path() / "times.csv";
  export_to("times", exported, ExportFormat::csv);
  // Timestamps show just the fraction digits they need, 05.5 and not 05.500000, while decimals
  // keep their column's scale: the 0 cast to DECIMAL(10,2) comes back as 0.00.
  const Json expected = Json::parse(R"([
    ["1", "2024-02-29", "2024-01-02 03:04:05.5", "2024-01-02 03:04:05.123", "2024-01-02 03:04:05.123456789",
     "2024-01-02 03:04:05+00", "12.5", "12.25", "123456789012.345"],
    ["2", "1969-12-31", "1969-12-31 23:59:59.999999", "1900-01-01 00:00:00", "1970-01-01 00:00:00.000000001",
     "1999-12-31 23:00:00.25+00", "-0.5", "-0.75", "-98765432109876543.210"],
    ["3", null, null, null, null, null, null, null, null],
    ["4", "0001-01-01", "2000-01-01 00:00:00", "2262-04-11 00:00:00", "2000-02-29 12:00:00",
     "1970-01-01 00:00:00+00", "0.1", "0.00", "0.001"]])");
  EXPECT_EQ(duckdb_rows(exported)["rows"], expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportRoundTrip, ::testing::Values(Engine::postgres, Engine::mysql, Engine::sqlite),
                         [](const auto& info) {
                           // Becomes the last part of the test's name, where googletest takes
                           // letters, digits and underscores. Runs with Engine::mysql are listed
                           // as MariaDb.
                           return info.param == Engine::postgres ? "Postgres"
                                  : info.param == Engine::mysql  ? "MariaDb"
                                                                 : "Sqlite";
                         });

}  // namespace import_round_trip_test
}  // namespace pelmar::commands_test
