// export_query and export_table against a real SQLite file: the guards in
// their order, the job's events, the audit record, column and row choices,
// and that a failed or cancelled export leaves an existing file untouched.
#include <gtest/gtest.h>

#include <future>

#include "ai/spreadsheet/kept_books.hpp"
#include "atomic_file/test_folder.hpp"
#include "commands/export_run.hpp"
#include "commands/test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "impexp/write/export_writer.hpp"
#include "jobs/commands.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::commands_test {
namespace {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::write_bytes;
using Json = nlohmann::json;

// Gives each test a fresh SQLite file, three saved connections and an empty output folder. The
// exports go through call() by command name, so the tests cover the guards, the job events and the
// audit as well as the runner.
class ExportsOnSqlite : public CommandsFixture {
 protected:
  // The members' initialisers have run before this body, so the grants, books and jobs handed to
  // the app's states are the same objects the tests reach through the pointers below.
  ExportsOnSqlite() {
    app.states().manage(grants);
    app.states().manage(books);
    app.states().manage(jobs);
    // The rows are picked for their edge cases: washer has a NULL quantity, and loose.v has no
    // declared type, so one column holds a blob in one row and text in the next.
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);
      INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL);
      CREATE TABLE loose (id INTEGER PRIMARY KEY, v);
      INSERT INTO loose VALUES (1, X'01'), (2, 'text');)");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    // Points at the same file as "lite" and differs in the read-only flag, so a refusal on it
    // comes from the setting and not from the data.
    auto locked = profile("locked", "Locked", Engine::sqlite);
    locked.database = database.string();
    locked.read_only = true;
    save_profiles({lite, locked, profile("cache", "Cache", Engine::redis)});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_driver("locked", sqlite_testing::connect_driver(database.string()));
    connect_redis("cache");
  }

  // Remembers a grant for a path in the output folder without creating the file. An export that
  // gets through uses the grant up, so each further export needs a new call, even for the same
  // name.
  std::string granted(std::string_view name) {
    const std::filesystem::path path = out.path() / name;
    grants->remember(path);
    return path.string();
  }

  // Arguments that succeed as they are once the path is granted. Tests change them with update(),
  // which replaces whole top-level keys: a case that sets "extra" replaces all of it.
  Json query_args(std::string path, Json extra = nullptr) {
    return {{"id", "lite"},
            {"sql", "SELECT id, name, qty FROM items ORDER BY id;"},
            {"format", "csv"},
            {"path", std::move(path)},
            {"extra", std::move(extra)}};
  }

  // Keeps the order in which the events were emitted, which the tests rely on for the first and
  // last name.
  std::vector<std::string> job_event_names() const {
    std::vector<std::string> names;
    for (const auto& event : app_shell().events())
      if (event.name.starts_with("job:")) names.push_back(event.name);
    return names;
  }

  // The database lives in a folder apart from the output, so counting the entries of the output
  // folder sees export files and their leftovers only.
  conn_io_test::TestFolder data;
  atomic_file::testing_support::TestFolder out;
  // Built from data, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path database = data.path() / "shop.db";
  std::shared_ptr<SaveGrants> grants = std::make_shared<SaveGrants>();
  std::shared_ptr<KeptBooks> books = std::make_shared<KeptBooks>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
};

// Most cases break two rules at once, and the expected message shows which guard answers first.
// The INSERT on the read-only connection also has a bad format, yet the read-only refusal wins;
// the missing grant is reported before the unknown connection, and the unknown dialect before the
// overlong table name.
TEST_F(ExportsOnSqlite, QueryGuardsInOrder) {
  struct Case {
    const char* what;
    Json changes;  // merged into valid arguments whose path is granted
    bool grant;
    const char* kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"read-only with an INSERT",
       {{"id", "locked"}, {"sql", "INSERT INTO items VALUES (9, 'x', 1)"}, {"format", "CSV"}},
       true,
       "queryError",
       "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
       "changes."},
      {"format",
       {{"format", "CSV"}, {"filters", Json::parse(R"([{"column":0,"op":"raw","value":"1"}])")}},
       true,
       "queryError",
       std::string(kUnsupportedExportFormat)},
      {"raw filter in the last place",
       {{"filters", Json::parse(R"([{"column":0,"op":"gt","value":"1"},{"column":0,"op":"raw","value":"1"}])")},
        {"id", "nobody"}},
       true,
       "queryError",
       std::string(kRawFilterOnResult)},
      {"grant", {{"id", "nobody"}}, false, "queryError", ""},
      {"unknown connection", {{"id", "nobody"}}, true, "connectionFailed", "unknown connection"},
      {"Redis", {{"id", "cache"}}, true, "queryError", "not a SQL connection"},
      {"dialect",
       {{"extra", {{"sqlDialect", "oracle"}, {"sqlTable", std::string(129, 't')}}}},
       true,
       "queryError",
       "unknown SQL dialect \"oracle\" (postgres, mysql, sqlite, mssql)"},
      {"table name",
       {{"extra", {{"sqlTable", std::string(129, 't')}, {"jobId", "bad id"}}}},
       true,
       "queryError",
       "invalid table name for the SQL export"},
      {"table name with a line feed",
       {{"extra", {{"sqlTable", "a\nb"}}}},
       true,
       "queryError",
       "invalid table name for the SQL export"},
      {"job id", {{"extra", {{"jobId", std::string(65, 'j')}}}}, true, "internal", "invalid job id"},
  };
  // The cases share one file name, so the loop takes back a grant that a refusal left behind.
  // Otherwise the case without a grant would find the one from the case before it.
  for (const Case& test : cases) {
    const std::string path = test.grant ? granted("guard.csv") : (out.path() / "guard.csv").string();
    Json args = query_args(path);
    args.update(test.changes);
    // The refusal for a missing grant names the full path, which isn't known when the table of
    // cases is built; a case without a message of its own gets it here.
    const std::string message = test.message.empty() ? "Refusing to write " + path +
                                                           ": files can only be saved to a location chosen in the "
                                                           "Save dialog."
                                                     : test.message;
    expect_error(call("export_query", args), test.kind, message);
    EXPECT_FALSE(std::filesystem::exists(path)) << test.what;
    (void)grants->take(path);
  }
  // These guards answer before the job starts, so neither a job event nor an audit entry may exist
  // after the whole loop.
  EXPECT_TRUE(job_event_names().empty());
  EXPECT_TRUE(audit->entries().empty());

  // Not connected comes after the saved connection was found.
  registry->remove_live_connection(scoped_key_for_owner("main", "lite"));
  expect_error(call("export_query", query_args(granted("late.csv"))), "connectionFailed", "not connected");
}

// The grant is used up late: an export refused for its raw filter leaves it, so the user can
// correct the request and save to the same place without choosing it again.
TEST_F(ExportsOnSqlite, RefusalBeforeTheGrantKeepsIt) {
  const std::string path = granted("kept.csv");
  Json raw = query_args(path);
  raw["filters"] = Json::parse(R"([{"column":0,"op":"raw","value":"1"}])");
  expect_error(call("export_query", raw), "queryError", std::string(kRawFilterOnResult));
  EXPECT_EQ(call("export_query", query_args(path)).json, R"({"rows":3,"warnings":[]})");
  const std::string used = path;
  // The successful export above used the grant, so the same path is refused now.
  expect_error(call("export_query", query_args(used)), "queryError",
               "Refusing to write " + used + ": files can only be saved to a location chosen in the Save dialog.");
}

TEST_F(ExportsOnSqlite, QueryExportEventsAuditAndFile) {
  const std::string path = granted("items.csv");
  const Reply reply = call("export_query", query_args(path, {{"jobId", "job-1"}}));
  EXPECT_EQ(reply.json, R"({"rows":3,"warnings":[]})");
  // The NULL quantity of the third row becomes an empty field after the last comma.
  EXPECT_EQ(read_bytes(path), "id,name,qty\n1,bolt,10\n2,nut,20\n3,washer,\n");
  const std::vector<std::string> names = job_event_names();
  // An assertion that ends the test, because front() and back() on an empty list are undefined.
  // The count is a lower bound, as the number of progress events isn't fixed.
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names.front(), "job:started");
  EXPECT_EQ(names.back(), "job:done");
  const auto started = app_shell().events_named("job:started").front().payload;
  EXPECT_EQ(started, Json({{"id", "job-1"}, {"kind", "export"}, {"label", "Export → items.csv"}}));
  std::vector<std::string> phases;
  for (const auto& event : app_shell().events_named("job:progress"))
    if (event.payload.contains("phase")) phases.push_back(event.payload["phase"]);
  // Several progress events may carry the same phase. std::unique drops only neighbours that are
  // equal, so a phase that came back later would still show up and fail the test.
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"exporting", "finishing the file"}));
  EXPECT_EQ(app_shell().events_named("job:done").front().payload["result"], Json::parse(R"({"rows":3,"warnings":[]})"));

  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.action, "export_query");
  EXPECT_EQ(entries[0].event.audit_class, AuditClass::export_);
  // The audit keeps the statement as it was sent, semicolon included, although the runner removes
  // it before the run.
  EXPECT_EQ(entries[0].event.sql, "SELECT id, name, qty FROM items ORDER BY id;");
  EXPECT_EQ(entries[0].event.detail, "→ csv file items.csv");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
  EXPECT_EQ(entries[0].rows, 3U);
  // A finished job must leave the registry, or its id would stay listed for the window.
  EXPECT_TRUE(jobs->list_jobs_for_owner(window_owner(CallingWindow{"main"})).empty());
}

TEST_F(ExportsOnSqlite, ColumnsFiltersAndResultSets) {
  struct Case {
    Json changes;
    std::string expected;
  };
  // The positions 2, 0, 9, 0 skip the missing 9 and write id twice; names follow the result's
  // order, not the request's. An empty list still gives four line ends, one for the header and
  // three for the rows. The filter "N" finds "nut", so matching ignores case. "mariadb" is
  // accepted and gives a MySQL script, with a default table name as none was sent. With :min = 15,
  // only nut (20) passes: bolt has 10 and washer NULL.
  const std::vector<Case> cases = {
      {{{"columns", {2, 0, 9, 0}}}, "qty,id,id\n10,1,1\n20,2,2\n,3,3\n"},
      {{{"columns", {"qty", "name", "zzz"}}}, "name,qty\nbolt,10\nnut,20\nwasher,\n"},
      {{{"columns", Json::array()}}, "\n\n\n\n"},
      {{{"filters",
         Json::parse(R"([{"column":2,"op":"notNull","value":""},{"column":1,"op":"contains","value":"N"}])")}},
       "id,name,qty\n2,nut,20\n"},
      {{{"format", "ndjson"}, {"columns", {1}}}, "{\"name\":\"bolt\"}\n{\"name\":\"nut\"}\n{\"name\":\"washer\"}\n"},
      {{{"format", "sql"}, {"columns", {0}}, {"extra", {{"sqlDialect", "mariadb"}}}},
       "SET NAMES utf8mb4;\nSET time_zone = '+00:00';\n"
       "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION';\n"
       "SET SESSION explicit_defaults_for_timestamp = 1;\n\n"
       "INSERT INTO `exported_rows` (`id`) VALUES\n(1),\n(2),\n(3);\n"},
      {{{"sql", "SELECT name FROM items WHERE qty > :min"},
        {"params", Json::parse(R"([{"name":":min","value":"15"}])")}},
       "name\nnut\n"},
  };
  for (const Case& test : cases) {
    // Each case writes to the same name, so from the second one on the export also has to replace
    // an existing file.
    const std::string path = granted("choice.out");
    Json args = query_args(path);
    args.update(test.changes);
    const Reply reply = call("export_query", args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    EXPECT_EQ(read_bytes(path), test.expected) << test.changes.dump();
  }
}

// Unlike the guards above, these failures come after the job has started, so they end in a
// job:error event and an audit entry while the earlier file keeps its content.
TEST_F(ExportsOnSqlite, RunnerFailuresLeaveTheTargetUntouched) {
  struct Case {
    Json changes;
    std::string message;
  };
  // The result set is sent counting from 0 and named in the message counting from 1. The bad
  // delimiter is refused even for JSON, which writes no delimiter. The missing table and the
  // missing result are repeated for parquet and xlsx to show that those writers leave no file
  // behind either.
  const std::vector<Case> cases = {
      {{{"resultSet", 1}}, "this statement returned 1 result set(s); result 2 isn't there to export"},
      {{{"sql", "SELECT * FROM missing"}}, "no such table: missing"},
      {{{"sql", "UPDATE items SET qty = 0"}}, std::string(kExportOnlyReads)},
      {{{"sql", " ;; "}}, "nothing to export"},
      {{{"format", "json"}, {"csv", {{"delimiter", ":"}}}}, "unsupported CSV delimiter \":\" (use , ; tab or |)"},
      {{{"format", "parquet"}, {"extra", {{"gzip", true}}}}, std::string(kGzipOnlyForText)},
      {{{"format", "xlsx"}, {"extra", {{"gzip", true}}}}, std::string(kGzipOnlyForText)},
      {{{"format", "parquet"}, {"sql", "SELECT * FROM missing"}}, "no such table: missing"},
      {{{"format", "xlsx"}, {"resultSet", 1}},
       "this statement returned 1 result set(s); result 2 isn't there to export"},
  };
  for (const Case& test : cases) {
    const std::string path = granted("kept.csv");
    // The target exists beforehand, so the test can tell an untouched file from one that was
    // removed or replaced.
    write_bytes(path, "precious\n");
    Json args = query_args(path);
    args.update(test.changes);
    expect_error(call("export_query", args), "queryError", test.message);
    EXPECT_EQ(read_bytes(path), "precious\n") << test.changes.dump();
    // One entry means the target alone: a temporary file left in the folder would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1) << test.changes.dump();
    EXPECT_EQ(job_event_names().back(), "job:error");
  }
  for (const auto& entry : audit->settled_entries()) EXPECT_EQ(entry.outcome, AuditOutcome::error);
}

// A file's session has no backend to cancel, so this runs through the token check in
// RowConsumer::take_rows, which stops the export at its next batch.
TEST_F(ExportsOnSqlite, CancelRemovesThePartialFile) {
  const std::string path = granted("endless.csv");
  write_bytes(path, "precious\n");
  Json args = query_args(path, {{"jobId", "endless"}});
  // The recursion has no end condition, so the export can't finish before the cancel arrives.
  args["sql"] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
  // The call returns only when the export ends, so it runs on a second thread while this one
  // cancels.
  auto reply = std::async(std::launch::async, [&] { return call("export_query", args); });
  // Waits for two progress events, so that the cancel meets a running export and not one about to
  // start. The wait gives up after 2000 steps of 5 ms, about 10 seconds.
  for (int attempt = 0; attempt < 2000 && app_shell().events_named("job:progress").size() < 2; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(jobs->cancel_owned_job("endless", window_owner(CallingWindow{"main"})));
  expect_error(reply.get(), "queryError", std::string(kExportCancelled));
  EXPECT_EQ(read_bytes(path), "precious\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
  const auto error = app_shell().events_named("job:error").back().payload;
  // A cancel travels as an error event with a flag, and the audit gives it an outcome of its own,
  // so it can be told from a failure.
  EXPECT_EQ(error["cancelled"], true);
  EXPECT_EQ(audit->settled_entries().back().outcome, AuditOutcome::cancelled);
}

// The filter drops washer for its NULL quantity, and the descending sort puts nut before bolt. The
// columns were asked for as name, id, nope but come out as id, name: a list of names picks and
// doesn't reorder, and an unknown name is ignored.
TEST_F(ExportsOnSqlite, TableExport) {
  const std::string path = granted("items.sql");
  const Reply reply = call("export_table", {{"id", "lite"},
                                            {"table", {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}}},
                                            {"format", "sql"},
                                            {"path", path},
                                            {"sort", {{"column", "name"}, {"desc", true}}},
                                            {"filters", Json::parse(R"([{"column":"qty","op":"notNull","value":""}])")},
                                            {"columns", {"name", "id", "nope"}}});
  EXPECT_EQ(reply.json, R"({"rows":2,"warnings":[]})");
  // The script inserts into the exported table's own name, where a query export without a table
  // name falls back to a default.
  EXPECT_EQ(read_bytes(path), "INSERT INTO \"items\" (\"id\", \"name\") VALUES\n(2, 'nut'),\n(1, 'bolt');\n");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.action, "export_table");
  // A table export has no statement typed by the user, so the audit entry carries none and its
  // detail names the table instead.
  EXPECT_EQ(entries[0].event.sql, std::nullopt);
  EXPECT_EQ(entries[0].event.detail, "items → sql file items.sql");
  expect_error(call("export_table", {{"id", "cache"},
                                     {"table", {{"name", "items"}, {"kind", "table"}}},
                                     {"format", "csv"},
                                     {"path", granted("x.csv")}}),
               "queryError", "not a SQL connection");
}

// What the file could not hold as it was comes back with the count, for the window to show.
TEST_F(ExportsOnSqlite, TheWritersWarningsComeWithTheCount) {
  const std::string path = granted("loose.csv");
  const Reply reply = call("export_table", {{"id", "lite"},
                                            {"table", {{"schema", nullptr}, {"name", "loose"}, {"kind", "table"}}},
                                            {"format", "csv"},
                                            {"path", path}});
  // Compared as parsed JSON, so the order of the keys in the reply doesn't matter.
  EXPECT_EQ(Json::parse(reply.json), Json({{"rows", 2}, {"warnings", {blobs_as_text_note("v", "NULL")}}}));
  // The blob is the single byte 01, which is AQ== in Base64; the text value in the same column is
  // written as it is.
  EXPECT_EQ(read_bytes(path), "id,v\n1,AQ==\n2,text\n");
}

// Each successful save uses up one grant, so the grant is given again before each call that should
// get as far as writing.
TEST_F(ExportsOnSqlite, WriteXlsxFileNeedsOneGrantPerSave) {
  const std::filesystem::path path = out.path() / "grid.xlsx";
  const Json args = {{"path", path.string()},
                     {"columns", Json::parse(R"([{"name":"a","dataType":"int"},{"name":"b"}])")},
                     {"rows", Json::parse(R"([[1,"x"],[null,"2024-01-02"]])")}};
  // Adds a third row whose text of 40,000 characters is over the 32,767 a cell can hold. The save
  // still succeeds, with the text cut and a warning that names the column.
  Json long_args = args;
  long_args["rows"].push_back({2, std::string(40000, 'x')});
  const std::string refusal =
      "Refusing to write " + path.string() + ": files can only be saved to a location chosen in the Save dialog.";
  expect_error(call("write_xlsx_file", args), "queryError", refusal);
  EXPECT_FALSE(std::filesystem::exists(path));

  grants->remember(path);
  EXPECT_EQ(
      Json::parse(call("write_xlsx_file", long_args).json),
      (Json{{"rows", 3},
            {"warnings", {"column b: 1 text longer than Excel's 32,767 characters a cell was cut to that length"}}}));
  // An xlsx file is a ZIP archive, and these four bytes are the signature of its first entry.
  EXPECT_TRUE(read_bytes(path).starts_with("PK\x03\x04"));
  grants->remember(path);
  EXPECT_EQ(Json::parse(call("write_xlsx_file", args).json), (Json{{"rows", 2}, {"warnings", Json::array()}}));
  expect_error(call("write_xlsx_file", args), "queryError", refusal);

  // A refused workbook leaves the earlier file as it was.
  const std::string before = read_bytes(path);
  grants->remember(path);
  Json wide = args;
  wide["columns"] = Json::array();
  // The loop includes its end value, so it adds 16,385 columns, one more than a sheet can hold.
  for (int i = 0; i <= 16384; ++i) wide["columns"].push_back({{"name", "c"}});
  expect_error(call("write_xlsx_file", wide), "internal", "Excel sheets hold at most 16,384 columns");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
}

// The book is kept in memory under an id and saved by that id, so nothing but the id and the path
// is sent.
TEST_F(ExportsOnSqlite, AiSaveSpreadsheetWritesAKeptBookThroughAGrant) {
  Book book{"Plan", {}};
  // The third step is longer than a cell allows, which brings the warning. The row count of 3 is
  // the sum over the sheets: three from "Steps" and none from "Empty".
  book.sheets.push_back(BookSheet{
      "Steps", {{"step", ""}, {"days", "integer"}}, {{"a", 2}, {"b", "3"}, {std::string(40000, 'x'), 4}}, {}, false});
  book.sheets.push_back(BookSheet{"Empty", {{"x", ""}}, {}, {}, false});
  books->keep_book("book-1", std::move(book));
  const std::filesystem::path path = out.path() / "plan.xlsx";
  const Json args = {{"fileId", "book-1"}, {"path", path.string()}};
  expect_error(call("ai_save_spreadsheet", args), "queryError",
               "Refusing to write " + path.string() +
                   ": files can only be saved to a location chosen in the Save "
                   "dialog.");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Saved twice with the same result, which shows that a save leaves the book in memory and the
  // long text uncut there.
  for (int save = 0; save < 2; ++save) {
    grants->remember(path);
    EXPECT_EQ(Json::parse(call("ai_save_spreadsheet", args).json),
              (Json{{"rows", 3},
                    {"warnings",
                     {"sheet “Steps”, column step: 1 text longer than Excel's 32,767 characters a cell "
                      "was cut to that length"}}}));
    EXPECT_TRUE(read_bytes(path).starts_with("PK\x03\x04"));
  }
  // The path is granted here, so the refusal can only be about the id: ids are compared with their
  // case, and "BOOK-1" isn't "book-1".
  grants->remember(path);
  expect_error(call("ai_save_spreadsheet", Json{{"fileId", "BOOK-1"}, {"path", path.string()}}), "queryError",
               "This file is no longer in memory (it was made before Pelmar restarted, or many files ago). Ask the "
               "assistant to make it again.");
}

}  // namespace
}  // namespace pelmar::commands_test
