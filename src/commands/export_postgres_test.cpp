// Exports from the PostgreSQL test server read back by an independent reader
// (DuckDB or exceljs, tests/readback) and compared with what psql prints for the same
// statement; SQL scripts replayed by psql and sqlite3 into empty tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include <unistd.h>

#include "atomic_file/test_folder.hpp"
#include "commands/test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace export_postgres_test {

using atomic_file::testing_support::read_bytes;
using Json = nlohmann::json;
using readback::exceljs_book;
using readback::output_of;
using readback::shell_quoted;

// One database per test process: ctest runs each case as a process of its own, side by side.
const std::string kDatabase = "pelmar_export_test_" + std::to_string(::getpid());

// Builds the start of a psql command line, ending in a space so that callers can append their own
// options. -X ignores the user's psqlrc, which could change the output, and ON_ERROR_STOP makes a
// script stop at its first failing statement instead of running on.
std::string psql_prefix(std::string_view database) {
  const auto env = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(value ? value : fallback);
  };
  return "env PGPASSWORD=" + shell_quoted(env("PELMAR_PG_PASSWORD", "")) + " psql -X -q -v ON_ERROR_STOP=1 -h " +
         env("PELMAR_PG_HOST", "127.0.0.1") + " -p " + env("PELMAR_PG_PORT", "5432") + " -U " +
         env("PELMAR_PG_USER", "postgres") + " -d " + std::string(database) + " ";
}

// Has the node script read a file and print it as JSON with "columns" and "rows". The delimiter
// goes through as the character itself, so a tab is passed as a real tab inside quotes.
Json duckdb_rows(const std::filesystem::path& file, std::string_view format, std::string_view delimiter = ",",
                 bool header = true) {
  const std::string command = "node " + shell_quoted(PELMAR_READBACK_DIR "/read_rows.mjs") + " " +
                              shell_quoted(file.string()) + " " + std::string(format) + " " + shell_quoted(delimiter) +
                              (header ? " header" : " noheader");
  // Output that isn't JSON gives a discarded value instead of an exception, so the fault shows up
  // in the caller's checks.
  return Json::parse(output_of(command), nullptr, false);
}

// Reports a failed connection as a non-fatal failure and returns null, because the fatal ASSERT
// macros need a function that returns void. Callers test the pointer before they use it.
std::unique_ptr<SqlDriver> must_connect(std::string database) {
  auto driver = connect_postgres(test::service_connect_params(Engine::postgres, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

// Rows chosen for what a writer can get wrong: NULL beside an empty text, quotes, commas, line
// breaks, backslashes, outer spaces, and texts that look like formulas. The table many has 1,201
// rows, enough for two full batches of 500 and a rest. SetUpTestSuite cuts this text at each
// semicolon followed by a line end, so a statement must not contain that pair; the \n in row 3 is
// two characters here and becomes a line break on the server.
constexpr std::string_view kSeed = R"(
  CREATE TABLE things (id integer PRIMARY KEY, name text NOT NULL, amount numeric(14,2), note text, flag boolean,
                       doc jsonb);
  INSERT INTO things VALUES
    (1, 'plain', 1.50, NULL, true, '{"a": 1}'),
    (2, 'quote " and , comma', -2.25, '', false, '[1, 2]'),
    (3, E'two\nlines\r\nand a\ttab', 0, 'ü ☃', NULL, NULL),
    (4, '=1+1', 1234567890.12, ' lead', true, '["s"]'),
    (5, E'back\\slash''s', 3, 'trail ', false, '{}'),
    (6, '-5', NULL, '@x', NULL, '{"k": "it''s"}');
  CREATE TABLE things_copy (LIKE things);
  CREATE TABLE many AS SELECT g AS id, 'row ' || g AS label FROM generate_series(1, 1201) g;
  CREATE TABLE many_copy (LIKE many);
)";

// Creates and fills one database for the suite, then gives each test its own folder, grants and
// job registry, and a connection called "pg". The tests go through the export_query command, not
// through the writers directly.
class ExportsOnPostgres : public CommandsFixture {
 protected:
  static void SetUpTestSuite() {
    // Leaves without a failure when no server is configured; SetUp then deals with the missing
    // service for each test.
    if (!test::service_env("PELMAR_PG_PORT")) return;
    // Connects to the postgres database because the test database doesn't exist yet, and a session
    // can't drop the database it is in.
    auto admin = must_connect("postgres");
    ASSERT_TRUE(admin);
    // A database left by an earlier process with the same number would make CREATE fail. FORCE
    // ends sessions that still hold it, which would otherwise block the drop.
    ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)"));
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + kDatabase));
    auto seeded = must_connect(kDatabase);
    ASSERT_TRUE(seeded);
    std::string_view rest = kSeed;
    // Sends one statement at a time: the text before the pair is run, then the statement and both
    // characters of the pair are dropped from the front.
    for (std::size_t end = rest.find(";\n"); end != std::string_view::npos; end = rest.find(";\n")) {
      auto done = seeded->execute(rest.substr(0, end));
      ASSERT_TRUE(done) << done.error().message;
      rest.remove_prefix(end + 2);
    }
  }

  static void TearDownTestSuite() {
    if (!test::service_env("PELMAR_PG_PORT")) return;
    // The outcome of the drop is ignored, so a failed clean-up statement doesn't fail the suite.
    if (auto admin = must_connect("postgres"))
      (void)admin->execute("DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)");
  }

  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    // Registers the same objects the fixture holds, so a path a test adds to the grants is seen by
    // the command when it asks for its state.
    app.states().manage(grants);
    app.states().manage(jobs);
    auto pg = profile("pg", "Test database", Engine::postgres);
    pg.database = kDatabase;
    save_profiles({pg});
    auto driver = must_connect(kDatabase);
    ASSERT_TRUE(driver);
    // The id must be that of the saved profile: export_query looks up both the profile and the
    // open connection by it.
    connect_driver("pg", std::move(driver));
  }

  // Exports under the given name and returns the path. The path is remembered first, as a pick in
  // the Save dialog would be, because the command checks the grant before it writes. The id and
  // path in the arguments are overwritten, and a refused export is a non-fatal failure that shows
  // the reply.
  std::filesystem::path exported(std::string_view name, Json args) {
    const std::filesystem::path path = out.path() / name;
    grants->remember(path);
    args["id"] = "pg";
    args["path"] = path.string();
    const Reply reply = call("export_query", args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << name << ": " << reply.json;
    return path;
  }

  // psql's \copy of the statement as CSV (which tells an empty text from
  // NULL), read by the same reader. The engine writes a numeric zero as "0"
  // whatever its scale; `zero_column` names a column to read that way.
  Json psql_rows(std::string_view sql, std::optional<std::size_t> zero_column = std::nullopt) {
    const std::filesystem::path path = out.path() / "psql.csv";
    // Several calls in one test share this file name. Without the removal, a copy that failed
    // could leave the rows of the previous call to be compared.
    std::filesystem::remove(path);
    // Quoted twice: the path for \copy, then the whole command for the shell. psql ends a \copy at
    // the end of its line, so the statement has to stay on one line.
    output_of(psql_prefix(kDatabase) + "-c " +
              shell_quoted("\\copy (" + std::string(sql) + ") TO '" + path.string() + "' CSV HEADER"));
    Json rows = duckdb_rows(path, "csv");
    if (zero_column) {
      // The seed's amount 0 has scale 2, so psql prints "0.00" and it becomes "0". Other values,
      // such as "1.50", stay as they are.
      for (Json& row : rows["rows"])
        if (row[*zero_column] == "0.00") row[*zero_column] = "0";
    }
    return rows;
  }

  atomic_file::testing_support::TestFolder out;
  // Shared with the app's states, so these are the grants the command checks.
  std::shared_ptr<SaveGrants> grants = std::make_shared<SaveGrants>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
};

TEST_F(ExportsOnPostgres, CsvAndTsvUnderEachOptionReadBackAsPsqlRows) {
  const std::string sql = "SELECT id, name, amount, note FROM things ORDER BY id";
  // Column 2 is amount, counted from 0.
  const Json expected = psql_rows(sql, 2);
  // Stops here if the reference itself is incomplete; otherwise two empty results could agree and
  // prove nothing.
  ASSERT_EQ(expected["rows"].size(), 6U);
  struct Case {
    const char* file;
    Json csv;
    const char* format;
    const char* delimiter;
  };
  // Each case pairs the options of the export with the delimiter the reader must use. The word
  // "tab" and the tsv format both have to give a real tab.
  const std::vector<Case> cases = {
      {"plain.csv", nullptr, "csv", ","},
      {"bom-crlf.csv", {{"bom", true}, {"crlf", true}}, "csv", ","},
      {"semicolon.csv", {{"delimiter", ";"}}, "csv", ";"},
      {"bar.csv", {{"delimiter", "|"}}, "csv", "|"},
      {"tab-word.csv", {{"delimiter", "tab"}}, "csv", "\t"},
      {"plain.tsv", nullptr, "tsv", "\t"},
  };
  for (const Case& test : cases) {
    const auto path = exported(test.file, {{"sql", sql}, {"format", test.format}, {"csv", test.csv}});
    // The reader is told "csv" even for the TSV file; the delimiter makes the difference.
    EXPECT_EQ(duckdb_rows(path, "csv", test.delimiter), expected) << test.file;
  }
  const std::string bytes = read_bytes(out.path() / "bom-crlf.csv");
  // The byte order mark and the line ends don't show in the rows read back, so the first bytes of
  // the file are checked as well.
  EXPECT_TRUE(bytes.starts_with("\xEF\xBB\xBFid,name,amount,note\r\n"));

  const auto headless = exported("headless.csv", {{"sql", sql}, {"format", "csv"}, {"csv", {{"header", false}}}});
  // Only the rows are compared, since a file without a header carries no column names.
  EXPECT_EQ(duckdb_rows(headless, "csv", ",", false)["rows"], expected["rows"]);

  // The guard changes only the formula-like texts of the text columns.
  Json guarded = expected;
  // Row index 3 is id 4 and index 5 is id 6. The amount -2.25 also begins with a minus sign but
  // must stay unchanged, because it is a number; the text '-5' in the name column gets the
  // apostrophe.
  guarded["rows"][3][1] = "'=1+1";
  guarded["rows"][5][1] = "'-5";
  guarded["rows"][5][3] = "'@x";
  const auto path = exported("guard.csv", {{"sql", sql}, {"format", "csv"}, {"csv", {{"formulaGuard", true}}}});
  EXPECT_EQ(duckdb_rows(path, "csv"), guarded);
}

TEST_F(ExportsOnPostgres, GzipUnpacksToThePlainExport) {
  const std::string sql = "SELECT id, name, amount, note FROM things ORDER BY id";
  for (const char* format : {"csv", "json", "ndjson", "sql"}) {
    const auto plain = exported(std::string("plain.") + format, {{"sql", sql}, {"format", format}});
    const auto packed = exported(std::string("packed.") + format + ".gz",
                                 {{"sql", sql}, {"format", format}, {"extra", {{"gzip", true}}}});
    // Compares bytes, so two exports of the same statement must come out identical: a time or a
    // job id written into a file would break this test.
    EXPECT_EQ(output_of("gzip -dc " + shell_quoted(packed.string())), read_bytes(plain)) << format;
  }
  // Here the reader opens the packed file itself, without unpacking it first.
  EXPECT_EQ(duckdb_rows(out.path() / "packed.csv.gz", "csv"), psql_rows(sql, 2));
}

TEST_F(ExportsOnPostgres, JsonAndNdjsonReadBackAsPsqlRows) {
  // psql prints a boolean as t or f, so the reference spells out true and false to match the JSON
  // values as the reader gives them. The id is selected twice on purpose.
  const std::string sql =
      "SELECT id, name, amount, note, CASE WHEN flag THEN 'true' WHEN NOT flag THEN 'false' END AS flag, id "
      "FROM things ORDER BY id";
  Json expected = psql_rows(sql, 2);
  // JSON keys must differ within a row, so the second id is expected as id_2. psql's header
  // repeats the plain name, hence the replacement.
  expected["columns"] = {"id", "name", "amount", "note", "flag", "id_2"};
  // The export selects the real boolean column, not the text of the reference statement.
  const std::string exported_sql = "SELECT id, name, amount, note, flag, id FROM things ORDER BY id";
  for (const char* format : {"json", "ndjson"}) {
    const auto path = exported(std::string("rows.") + format, {{"sql", exported_sql}, {"format", format}});
    EXPECT_EQ(duckdb_rows(path, format), expected) << format;
  }
}

TEST_F(ExportsOnPostgres, SqlScriptsReplayIntoEmptyTables) {
  // SELECT * takes in the boolean and jsonb columns too; the copy has the same column types, so
  // each literal must be accepted by its own type.
  const auto things = exported(
      "things.sql",
      {{"sql", "SELECT * FROM things ORDER BY id"}, {"format", "sql"}, {"extra", {{"sqlTable", "things_copy"}}}});
  const auto many =
      exported("many.sql",
               {{"sql", "SELECT * FROM many ORDER BY id"}, {"format", "sql"}, {"extra", {{"sqlTable", "many_copy"}}}});
  const std::string script = read_bytes(many);
  // 500, 500 and 201 rows, after the settings the script states.
  EXPECT_TRUE(script.starts_with("SET client_encoding = 'UTF8';\n")) << script.substr(0, 200);
  // Starts at the first blank line, which ends the settings, so their semicolons aren't counted.
  // The labels contain none, so each semicolon left ends one INSERT: three statements for 1,201
  // rows.
  const std::string_view rows = std::string_view(script).substr(script.find("\n\n"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), ';'), 3);
  // psql runs -c and the -f files in the order given, so both tables are emptied before the
  // scripts fill them.
  output_of(psql_prefix(kDatabase) + "-c 'TRUNCATE things_copy, many_copy' -f " + shell_quoted(things.string()) +
            " -f " + shell_quoted(many.string()));
  // Both sides come from psql here, so zeros are printed alike and need no zero column.
  EXPECT_EQ(psql_rows("SELECT * FROM things_copy ORDER BY id"), psql_rows("SELECT * FROM things ORDER BY id"));
  // 1,201 rows: compared whole, without printing them.
  EXPECT_TRUE(psql_rows("SELECT * FROM many_copy ORDER BY id") == psql_rows("SELECT * FROM many ORDER BY id"));

  // The same rows through SQLite's own shell.
  const auto lite =
      exported("things-sqlite.sql", {{"sql", "SELECT id, name, amount, note, flag FROM things ORDER BY id"},
                                     {"format", "sql"},
                                     {"extra", {{"sqlDialect", "sqlite"}, {"sqlTable", "t"}}}});
  const std::filesystem::path file = out.path() / "replay.db";
  // The shell handles its two arguments in turn: the table is created first, then the script is
  // read into it.
  output_of("sqlite3 " + shell_quoted(file.string()) +
            " 'CREATE TABLE t (id integer, name text, amount numeric, note text, flag boolean)' " +
            shell_quoted(".read " + lite.string()));
  // Brings SQLite's values into psql's form: printf restores two decimals, so 1.5 becomes 1.50,
  // and the stored 1 and 0 become t and f.
  const std::string select =
      "SELECT id, name, printf('%.2f', amount) AS amount, note, CASE flag WHEN 1 THEN 't' WHEN 0 THEN 'f' END AS flag "
      "FROM t ORDER BY id";
  const std::string replayed =
      output_of("sqlite3 -csv -header " + shell_quoted(file.string()) + " " + shell_quoted(select));
  // Saved to a file so that the same reader handles both sides and their quoting is understood
  // alike.
  const std::filesystem::path replayed_csv = out.path() / "sqlite.csv";
  std::ofstream(replayed_csv, std::ios::binary) << replayed;
  Json from_sqlite = duckdb_rows(replayed_csv, "csv");
  for (Json& row : from_sqlite["rows"])
    if (row[2] == "0.00" && row[0] == "6") row[2] = nullptr;  // printf turns NULL into 0.00
  // A carriage return is written char(13): the sqlite3 shell drops a raw one before a line feed.
  EXPECT_EQ(from_sqlite, psql_rows("SELECT id, name, amount, note, flag FROM things ORDER BY id"));
}

// The MariaDB dialect replayed by MariaDB's own client into an empty table:
// quotes, backslashes, line breaks, NULL, booleans and 500 tuples a statement.
TEST_F(ExportsOnPostgres, MariadbScriptsReplayIntoAnEmptyTable) {
  // Needs a MariaDB server besides the PostgreSQL one: the rows still come from PostgreSQL, and
  // only the dialect named in the extras changes.
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  const auto env = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(value ? value : fallback);
  };
  // -N leaves out the column names and -B separates columns by tabs. -r turns off the escaping of
  // batch output, which would double the backslashes in the JSON read below and change it.
  const std::string mariadb = "env MYSQL_PWD=" + shell_quoted(env("PELMAR_MY_PASSWORD", "")) +
                              " mariadb --skip-ssl -N -B -r -h " + env("PELMAR_MY_HOST", "127.0.0.1") + " -P " +
                              env("PELMAR_MY_PORT", "3306") + " -u " + env("PELMAR_MY_USER", "root") + " ";
  // Uses the per-process name on this server too, so tests running side by side don't meet. The
  // utf8mb4 character set lets the texts outside ASCII be stored unchanged.
  output_of(mariadb + "-e " +
            shell_quoted("DROP DATABASE IF EXISTS " + kDatabase + "; CREATE DATABASE " + kDatabase +
                         " CHARACTER SET "
                         "utf8mb4; USE " +
                         kDatabase +
                         "; CREATE TABLE things_copy (id int, name text, amount "
                         "decimal(14,2), note text, flag boolean); CREATE TABLE many_copy (id int, label text)"));
  // No ORDER BY is needed, because the comparison below sorts both sides by id.
  const auto things =
      exported("things-mariadb.sql", {{"sql", "SELECT id, name, amount, note, flag FROM things"},
                                      {"format", "sql"},
                                      {"extra", {{"sqlDialect", "mariadb"}, {"sqlTable", "things_copy"}}}});
  const auto many = exported("many-mariadb.sql", {{"sql", "SELECT * FROM many"},
                                                  {"format", "sql"},
                                                  {"extra", {{"sqlDialect", "mariadb"}, {"sqlTable", "many_copy"}}}});
  const std::string script = read_bytes(many);
  // 500, 500 and 201 rows, after the settings the script states.
  EXPECT_TRUE(script.starts_with("SET NAMES utf8mb4")) << script.substr(0, 200);
  // Counted as in the PostgreSQL test: from the first blank line on, three semicolons are three
  // INSERT statements.
  const std::string_view rows = std::string_view(script).substr(script.find("\n\n"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), ';'), 3);
  // Fed through standard input, so the client's own script reader splits the statements and has to
  // cope with the quotes and line breaks inside them.
  output_of(mariadb + kDatabase + " < " + shell_quoted(things.string()));
  output_of(mariadb + kDatabase + " < " + shell_quoted(many.string()));

  // The whole table comes back as one JSON array, which keeps NULL apart from an empty text and
  // protects line breaks that tab-separated output would mix up. Amounts are compared as text, so
  // 1.50 must keep both decimals.
  const Json replayed = Json::parse(
      output_of(mariadb + kDatabase + " -e " +
                shell_quoted("SELECT JSON_ARRAYAGG(JSON_ARRAY(id, name, CAST(amount AS CHAR), note, flag) ORDER BY id) "
                             "FROM things_copy")),
      nullptr, false);
  // The same array built by PostgreSQL. The boolean is cast to int because MariaDB stores it as 1
  // or 0.
  Json source = Json::parse(
      output_of(psql_prefix(kDatabase) + "-At -c " +
                shell_quoted("SELECT json_agg(json_build_array(id, name, amount::text, note, flag::int) ORDER BY id) "
                             "FROM things")),
      nullptr, false);
  // A carriage return is written \r: the mariadb client drops a raw one before a line feed as it reads a script.
  EXPECT_EQ(replayed, source);
  // Ends in the table name so that "_copy" can be appended for MariaDB. The labels are ASCII, so
  // length gives the same sum whether a server counts bytes or characters. The ids must add up to
  // 721,801, that is 1201 × 1202 / 2.
  const std::string summary = "SELECT count(*), sum(id), sum(length(label)) FROM many";
  // -F passes a real tab, the separator the mariadb client uses in batch mode.
  EXPECT_EQ(output_of(mariadb + kDatabase + " -e " + shell_quoted(summary + "_copy")),
            output_of(psql_prefix(kDatabase) + "-At -F '\t' -c " + shell_quoted(summary)));
  // TearDownTestSuite drops just the PostgreSQL database, so this one has to go here.
  output_of(mariadb + "-e " + shell_quoted("DROP DATABASE IF EXISTS " + kDatabase));
}

// Cells typed by value, and for strings by the column's type; exceljs reads
// a date cell as that wall time in UTC, and an instant's cell says it is UTC.
TEST_F(ExportsOnPostgres, ExcelCellsReadBackTypedInExceljs) {
  // Each CASE has no ELSE, so row 2 is NULL in the typed columns and shows that a NULL becomes an
  // empty cell. The number has 16 digits, one more than Excel keeps exactly.
  const std::string sql = R"(SELECT id, amount, flag, name,
      CASE WHEN id = 1 THEN 1234567890123456::numeric END AS long_number,
      CASE WHEN id = 1 THEN date '2024-02-29' END AS day,
      CASE WHEN id = 1 THEN timestamp '2024-03-01 13:45:10.5' END AS moment,
      CASE WHEN id = 1 THEN timestamptz '2024-03-01 13:45:10+00' END AS utc_moment, doc
    FROM things WHERE id IN (1, 2) ORDER BY id)";
  output_of(psql_prefix(kDatabase) + "-c " +
            shell_quoted("ALTER DATABASE " + std::string(kDatabase) + " SET timezone = 'UTC'"));
  const auto path = exported("things.xlsx", {{"sql", sql}, {"format", "xlsx"}});
  const Json book = exceljs_book(path);
  // A failed read isn't an object, so the test stops before it indexes into the sheets.
  ASSERT_TRUE(book.is_object()) << read_bytes(path).size();
  ASSERT_EQ(book["sheets"].size(), 1U);
  const Json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["name"], "Sheet1");
  EXPECT_EQ(sheet["frozen"], true);
  EXPECT_EQ(sheet["headerBold"], true);
  // A document is the server's own text.
  const Json expected = Json::parse(R"([
    [["string","id"],["string","amount"],["string","flag"],["string","name"],["string","long_number"],
     ["string","day"],["string","moment"],["string","utc_moment"],["string","doc"]],
    [["number",1],["number",1.5],["boolean",true],["string","plain"],["string","1234567890123456"],
     ["date","2024-02-29T00:00:00.000Z","yyyy-mm-dd"],["date","2024-03-01T13:45:10.500Z","yyyy-mm-dd hh:mm:ss"],
     ["date","2024-03-01T13:45:10.000Z","yyyy-mm-dd hh:mm:ss \"UTC\""],["string","{\"a\": 1}"]],
    [["number",2],["number",-2.25],["boolean",false],["string","quote \" and , comma"],null,null,null,null,
     ["string","[1, 2]"]]
  ])");
  EXPECT_EQ(sheet["rows"], expected);
}

// A text past Excel's 32,767 characters is cut there, counted in characters, and the export says so of its column;
// a bytea's Base64 is a text like any other.
TEST_F(ExportsOnPostgres, ExcelTextsPastTheCellLimitAreCutAndSaid) {
  // Calls the command itself instead of using exported(), because it needs the warnings in the
  // reply.
  const std::filesystem::path path = out.path() / "long.xlsx";
  grants->remember(path);
  // The letter U+017C takes two bytes in UTF-8, so 40,000 of them are 80,000 bytes and a limit
  // counted in bytes would cut at another place. The 30,000 bytes of data become 40,000 Base64
  // characters, as 3 bytes give 4. Each column has one long text, in different rows.
  const std::string sql =
      "SELECT g AS id, CASE WHEN g = 1 THEN repeat('\u017c', 40000) ELSE 'short' END AS note, "
      "CASE WHEN g = 2 THEN decode(repeat('ab', 30000), 'hex') END AS data FROM generate_series(1, 2) g ORDER BY g";
  const Reply reply = call("export_query", {{"id", "pg"}, {"sql", sql}, {"format", "xlsx"}, {"path", path.string()}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  // One warning per column, in column order, with the number of texts cut in it.
  EXPECT_EQ(Json::parse(reply.json)["warnings"],
            Json({"column note: 1 text longer than Excel's 32,767 characters a cell was cut to that length",
                  "column data: 1 text longer than Excel's 32,767 characters a cell was cut to that length"}));
  const Json book = exceljs_book(path);
  ASSERT_TRUE(book.is_object());
  const Json& rows = book["sheets"][0]["rows"];
  // The header row and two data rows.
  ASSERT_EQ(rows.size(), 3U);
  std::string cut;
  for (std::size_t at = 0; at < 32767; ++at) cut += "\u017c";
  EXPECT_EQ(rows[1][1], Json({"string", cut}));
  // Row 2, third column, the value part of the cell. Base64 is ASCII, so the size in bytes is also
  // the number of characters.
  EXPECT_EQ(rows[2][2][1].get<std::string>().size(), 32767U);
}

TEST_F(ExportsOnPostgres, ADroppedConnectionLeavesTheTargetUntouched) {
  const std::filesystem::path path = out.path() / "dropped.csv";
  std::ofstream(path, std::ios::binary) << "precious\n";
  grants->remember(path);
  // Twenty million rows keep the export busy long enough for the connection to be ended while rows
  // are still streaming.
  const std::string sql = "SELECT g, repeat('x', 100) AS filler FROM generate_series(1, 20000000) g";
  // The call returns only when the export has ended, so it runs on another thread while this one
  // ends the connection.
  auto reply = std::async(std::launch::async, [&] {
    return call("export_query", {{"id", "pg"}, {"sql", sql}, {"format", "csv"}, {"path", path.string()}});
  });
  // Waits until three progress events show that the export is under way, for at most about 10
  // seconds: 2,000 tries of 5 ms.
  for (int attempt = 0; attempt < 2000 && app_shell().events_named("job:progress").size() < 3; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Finds the export's session by its statement text. This query contains the same text, so its
  // own session is excluded; without that it could end itself first.
  output_of(psql_prefix(kDatabase) + "-c " +
            shell_quoted("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                         "'%generate_series(1, 20000000)%' AND pid <> pg_backend_pid()"));
  const Reply answer = reply.get();
  EXPECT_EQ(answer.outcome, Reply::Outcome::rejected) << answer.json;
  // A lost connection must be reported as an error of its own, not as a cancel by the user.
  EXPECT_FALSE(parsed(answer).value("message", "").starts_with("Cancelled.")) << answer.json;
  EXPECT_EQ(read_bytes(path), "precious\n");
  // One entry in the folder is the target itself, so no partial file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
  EXPECT_EQ(app_shell().events_named("job:error").size(), 1U);
}

// The server fails the statement after 499,999 rows have streamed: the
// driver's error is the answer, the existing file keeps its bytes, nothing
// is left beside it and the read-only transaction has ended.
TEST_F(ExportsOnPostgres, AStatementFailingMidStreamLeavesTheTargetUntouched) {
  const std::filesystem::path path = out.path() / "failing.csv";
  std::ofstream(path, std::ios::binary) << "precious\n";
  grants->remember(path);
  // Integer division: the divisor is 1 at g = 499,999 and 0 at g = 500,000, where the statement
  // fails. The series runs on to 600,000, so the failure comes before the end of the rows.
  const std::string sql = "SELECT g, 1 / (500000 - g) AS ratio FROM generate_series(1, 600000) g";
  const Reply answer = call("export_query", {{"id", "pg"}, {"sql", sql}, {"format", "csv"}, {"path", path.string()}});
  EXPECT_EQ(answer.outcome, Reply::Outcome::rejected) << answer.json;
  // The server's message is expected word for word, without text added by the export.
  EXPECT_EQ(parsed(answer).value("message", ""), "division by zero") << answer.json;
  EXPECT_EQ(read_bytes(path), "precious\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
  EXPECT_EQ(app_shell().events_named("job:error").size(), 1U);
  // Asked from a separate psql session, which excludes itself. The pattern also matches "idle in
  // transaction (aborted)", the state a failed statement leaves when nobody rolls back. Limiting
  // it to the current database keeps tests running side by side out of the count.
  const std::string open_transactions =
      output_of(psql_prefix(kDatabase) + "-At -c " +
                shell_quoted("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE "
                             "'idle in transaction%' AND pid <> pg_backend_pid()"));
  EXPECT_EQ(open_transactions, "0\n");
}

}  // namespace export_postgres_test
}  // namespace pelmar::commands_test
