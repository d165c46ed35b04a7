// Imports into SQLite files, read back with the sqlite3 shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "drivers/sqlite/sqlite_connect.hpp"
#include "impexp/bulk/bulk_loader.hpp"
#include "impexp/wizard/created_tables.hpp"
#include "impexp/wizard/import_job_test_support.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "impexp/write/xlsx_writer.hpp"
#include "records/catalog_details.hpp"
#include "support/readback.hpp"

namespace pelmar::import_job_testing {
namespace import_job_sqlite_test {

using Json = nlohmann::json;
using readback::output_of;
using readback::shell_quoted;

// The import goes through a driver connection, while the tables are set up and read back by
// separate sqlite3 processes on the same file. The assertions therefore see what the import left
// in the database for other connections, not what its own transaction could see.
class SqliteImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call to file() serves to get a path. The empty file is removed again, so the shell's
    // CREATE TABLE statements below start a new database.
    db_ = harness.file("target.db", "");
    std::filesystem::remove(db_);
    // The constraints are what the tests lean on. The CHECK on t makes the database refuse a row
    // with a negative amount, k has no column outside its key, the foreign key of child is
    // deferred so that a bad reference fails at COMMIT and not at the INSERT, and g has a computed
    // column that can't be written.
    sql(R"(CREATE TABLE t (id INTEGER PRIMARY KEY, flag BOOLEAN, data BLOB, amount REAL CHECK (amount >= 0),
                           born DATE, doc TEXT, uid TEXT, note TEXT);
           CREATE TABLE k (a TEXT, b TEXT, PRIMARY KEY (a, b));
           CREATE TABLE parent (id INTEGER PRIMARY KEY);
           CREATE TABLE child (id INTEGER, parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);
           CREATE TABLE g (a INTEGER, twice INTEGER GENERATED ALWAYS AS (a * 2));)");
    ConnectParams params;
    params.engine = Engine::sqlite;
    params.database = db_.string();
    auto connected = connect_sqlite(params);
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a driver
    // that was never set.
    ASSERT_TRUE(connected) << connected.error().message;
    driver = std::move(*connected);
  }

  // Runs the statements in a new shell process and returns the rows as an array of objects. The
  // shell prints nothing when there are no rows, which becomes an empty array here, so a test can
  // compare with Json::array(). At most one statement in the text may return rows: two result
  // arrays one after the other aren't one JSON document, and parse would throw.
  Json sql(const std::string& text) {
    const std::string out = output_of("sqlite3 -json " + shell_quoted(db_.string()) + " " + shell_quoted(text));
    return out.empty() ? Json::array() : Json::parse(out);
  }

  ImportRequest t_request(ImportFormat format, const std::vector<std::string>& columns) {
    return request_by_position("t", format, columns);
  }

  // Members are destroyed in reverse order of declaration, so the driver closes before the harness
  // that supplied the database's path goes away.
  ImportHarness harness;
  std::unique_ptr<SqlDriver> driver;

 private:
  std::filesystem::path db_;
};

// The rows mix several spellings for one kind of value. In the raw string, \\x00ff is JSON for the
// text \x00ff; it and 0xABcd must both arrive as the two bytes they spell, not as text. The flags
// "yes", false and "0" become 1, 0 and 0, and the quoted "2.25" becomes a number.
TEST_F(SqliteImport, EveryKindOfValueArrivesAsWritten) {
  const auto file = harness.file(
      "rows.ndjson",
      R"({"id":1,"flag":"yes","data":"\\x00ff","amount":1.5,"born":"2024-02-29","doc":"{\"a\": [1]}","uid":"0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10","note":"tab\there\nline \\ back \\N"}
{"id":2,"flag":false,"data":"0xABcd","amount":7,"born":null,"doc":"[]","uid":null,"note":""}
{"id":3,"flag":"0","data":null,"amount":"2.25","born":"1999-12-31","doc":null,"uid":"x","note":null}
)");
  auto request = t_request(ImportFormat::ndjson, {"id", "flag", "data", "amount", "born", "doc", "uid", "note"});
  auto outcome = harness.run(*driver, file, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, 3u);
  EXPECT_EQ(outcome->load.method, "prepared INSERT in one transaction");
  EXPECT_FALSE(outcome->load.reject_file);
  EXPECT_FALSE(outcome->created);
  // The typeof columns tell apart what the values alone can't. hex(NULL) is an empty string, so
  // row 3's data would look like an empty blob without "dt". For note, row 2 must keep an empty
  // text and row 3 a NULL.
  EXPECT_EQ(sql("SELECT id, flag, hex(data) AS data, typeof(data) AS dt, amount, born, doc, uid, note, typeof(note) "
                "AS nt FROM t ORDER BY id"),
            Json::parse(R"([
    {"id":1,"flag":1,"data":"00FF","dt":"blob","amount":1.5,"born":"2024-02-29","doc":"{\"a\": [1]}","uid":"0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10","note":"tab\there\nline \\ back \\N","nt":"text"},
    {"id":2,"flag":0,"data":"ABCD","dt":"blob","amount":7.0,"born":null,"doc":"[]","uid":null,"note":"","nt":"text"},
    {"id":3,"flag":0,"data":"","dt":"null","amount":2.25,"born":"1999-12-31","doc":null,"uid":"x","note":null,"nt":"null"}])"));
  // The phases in order, each once.
  std::vector<std::string> phases;
  // Progress reports the same phase many times, so neighbouring repeats are folded into one.
  // Repeats that aren't neighbours are kept: loading, finishing, loading would stay three entries
  // and fail the comparison below, which is how a phase that comes back is noticed.
  for (const std::string& phase : harness.phases) {
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"opening the file", "loading", "finishing", "committing"}));
}

// The reader's warning is known only at the end of the file; the wizard shows the job's warnings.
TEST_F(SqliteImport, AReaderWarningReachesTheOutcome) {
  std::string ndjson;
  // The extra key sits in row 1500, past the 1000 rows from which the columns are taken, and in no
  // other row. That row's own id and note must still be loaded, hence 2000 inserted rows beside
  // the warning. The doubled braces are fmt's escape for single ones.
  for (int id = 1; id <= 2000; ++id) {
    ndjson += id == 1500 ? fmt::format(R"({{"id":{},"note":"n","late":1}})", id)
                         : fmt::format(R"({{"id":{},"note":"n"}})", id);
    ndjson += '\n';
  }
  auto outcome = harness.run(*driver, harness.file("late.ndjson", ndjson),
                             request_by_position("t", ImportFormat::ndjson, {"id", "note"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, 2000u);
  EXPECT_EQ(outcome->load.warnings,
            (std::vector<std::string>{"Keys that first appear after the first 1000 rows were skipped: late"}));
}

// A double bound into a column of text is stored as its shortest exact text, not SQLite's 15 digits.
TEST_F(SqliteImport, DoublesIntoTextColumnsKeepEveryDigit) {
  sql("CREATE TABLE d (id INTEGER, t TEXT)");
  auto outcome = harness.run(*driver,
                             harness.file("d.ndjson",
                                          "{\"id\":1,\"t\":0.12345678901234568}\n{\"id\":2,\"t\":1e300}\n"
                                          "{\"id\":3,\"t\":-0.0}\n{\"id\":4,\"t\":0.1}\n"),
                             request_by_position("d", ImportFormat::ndjson, {"id", "t"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The first value needs all 17 digits: cut to 15 it would read 0.123456789012346 and no longer
  // give the same double. The third shows that the sign of a negative zero survives as well.
  EXPECT_EQ(sql("SELECT t FROM d ORDER BY id"),
            Json::parse(R"([{"t":"0.12345678901234568"},{"t":"1e+300"},{"t":"-0"},{"t":"0.1"}])"));
}

// Integer texts bound as integers must land as SQLite's own conversion of the
// text stores them: the same rows inserted as texts by the shell are the reference.
TEST_F(SqliteImport, IntegerTextsAreStoredAsSqliteConvertsThem) {
  const std::vector<std::string> texts{"0",
                                       "-0",
                                       "7",
                                       "007",
                                       "-12",
                                       "+5",
                                       "123456789012345678",
                                       "-123456789012345678",
                                       "1234567890123456789",
                                       "9223372036854775808",
                                       "--5",
                                       "-",
                                       "1e3",
                                       "1.0",
                                       "12abc",
                                       "0x10"};
  // SQLite derives a column's affinity from its declared type: BIGINT contains INT and gives
  // integer affinity, while "SERIAL TEXT" contains TEXT and gives text affinity. So b converts
  // texts that look like numbers, and t and s keep them as written. The tables n and m must stay
  // declared alike, or the comparison would measure the declarations and not the import.
  sql(R"(CREATE TABLE n (b BIGINT, t TEXT, s "SERIAL TEXT", x INT); CREATE TABLE m (b BIGINT, t TEXT,
         s "SERIAL TEXT", x INT);)");
  std::string csv = "b,t,s,x\n";
  std::string reference;
  // One loop builds both sides so that they can't drift apart. At position 3, for example, the CSV
  // gets 007,007,007,3 and the reference gets the same text quoted three times with x = 3. The
  // quotes matter: they hand the shell a text, which SQLite then converts by the column's
  // affinity.
  for (std::size_t at = 0; at < texts.size(); ++at) {
    csv += fmt::format("{0},{0},{0},{1}\n", texts[at], at);
    reference += fmt::format("INSERT INTO m VALUES ('{0}', '{0}', '{0}', {1});", texts[at], at);
  }
  sql(reference);
  auto outcome = harness.run(*driver, harness.file("ints.csv", csv),
                             request_by_position("n", ImportFormat::csv, {"b", "t", "s", "x"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Ordering by x, the position in the list, pairs the rows of the two tables even where texts
  // convert to the same number, as 7 and 007 do in b. The types are selected too because the JSON
  // comparison treats 1 and 1.0 as equal, which would hide an integer stored as a real.
  const std::string select = "SELECT typeof(b) AS bt, b, typeof(t) AS tt, t, typeof(s) AS st, s FROM {} ORDER BY x";
  const Json stored = sql(fmt::format(fmt::runtime(select), "n"));
  // Checked before the comparison, since two empty results would also be equal, and before
  // stored[2] is read.
  ASSERT_EQ(stored.size(), texts.size());
  EXPECT_EQ(stored, sql(fmt::format(fmt::runtime(select), "m")));
  // Row 2 is the text "7". These two lines pin its types directly, so the test doesn't rest on the
  // reference table alone.
  EXPECT_EQ(stored[2]["bt"], "integer");
  EXPECT_EQ(stored[2]["st"], "text");
}

// Mode × bad-row policy × existing or new table. The file's third row breaks
// the CHECK of amount; row 4 has a field too few.
TEST_F(SqliteImport, ModesAndPoliciesOnExistingAndNewTables) {
  const auto file = harness.file("rows.csv", "id,amount\n1,10\n2,20\n3,-1\n4\n5,50\n");
  struct Case {
    const char* name;
    ImportMode mode;
    ImportErrorPolicy policy;
    bool create;
    const char* after;  // ids and amounts afterwards
    std::uint64_t inserted;
    std::uint64_t rejected;
    const char* error;  // the start of the message of a failed import
  };
  // The table t starts with (1, 1) and (9, 9). Insert with reject refuses row 1 as a duplicate id,
  // row 3 by the CHECK and row 4 by its field count: 2 in, 3 rejected. Upsert turns row 1 into an
  // update, which counts as inserted: 3 and 2. Truncate also loses id 9, but an aborted truncate
  // must bring it back. The new table has no CHECK, so row 3 goes in there: 4 and 1.
  const Case cases[] = {
      {"insert abort", ImportMode::insert, ImportErrorPolicy::abort, false, "[[1,1.0],[9,9.0]]", 0, 0,
       "row 4 has 1 field but the file has 2 columns. Nothing was imported (the transaction was rolled back)."},
      {"insert reject", ImportMode::insert, ImportErrorPolicy::reject, false, "[[1,1.0],[2,20.0],[5,50.0],[9,9.0]]", 2,
       3, nullptr},
      {"upsert reject", ImportMode::upsert, ImportErrorPolicy::reject, false, "[[1,10.0],[2,20.0],[5,50.0],[9,9.0]]", 3,
       2, nullptr},
      {"truncate reject", ImportMode::truncate, ImportErrorPolicy::reject, false, "[[1,10.0],[2,20.0],[5,50.0]]", 3, 2,
       nullptr},
      {"truncate abort", ImportMode::truncate, ImportErrorPolicy::abort, false, "[[1,1.0],[9,9.0]]", 0, 0,
       "row 4 has 1 field but the file has 2 columns."},
      {"new table reject", ImportMode::insert, ImportErrorPolicy::reject, true, "[[1,10.0],[2,20.0],[3,-1.0],[5,50.0]]",
       4, 1, nullptr},
      {"new table abort", ImportMode::insert, ImportErrorPolicy::abort, true, nullptr, 0, 0,
       "row 4 has 1 field but the file has 2 columns. Nothing was imported (the transaction was rolled back)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that succeed commit their rows, so each one begins by restoring the same two rows in t
    // and dropping the table an earlier case made.
    sql("DROP TABLE IF EXISTS fresh; DELETE FROM t; INSERT INTO t (id, amount) VALUES (1, 1), (9, 9);");
    auto request = t_request(ImportFormat::csv, {"id", "amount"});
    request.mode = c.mode;
    request.on_error = c.policy;
    if (c.mode == ImportMode::upsert) request.keys = {"id"};
    std::string table = "t";
    if (c.create) {
      table = "fresh";
      NewTable fresh{"fresh", {}};
      fresh.columns.push_back(ColumnDef{.name = "id", .data_type = "INTEGER"});
      fresh.columns.push_back(ColumnDef{.name = "amount", .data_type = "REAL"});
      request.create = fresh;
    }
    // The reject path is the same for all the cases, so the file of the case before is removed
    // first.
    std::filesystem::remove(harness.reject_path());
    auto outcome = harness.run(*driver, file, request);
    // A null error marks a case that must succeed. For a failure just the start of the message is
    // compared, which lets the table leave out the rest where another case already spells it out.
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().message.starts_with(c.error)) << outcome.error().message;
      EXPECT_EQ(outcome.error().kind, ErrorKind::queryError);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->load.inserted, c.inserted);
      EXPECT_EQ(outcome->load.rejected, c.rejected);
      EXPECT_EQ(outcome->created, c.create);
      // Holds for all the successful cases because each of them rejects at least one row; the
      // first test shows that a load without rejects names no file.
      EXPECT_EQ(outcome->load.reject_file, harness.reject_path().string());
    }
    // A null here is the aborted import into a new table: there are no rows to compare, and the
    // table itself must be gone from the schema.
    if (c.after) {
      Json rows = Json::array();
      for (const Json& row : sql("SELECT id, amount FROM " + table + " ORDER BY id")) {
        rows.push_back({row["id"], row["amount"]});
      }
      EXPECT_EQ(rows, Json::parse(c.after));
    } else {
      EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE name = 'fresh'"), Json::array()) << "created table dropped";
    }
  }
}

// With the error_code form, a folder that doesn't exist gives an end iterator and so an empty list
// instead of an exception. A folder that was never made therefore counts as holding no notes. The
// order of the names is whatever the file system gives, so callers compare emptiness or the count.
std::vector<std::string> notes_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) names.push_back(item.path().string());
  return names;
}

// A note of the created table lives exactly as long as the import; one a
// killed process left makes the next sweep drop its table while empty.
TEST_F(SqliteImport, ACreatedTableIsNotedWhileTheImportRunsAndSweptAfterAKill) {
  // The file "notes" is made to learn the harness's folder and is removed at once. The folder
  // "created" beside it isn't made here.
  const std::filesystem::path folder = harness.file("notes", "").parent_path() / "created";
  std::filesystem::remove(folder.parent_path() / "notes");
  harness.notes = CreatedTableNotes{folder, "c1"};
  auto request = request_by_position("fresh", ImportFormat::csv, {"id", "amount"});
  request.table.reset();
  request.create = NewTable{
      "fresh", {ColumnDef{.name = "id", .data_type = "INTEGER"}, ColumnDef{.name = "amount", .data_type = "REAL"}}};
  ASSERT_TRUE(harness.run(*driver, harness.file("good.csv", "id,amount\n1,10\n"), request));
  EXPECT_EQ(notes_in(folder), std::vector<std::string>{}) << "a finished import leaves no note";
  // The first run left the table fresh in place, so the second one needs another name. Row 2 of
  // bad.csv has one field for two columns, which fails the import after its table was created and
  // noted.
  request.create->name = "broken";
  ASSERT_FALSE(harness.run(*driver, harness.file("bad.csv", "id,amount\n1,10\n2\n"), request));
  EXPECT_EQ(notes_in(folder), std::vector<std::string>{}) << "a failed one drops its table and its note";
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE name = 'broken'"), Json::array());

  // Notes as a killed process leaves them, beside one of a live process and one of another connection.
  sql("CREATE TABLE left_behind (id INTEGER); CREATE TABLE filled (id INTEGER); INSERT INTO filled VALUES (1);"
      "CREATE TABLE running (id INTEGER); CREATE TABLE elsewhere (id INTEGER);");
  // A note has to come from another process to look left behind, so a child writes three and
  // exits. It reports through its exit code because a gtest failure recorded in the child would
  // never reach the parent. _exit skips exit handlers and the flushing of stdio buffers copied
  // from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool noted = note_created_table({folder, "c1"}, TableInfo{std::nullopt, "left_behind", TableKind::table}) &&
                       note_created_table({folder, "c1"}, TableInfo{std::nullopt, "filled", TableKind::table}) &&
                       note_created_table({folder, "c2"}, TableInfo{std::nullopt, "elsewhere", TableKind::table});
    ::_exit(noted ? 0 : 1);
  }
  int status = 0;
  // Waiting does more than fetch the status: it reaps the child, so by the time of the sweep its
  // process is really gone and not a zombie that still holds its process id.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  // This note belongs to the test's own process, which is still alive. The table running is as
  // empty as left_behind, so nothing but the living owner keeps it from being dropped.
  ASSERT_TRUE(note_created_table({folder, "c1"}, TableInfo{std::nullopt, "running", TableKind::table}));

  auto said = sweep_created_tables({folder, "c1"}, *driver);
  // The sweep's messages come in no order the test relies on, so they are sorted to match the list
  // below.
  std::ranges::sort(said);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "dropped the empty table left_behind that an interrupted import had created",
                      "the table filled an interrupted import created holds rows now; left as it is",
                  }));
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                "('left_behind', 'filled', 'running', 'elsewhere') ORDER BY name"),
            Json::parse(R"([{"name":"elsewhere"},{"name":"filled"},{"name":"running"}])"));
  // Two of the four notes were used up: left_behind with its table, and filled although its table
  // stays. That is why the second sweep below has nothing more to say.
  EXPECT_EQ(notes_in(folder).size(), 2u) << "the live process's note and the other connection's stay";
  EXPECT_TRUE(sweep_created_tables({folder, "c1"}, *driver).empty());
}

TEST_F(SqliteImport, RejectFileListsRowsInFileOrderWithTheFirstLineOfTheError) {
  // Row 3 is short of a field, and row 5 has the right shape but breaks the CHECK, so the two
  // refusals come from different stages and must still be listed in file order. The missing field
  // of row 3 is written as an empty one, giving "3,3," under the three headers. The comma in row 4
  // is quoted and must not split the field.
  const auto file = harness.file("rows.csv", "id,amount,note\n1,1,a\n2,2,b\n3,3\n4,4,\"x, y\"\n5,-5,e\n6,6,f\n");
  auto request = t_request(ImportFormat::csv, {"id", "amount", "note"});
  request.on_error = ImportErrorPolicy::reject;
  auto outcome = harness.run(*driver, file, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, 4u);
  EXPECT_EQ(outcome->load.rejected, 2u);
  EXPECT_EQ(read_bytes(harness.reject_path()),
            "row,error,id,amount,note\n"
            "3,row 3 has 2 fields but the file has 3 columns,3,3,\n"
            "5,CHECK constraint failed: amount >= 0,5,-5,e\n");
  EXPECT_EQ(harness.last->progress_snapshot().rejected, 2u);
  EXPECT_EQ(harness.last->progress_snapshot().rows, 5u);
}

TEST_F(SqliteImport, RefusedSecondBatchIsNamedByItsRowsWithTheHint) {
  std::string csv = "id,amount\n";
  // The message speaks of rows 20001 to 40000, so the batches here are 20000 rows long and row
  // 30000 falls in the second. The first batch had gone through by then; the count of 0 at the end
  // shows that it is rolled back too.
  for (int id = 1; id <= 40000; ++id) csv += std::to_string(id) + "," + (id == 30000 ? "-1" : "1") + "\n";
  const auto file = harness.file("rows.csv", csv);
  auto outcome = harness.run(*driver, file, t_request(ImportFormat::csv, {"id", "amount"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "Rows 20001–40000: CHECK constraint failed: amount >= 0 — Nothing was imported (the transaction was "
            "rolled back).");
  EXPECT_EQ(outcome.error().detail, std::string(kRejectHint));
  EXPECT_FALSE(outcome.error().db);
  EXPECT_EQ(sql("SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqliteImport, MoreThanTheRefusedRowLimitStopsTheLoad) {
  // Tests both sides of the limit: exactly 100000 refused rows are still accepted, one more stops
  // the load. Each line "7" has one field for two columns. The good row at the end proves that the
  // first file was read to its end.
  for (const int bad : {100000, 100001}) {
    SCOPED_TRACE(bad);
    std::string csv = "id,amount\n";
    for (int row = 0; row < bad; ++row) csv += "7\n";
    csv += "1,1\n";
    const auto file = harness.file("rows.csv", csv);
    auto request = t_request(ImportFormat::csv, {"id", "amount"});
    request.on_error = ImportErrorPolicy::reject;
    auto outcome = harness.run(*driver, file, request);
    if (bad == 100000) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->load.rejected, 100000u);
      EXPECT_EQ(outcome->load.inserted, 1u);
      // The first pass commits its good row, which would spoil the count of 0 that the second pass
      // expects.
      sql("DELETE FROM t");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message,
                "More than 100000 rows were refused — stopping. Check the column mapping and the options. Nothing "
                "was imported (the transaction was rolled back).");
      EXPECT_EQ(sql("SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
    }
  }
}

TEST_F(SqliteImport, UpsertWhoseColumnsAreAllKeysLeavesExistingRows) {
  // With both columns in the key, a conflicting row has nothing left to update. The row a,b must
  // be passed over without an error while c,d goes in. The keys are given as b, a, the reverse of
  // the table's declaration, to show that their order doesn't matter.
  sql("INSERT INTO k VALUES ('a', 'b')");
  const auto file = harness.file("rows.csv", "a,b\na,b\nc,d\n");
  auto request = request_into("k", ImportFormat::csv, {map(0, "a"), map(1, "b")});
  request.mode = ImportMode::upsert;
  request.keys = {"b", "a"};
  auto outcome = harness.run(*driver, file, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(sql("SELECT a, b FROM k ORDER BY a"), Json::parse(R"([{"a":"a","b":"b"},{"a":"c","b":"d"}])"));

  request.keys = {};
  EXPECT_EQ(harness.run(*driver, file, request).error().message,
            "an upsert needs key columns (a unique key of the table)");
  // Key names are compared with the mapped columns by exact letter case, so A doesn't stand for a.
  request.keys = {"A"};
  EXPECT_EQ(harness.run(*driver, file, request).error().message, "key column A isn't imported");
}

TEST_F(SqliteImport, FailedCommitKeepsNothing) {
  // No parent 42 exists, but the deferred constraint lets the INSERT pass, and the failure appears
  // when the transaction commits. This is the one way here to reach the commit's own error
  // message. It needs foreign keys enforced on the driver's connection.
  const auto file = harness.file("rows.csv", "id,parent_id\n1,42\n");
  auto request = request_into("child", ImportFormat::csv, {map(0, "id"), map(1, "parent_id")});
  auto outcome = harness.run(*driver, file, request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "The import couldn't be committed: FOREIGN KEY constraint failed — Nothing was imported (the transaction "
            "was rolled back).");
  EXPECT_EQ(sql("SELECT count(*) AS n FROM child"), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqliteImport, CancelWhileWaitingAndDuringRetriesLeavesTheTableAsItWas) {
  sql("INSERT INTO t (id, amount) VALUES (1, 1)");
  const auto file = harness.file("rows.csv", "id,amount\n2,2\n3,-3\n4,-4\n5,5\n");
  auto request = t_request(ImportFormat::csv, {"id", "amount"});
  request.on_error = ImportErrorPolicy::reject;
  const std::string cancelled = "Cancelled. Nothing was imported (the transaction was rolled back).";

  // The last argument is asked with each progress report, and returning true cancels. This one
  // cancels as soon as loading is reported.
  auto waiting = harness.run(*driver, file, request, [](const Json& p) { return p["phase"] == "loading"; });
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message, cancelled);
  EXPECT_EQ(waiting.error().kind, ErrorKind::queryError);

  // Rows 3 and 4 of the data's ids both break the CHECK, so a rejected count of 1 is seen between
  // the two refusals. The cancel thus falls among the retries, after some rows were already dealt
  // with.
  auto retrying = harness.run(*driver, file, request, [](const Json& p) { return p["rejected"] == 1; });
  ASSERT_FALSE(retrying);
  EXPECT_EQ(retrying.error().message, cancelled);
  // Covers both cancelled runs. Id 2 is a valid row, so its absence shows the rollback and not a
  // refusal.
  EXPECT_EQ(sql("SELECT id FROM t"), Json::parse(R"([{"id":1}])"));
}

TEST_F(SqliteImport, RefusalsBeforeAnythingIsWritten) {
  const auto file = harness.file("rows.csv", "id,amount,note\n1,1,a\n");
  auto request = t_request(ImportFormat::csv, {"id", "amount", "note"});
  EXPECT_EQ(harness.run(*driver, file, request, {}, true).error().message,
            "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to "
            "allow changes.");
  EXPECT_EQ(harness.run(*driver, file, request, {}, false, true, false).error().message, kImportProductionRefusal);

  // Each case spoils one thing in a copy of a request that is otherwise valid, so the message can
  // be traced to that change. Sources count from 0 but messages count from 1: source 3 is reported
  // as column 4. A target must match the table's letter case exactly, so ID is refused where the
  // column is id.
  const struct {
    const char* name;
    std::function<void(ImportRequest&)> change;
    const char* message;
  } cases[] = {
      {"empty mapping", [](ImportRequest& r) { r.mapping.clear(); }, "map at least one column"},
      {"past the columns", [](ImportRequest& r) { r.mapping[0].source = 3; },
       "the file has 3 columns; column 4 doesn't exist"},
      {"no table", [](ImportRequest& r) { r.table.reset(); }, "choose the table to import into"},
      {"blank new name",
       [](ImportRequest& r) {
         r.create = NewTable{"   ", {ColumnDef{.name = "id", .data_type = "INTEGER"}}};
       },
       "name the new table"},
      {"letter case", [](ImportRequest& r) { r.mapping[0].target = "ID"; }, "table t has no column ID"},
      {"twice", [](ImportRequest& r) { r.mapping[1].target = "id"; }, "column id is mapped twice"},
      {"missing table", [](ImportRequest& r) { r.table->name = "missing"; },
       "table missing not found (or it has no columns)"},
      {"generated column",
       [](ImportRequest& r) {
         r.table->name = "g";
         r.mapping = {map(0, "a"), map(1, "twice")};
       },
       "column twice is computed: it can't be imported into"},
  };
  for (const auto& c : cases) {
    ImportRequest changed = request;
    c.change(changed);
    auto outcome = harness.run(*driver, file, changed);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  // The sum is 0 only if both tables are empty, so one query covers the cases aimed at t and the
  // one aimed at g.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM g) AS n"), Json::parse(R"([{"n":0}])"));
  // The blank name was three spaces, which SQLite would accept as a quoted table name, so the
  // schema is searched for it.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM sqlite_master WHERE name = '   '"), Json::parse(R"([{"n":0}])"));
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t at = 0; at < count; ++at) out += piece;
  return out;
}

// A workbook of ours whose rows go on over further sheets is read whole, every continued sheet's header left out;
// texts the export cut to Excel's 32,767 characters are said by column, never loaded as if whole.
TEST_F(SqliteImport, AWorkbookOfOursIsReadOverEverySheetAndItsCutTextsAreSaid) {
  sql("CREATE TABLE w (id INTEGER, note TEXT)");
  // The character takes two bytes in UTF-8, so 40000 of them are 80000 bytes. A cut that counted
  // bytes would leave a different length from one that counts characters.
  const std::string long_text = repeated("\xD0\xB6", 40000);
  const auto path = harness.file("book.xlsx", "");
  std::vector<std::string> writer_said;
  {
    // Three data rows a sheet: eight rows fill three sheets.
    auto writer = XlsxExportWriter::create(path, 4);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"id", "integer"}, {"note", "text"}}));
    // Ids 2 and 7 get the long text, which puts one on the first sheet and one on the third. The
    // warning's count of 2 therefore has to be gathered across sheets.
    for (int id = 1; id <= 8; ++id)
      ASSERT_TRUE((*writer)->write_row({id, id == 2 || id == 7 ? Json(long_text) : Json("n" + std::to_string(id))}));
    ASSERT_TRUE((*writer)->finish());
    // Copied out because the writer is destroyed at the end of this block, before the import opens
    // the file.
    writer_said = (*writer)->warnings();
  }
  EXPECT_EQ(writer_said,
            (std::vector<std::string>{
                "column note: 2 texts longer than Excel's 32,767 characters a cell were cut to that length",
                "Excel holds 3 rows a sheet: the rows go on over 3 sheets, Sheet1 to Sheet3"}));
  auto outcome = harness.run(*driver, path, request_by_position("w", ImportFormat::xlsx, {"id", "note"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The three sheets hold eight data rows and three headers. A header taken for data would raise
  // this count.
  EXPECT_EQ(outcome->load.inserted, 8u);
  EXPECT_EQ(outcome->load.warnings,
            (std::vector<std::string>{"column note: 2 texts were cut to Excel's 32,767 characters when Pelmar wrote "
                                      "this workbook, and are loaded so; export the table as CSV or Parquet to keep "
                                      "every character"}));
  EXPECT_EQ(sql("SELECT id, length(note) AS chars FROM w ORDER BY id"),
            Json::parse(R"([{"id":1,"chars":2},{"id":2,"chars":32767},{"id":3,"chars":2},{"id":4,"chars":2},
                            {"id":5,"chars":2},{"id":6,"chars":2},{"id":7,"chars":32767},{"id":8,"chars":2}])"));
  // The lengths above don't show what the texts contain, so this compares them whole: the cut must
  // keep the first 32,767 characters and not split one in the middle.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM w WHERE id IN (2, 7) AND note = '" + repeated("\xD0\xB6", 32767) + "'"),
            Json::parse(R"([{"n":2}])"));
}

// Past a sheet's 1,048,575 rows the export goes on in a second sheet and says so; exceljs reads both, and the
// import reads every row back.
TEST_F(SqliteImport, RowsPastOneSheetGoOnInTheNextAndAllComeBack) {
  // One sheet takes 1048575 data rows under its header, so 25 rows are left for the second. With
  // its repeated header, that sheet has the 26 rows expected below.
  constexpr int kRows = 1048600;
  sql("CREATE TABLE big (id INTEGER, label TEXT)");
  const auto path = harness.file("big.xlsx", "");
  {
    auto writer = XlsxExportWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->begin({{"id", "integer"}, {"label", "text"}}));
    std::vector<Json> row(2);
    for (int id = 1; id <= kRows; ++id) {
      row[0] = id;
      row[1] = "r" + std::to_string(id);
      ASSERT_TRUE((*writer)->write_row(row));
    }
    auto written = (*writer)->finish();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, static_cast<std::uint64_t>(kRows));
    EXPECT_EQ((*writer)->warnings(),
              (std::vector<std::string>{"Excel holds 1048575 rows a sheet: the rows go on over 2 sheets, Sheet1 to "
                                        "Sheet2"}));
  }
  // With false as the last argument, parse returns a discarded value on bad input instead of
  // throwing. If node fails or prints something else, the comparison below reports it.
  const Json counted = Json::parse(
      output_of("node " + shell_quoted(PELMAR_READBACK_DIR "/count_xlsx_rows.mjs") + " " + shell_quoted(path.string())),
      nullptr, false);
  EXPECT_EQ(counted, Json::parse(R"({"sheets":[
      {"name":"Sheet1","rows":1048576,"first":["id","label"],"last":[1048575,"r1048575"]},
      {"name":"Sheet2","rows":26,"first":["id","label"],"last":[1048600,"r1048600"]}]})"));
  auto outcome = harness.run(*driver, path, request_by_position("big", ImportFormat::xlsx, {"id", "label"}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->load.inserted, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(outcome->load.warnings, std::vector<std::string>{});
  // Equal total and distinct counts with the lowest and highest id show that no row is missing or
  // doubled. In SQLite || binds tighter than =, so the sum counts the rows whose label is r
  // followed by their own id, which proves that the two columns stayed together.
  EXPECT_EQ(sql("SELECT count(*) AS n, count(DISTINCT id) AS ids, min(id) AS low, max(id) AS high, "
                "sum(label = 'r' || id) AS labelled FROM big"),
            Json::parse(R"([{"n":1048600,"ids":1048600,"low":1,"high":1048600,"labelled":1048600}])"));
}

// A workbook another program wrote, of several sheets: with none chosen, the preview and the import read the
// first and say that the others were left; a chosen sheet is read without a word.
TEST_F(SqliteImport, AnotherProgramsWorkbookOfSeveralSheetsSaysTheSheetsItLeft) {
  sql("CREATE TABLE o (id INTEGER, name TEXT)");
  const auto path = harness.file("book.xlsx", "");
  // The script is given the sheets by name, each as a list of rows with the header first. Empty
  // has no rows at all, yet it must still be listed by the preview and counted in the warning's 3
  // sheets.
  output_of("node " + shell_quoted(PELMAR_IMPORT_FILES_DIR "/write_xlsx.mjs") + " " + shell_quoted(path.string()) +
            " " +
            shell_quoted(R"({"Orders": [["id", "name"], [1, "a"], [2, "b"]], "Returns": [["id", "name"], [3, "c"]],
                             "Empty": []})"));
  const std::string left =
      "the workbook has 3 sheets; only the first, \u201cOrders\u201d, was read: import the others one by one";
  // The first two cases read the same rows and differ in the warning alone: naming Orders counts
  // as a choice, even though it is the sheet that would be read anyway.
  const struct {
    std::optional<std::string> sheet;
    std::vector<std::string> warnings;
    Json rows;
  } cases[] = {
      {std::nullopt, {left}, Json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])")},
      {"Orders", {}, Json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])")},
      {"Returns", {}, Json::parse(R"([{"id":3,"name":"c"}])")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.sheet.value_or("no sheet chosen"));
    ImportRequest request = request_by_position("o", ImportFormat::xlsx, {"id", "name"});
    request.read.sheet = test.sheet;
    // The preview gets the same read options as the import, so both must name the same sheet and
    // give the same warnings.
    auto preview = build_import_preview(path, request.read, false, SqlEngine::sqlite);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->sheets, (std::vector<std::string>{"Orders", "Returns", "Empty"}));
    EXPECT_EQ(preview->warnings, test.warnings);
    // The imports add to the table, so the rows of the case before are cleared first.
    sql("DELETE FROM o");
    auto outcome = harness.run(*driver, path, request);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->load.warnings, test.warnings);
    EXPECT_EQ(sql("SELECT id, name FROM o ORDER BY id"), test.rows);
  }
}

TEST_F(SqliteImport, HeaderMappingMatchesNamesAndNamesWhatIsMissing) {
  const TableInfo t{std::nullopt, "t", TableKind::table};
  // Headers match without regard to letter case, and the mapping carries the table's own spelling,
  // id for ID. That is what the import needs, since it refuses a target in another case.
  auto mapped = map_import_columns(*driver, t, {"ID", "Amount"});
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(*mapped, (std::vector<ColumnMap>{map(0, "id"), map(1, "amount")}));
  // One unknown header fails the whole mapping even though id matches. The message uses the
  // singular or plural by the number of missing names, and a quote inside a name is shown escaped.
  // A file without headers gets a message of its own.
  EXPECT_EQ(map_import_columns(*driver, t, {"id", "x"}).error().message, "t has no column \"x\" (from the file)");
  EXPECT_EQ(map_import_columns(*driver, t, {"x", "y\"z"}).error().message,
            "t has no columns \"x\", \"y\\\"z\" (from the file)");
  EXPECT_EQ(map_import_columns(*driver, t, {}).error().message, "none of the file's columns match a column of t");
}

}  // namespace import_job_sqlite_test
}  // namespace pelmar::import_job_testing
