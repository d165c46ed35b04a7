// import_start and import_table against a real SQLite file: the guards in
// their order, the audit record, the job's events, the reject file and the
// token's life, and the SQL file route with its wrapping decisions.
#include <gtest/gtest.h>

#include <future>

#include "commands/script_import.hpp"
#include "commands/test_support.hpp"
#include "dispatch/kept_results.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "impexp/import_rejects.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

// Compared in full, dash and curly quotes included, so a change to the command's wording has to be
// made here too.
constexpr std::string_view kReadOnly =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";
constexpr std::string_view kProduction =
    "This is a PRODUCTION connection: the import needs your explicit confirmation (type the connection's name), and "
    "it wasn't given. Nothing was written.";

// A null schema and an empty one both give a bare table name in the audit text; a named one is put
// in front, as in sales.orders.
Json table_json(std::string_view name, Json schema = nullptr) {
  return {{"schema", std::move(schema)}, {"name", name}, {"kind", "table"}};
}

// Sets up a database with one empty table and several saved connections to it, which differ in
// their flags and in whether they are live. The argument builders start from a valid call and lay
// the test's changes over it, so a test states just what it alters. Results are checked in the
// reply, in the recorded events and audit entries, and in the table itself.
class ImportsOnSqlite : public CommandsFixture {
 protected:
  ImportsOnSqlite() {
    app.states().manage(grants);
    app.states().manage(sources);
    app.states().manage(rejects);
    app.states().manage(jobs);
    // Written before the drivers below open the file. item is NOT NULL and qty isn't: the tests of
    // rejected rows and of empty values depend on that.
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT NOT NULL, qty INTEGER);)");
    std::vector<ConnectionConfig> profiles;
    // The flags are read_only and then production. These profiles share one database file; idle is
    // saved but gets no driver, which separates "not connected" from "unknown connection".
    for (const auto& [id, read_only, production] :
         {std::tuple{"lite", false, false}, std::tuple{"locked", true, false}, std::tuple{"prod", false, true},
          std::tuple{"both", true, true}, std::tuple{"idle", false, false}}) {
      auto saved = profile(id, id, Engine::sqlite);
      saved.database = database.string();
      saved.read_only = read_only;
      saved.is_production = production;
      profiles.push_back(saved);
      // The string_view makes this a comparison of text; id is a const char*, and comparing it
      // with the literal directly would compare addresses.
      if (std::string_view(id) != "idle") connect_driver(id, sqlite_testing::connect_driver(database.string()));
    }
    profiles.push_back(profile("cache", "Cache", Engine::redis));
    save_profiles(profiles);
    connect_redis("cache");
  }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder.path() / name;
    sqlite_testing::write_bytes(path, bytes);
    return path.string();
  }
  // Picks the file without opening it, which is what import_table needs, as it takes the path
  // itself.
  std::string granted(const std::string& name, const std::string& bytes) {
    const std::string path = file(name, bytes);
    remember_dialog_path(*grants, path);
    return path;
  }
  // Goes all the way to a token for import_start. The path is picked anew on each call because
  // opening uses the grant up.
  std::string token_of(const std::string& path) {
    remember_dialog_path(*grants, path);
    return parsed(call("import_open", {{"path", path}})).value("token", "");
  }

  static Json insert_request(Json changes = Json::object()) {
    Json request = {{"table", table_json("orders")},
                    {"mapping", Json::parse(R"([{"source":0,"target":"id"},{"source":1,"target":"item"},
                                                {"source":2,"target":"qty"}])")},
                    {"mode", "insert"},
                    {"onError", "abort"}};
    // update replaces top-level keys whole: a changed mapping takes the place of the three-column
    // one and isn't merged with it.
    request.update(changes);
    return request;
  }
  // The same shallow replacement applies here, so a test that alters one field of the request
  // passes a complete insert_request with that change in it.
  Json start_args(std::string token, Json changes = Json::object()) {
    Json args = {{"id", "lite"},
                 {"jobId", "job-1"},
                 {"token", std::move(token)},
                 {"request", insert_request()},
                 {"confirmProduction", false}};
    args.update(changes);
    return args;
  }
  // jobId is null unless a test sets it, and the import then runs without job events.
  Json table_args(std::string path, std::string format, Json changes = Json::object()) {
    Json args = {{"id", "lite"},
                 {"table", table_json("orders")},
                 {"format", std::move(format)},
                 {"path", std::move(path)},
                 {"confirmProduction", false},
                 {"jobId", nullptr}};
    args.update(changes);
    return args;
  }

  // A new connection sees committed rows alone, so rows in a transaction the import left open
  // would be missing from the result.
  Json rows(std::string_view sql) {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto session = sqlite_testing::open_session(*driver);
    return sqlite_testing::must_query(*session, sql).rows;
  }
  // Keeps the order in which the shell recorded the events, so tests can check the sequence of one
  // job without others mixed in.
  std::vector<std::string> job_events(std::string_view id) const {
    std::vector<std::string> names;
    for (const auto& event : app_shell().events())
      if (event.name.starts_with("job:") && event.payload.value("id", "") == id) names.push_back(event.name);
    return names;
  }

  // Declared ahead of database, whose initializer uses its path. The database stays out of folder,
  // under which the import keeps its reject files.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
  std::shared_ptr<OpenGrants> grants = std::make_shared<OpenGrants>();
  std::shared_ptr<ImportSources> sources = std::make_shared<ImportSources>();
  std::shared_ptr<ImportRejects> rejects = std::make_shared<ImportRejects>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
};

// Most cases break more than one guard at a time and expect the message of the earliest, which
// pins the order: read-only, production confirmation, token, live connection, SQL engine, job id.
TEST_F(ImportsOnSqlite, StartGuardsInOrder) {
  const std::string token = token_of(file("data.csv", "id,item,qty\n1,bolt,3\n"));
  struct Case {
    const char* what;
    Json changes;
    const char* kind;
    std::string message;
  };
  // For example, both with a confirmation and a dead token still answers read-only, so the token
  // wasn't reached; idle with a dead token answers kImportFileGone, so the token is checked before
  // the connection. The two job id cases have nothing else wrong with them.
  const std::vector<Case> cases = {
      {"read-only before production, even confirmed",
       {{"id", "both"}, {"confirmProduction", true}, {"token", "gone"}},
       "queryError",
       std::string(kReadOnly)},
      {"read-only", {{"id", "locked"}, {"token", "gone"}}, "queryError", std::string(kReadOnly)},
      {"unknown connection", {{"id", "nobody"}, {"token", "gone"}}, "connectionFailed", "unknown connection"},
      {"production before the token", {{"id", "prod"}, {"token", "gone"}}, "queryError", std::string(kProduction)},
      {"token", {{"token", "gone"}, {"id", "idle"}}, "queryError", std::string(kImportFileGone)},
      {"not connected", {{"id", "idle"}, {"jobId", "bad id"}}, "connectionFailed", "not connected"},
      {"Redis", {{"id", "cache"}, {"jobId", "bad id"}}, "queryError", "not a SQL connection"},
      {"job id", {{"jobId", "bad id"}}, "internal", "invalid job id"},
      {"job id too long", {{"jobId", std::string(65, 'j')}}, "internal", "invalid job id"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    expect_error(call("import_start", start_args(token, test.changes)), test.kind, test.message);
  }
  // Nothing of it left a trace, and the token still works.
  EXPECT_TRUE(app_shell().events().empty());
  // These refusals come before an audit record is opened, unlike the refusal of an id that is
  // already running, tested further down.
  EXPECT_TRUE(audit->entries().empty());
  const Reply confirmed = call("import_start", start_args(token, {{"id", "prod"}, {"confirmProduction", true}}));
  EXPECT_EQ(confirmed.outcome, Reply::Outcome::resolved) << confirmed.json;
}

TEST_F(ImportsOnSqlite, StartLoadsAsAnAuditedJobAndUsesTheTokenUp) {
  // Row 2 ends in an empty qty, which loads as NULL into the nullable column.
  const std::string token = token_of(file("data.csv", "id,item,qty\n1,bolt,3\n2,nut,\n3,washer,7\n"));
  const Json reply = parsed(call("import_start", start_args(token)));
  EXPECT_EQ(reply["inserted"], 3);
  EXPECT_EQ(reply["rejected"], 0);
  EXPECT_EQ(reply["table"], "orders");
  EXPECT_EQ(reply["created"], false);
  EXPECT_FALSE(reply.contains("rejectFile"));
  EXPECT_EQ(rows("SELECT id, item, qty FROM orders ORDER BY id"),
            Json::parse(R"([[1,"bolt",3],[2,"nut",null],[3,"washer",7]])"));

  const std::vector<std::string> names = job_events("job-1");
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names.front(), "job:started");
  // The size assertion above keeps this index valid. A load may report progress more than once, so
  // the check is on the last report, directly before job:done.
  EXPECT_EQ(names[names.size() - 2], "job:progress");
  EXPECT_EQ(names.back(), "job:done");
  EXPECT_EQ(app_shell().events_named("job:started").front().payload,
            Json({{"id", "job-1"}, {"kind", "import"}, {"label", "data.csv → orders"}}));
  const Json done = app_shell().events_named("job:done").front().payload;
  EXPECT_EQ(done["result"], reply);
  EXPECT_EQ(done["progress"]["rows"], 3);

  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].event.action, "import_start");
  EXPECT_EQ(entries[0].event.audit_class, AuditClass::write);
  // import_start records its summary in the sql field, while import_table leaves that empty and
  // fills detail.
  EXPECT_EQ(entries[0].event.sql, "file data.csv → orders (Insert)");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
  EXPECT_EQ(entries[0].rows, 3U);
  // A finished job has left the registry, so it no longer shows among its owner's jobs.
  EXPECT_TRUE(jobs->list_jobs_for_owner("main").empty());

  // The job id is new, so the refusal is down to the token, which the successful import used up.
  expect_error(call("import_start", start_args(token, {{"jobId", "job-2"}})), "queryError", kImportFileGone);
}

TEST_F(ImportsOnSqlite, AuditClassAndTextFollowTheRequest) {
  const std::string path = file("data.csv", "id,item,qty\n1,bolt,3\n");
  struct Case {
    Json request_changes;
    AuditClass audit_class;
    std::string text;
    std::string label;
  };
  const Json fresh_table = Json::parse(R"({"name":"fresh","columns":[
      {"name":"id","dataType":"INTEGER","nullable":true,"isPk":false}]})");
  // Creating a table counts as ddl, truncating as a delete, and insert and upsert as writes. The
  // schema appears in the audit text but not in the job's label: sales.orders against orders.
  const std::vector<Case> cases = {
      {{{"table", nullptr}, {"create", fresh_table}, {"mapping", Json::parse(R"([{"source":0,"target":"id"}])")}},
       AuditClass::ddl,
       "file data.csv → fresh (Insert)",
       "data.csv → fresh"},
      {{{"mode", "truncate"}}, AuditClass::delete_, "file data.csv → orders (Truncate)", "data.csv → orders"},
      {{{"table", table_json("orders", "sales")}},
       AuditClass::write,
       "file data.csv → sales.orders (Insert)",
       "data.csv → orders"},
      {{{"mode", "upsert"}, {"keys", {"id"}}, {"table", table_json("orders", "")}},
       AuditClass::write,
       "file data.csv → orders (Upsert)",
       "data.csv → orders"},
  };
  // A successful import uses its token up, so each round opens the file again and takes its own
  // job id. The replies aren't checked: class, text and label are expected whether or not the load
  // succeeds, as with the schema sales, which the fixture doesn't create.
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const Case& test = cases[at];
    const std::string job = "class-" + std::to_string(at);
    (void)call("import_start",
               start_args(token_of(path), {{"jobId", job}, {"request", insert_request(test.request_changes)}}));
    const auto entries = audit->settled_entries();
    ASSERT_EQ(entries.size(), at + 1);
    EXPECT_EQ(entries[at].event.audit_class, test.audit_class) << test.text;
    EXPECT_EQ(entries[at].event.sql, test.text);
    EXPECT_EQ(app_shell().events_named("job:started").back().payload["label"], test.label);
  }
}

TEST_F(ImportsOnSqlite, RejectedRowsAreKeptForTheOwnerToReveal) {
  const std::string token = token_of(file("bad.csv", "id,item,qty\n1,bolt,3\n2,,4\n3,nut,5\n"));
  const Json reply = parsed(call(
      "import_start", start_args(token, {{"jobId", "rej"}, {"request", insert_request({{"onError", "reject"}})}})));
  EXPECT_EQ(reply["inserted"], 2);
  EXPECT_EQ(reply["rejected"], 1);
  // The file is named after the job id: rej gives rej-rejects.csv.
  const std::filesystem::path kept = folder.path() / "imports" / "rejects" / "rej-rejects.csv";
  EXPECT_EQ(reply["rejectFile"], kept.string());
  EXPECT_TRUE(std::filesystem::exists(kept));
  expect_error(call("reveal_import_rejects", {{"jobId", "rej"}}, "other"), "queryError",
               "that import kept no rejected rows");
  // The label tab__main__2 counts as window main, which started the import.
  EXPECT_EQ(call("reveal_import_rejects", {{"jobId", "rej"}}, "tab__main__2").json, "null");
  EXPECT_EQ(app_shell().revealed(), (std::vector<std::filesystem::path>{kept}));
}

TEST_F(ImportsOnSqlite, ARunningIdIsRefusedAfterItsAuditRecord) {
  // Another job holds the id first. The import is then refused after its audit record was opened,
  // so that record has to settle as an error.
  ASSERT_TRUE(jobs->register_job("busy", "main", "export", "elsewhere"));
  const std::string token = token_of(file("data.csv", "id,item,qty\n1,bolt,3\n"));
  expect_error(call("import_start", start_args(token, {{"jobId", "busy"}})), "internal",
               "a job with this id is already running");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  // An event under busy would look like news of the export that holds the id.
  EXPECT_TRUE(job_events("busy").empty());
  EXPECT_EQ(rows("SELECT count(*) FROM orders"), Json::parse("[[0]]"));
}

TEST_F(ImportsOnSqlite, ACancelledImportKeepsItsTokenForAnotherTry) {
  std::string csv = "id,item,qty\n";
  // Enough rows for the load to be still running when the cancel arrives.
  for (int id = 1; id <= 400000; ++id) csv += std::to_string(id) + ",item,1\n";
  const std::string token = token_of(file("big.csv", csv));
  // The call returns when the import ends, so it runs on its own thread. The captured token is
  // declared before the future, whose destructor waits for that thread, so it outlives the call
  // even if an assertion below leaves the test early.
  auto reply = std::async(std::launch::async, [&] {
    return call("import_start", start_args(token, {{"jobId", "big"}}));
  });
  // Waits for a second event, which shows that the job has got past job:started. 2000 tries of 5
  // ms make a limit of about 10 seconds.
  for (int attempt = 0; attempt < 2000 && job_events("big").size() < 2; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(jobs->cancel_owned_job("big", "main"));
  const Reply cancelled = reply.get();
  ASSERT_EQ(cancelled.outcome, Reply::Outcome::rejected) << cancelled.json;
  EXPECT_TRUE(parsed(cancelled).value("message", "").starts_with("Cancelled.")) << cancelled.json;
  EXPECT_EQ(app_shell().events_named("job:error").back().payload["cancelled"], true);
  EXPECT_EQ(audit->settled_entries().back().outcome, AuditOutcome::cancelled);
  EXPECT_EQ(rows("SELECT count(*) FROM orders"), Json::parse("[[0]]"));

  // The file's ids start at 1 again, so rows left behind by the cancelled load would clash with
  // the primary key here.
  const Json again = parsed(call("import_start", start_args(token, {{"jobId", "big-2"}})));
  EXPECT_EQ(again["inserted"], 400000);
}

// Pins the order read-only, production confirmation, known connection, grant, live connection.
// idle with an unpicked file is refused over the grant, so the dialog check comes before the
// connection check.
TEST_F(ImportsOnSqlite, TableGuardsInOrder) {
  const std::string path = granted("data.csv", "id,item,qty\n1,bolt,3\n");
  // Refused before the grant is looked at: the grant stays for later.
  expect_error(call("import_table", table_args(path, "csv", {{"id", "locked"}})), "queryError", kReadOnly);
  expect_error(call("import_table", table_args(path, "csv", {{"id", "both"}, {"confirmProduction", true}})),
               "queryError", kReadOnly);
  expect_error(call("import_table", table_args(path, "csv", {{"id", "prod"}})), "queryError", kProduction);
  expect_error(call("import_table", table_args(path, "csv", {{"id", "nobody"}})), "connectionFailed",
               "unknown connection");
  const std::string unpicked = file("other.csv", "id\n1\n");
  expect_error(call("import_table", table_args(unpicked, "csv", {{"id", "idle"}})), "queryError",
               "Refusing to read " + unpicked + ": import a file by choosing it in the Open dialog.");
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(parsed(call("import_table", table_args(path, "csv"))), Json({{"inserted", 1}}));
  // The grant was used once.
  expect_error(call("import_table", table_args(path, "csv")), "queryError",
               "Refusing to read " + path + ": import a file by choosing it in the Open dialog.");
  // These files are freshly picked, so the refusals come from the connection and not from a
  // missing grant.
  expect_error(call("import_table", table_args(granted("n.csv", "id\n"), "csv", {{"id", "idle"}})), "connectionFailed",
               "not connected");
  expect_error(call("import_table", table_args(granted("r.csv", "id\n"), "csv", {{"id", "cache"}})), "queryError",
               "not a SQL connection");
}

TEST_F(ImportsOnSqlite, TableRoutesByFormat) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string format;
    Json reply;  // an error's message when a string
    AuditClass audit_class;
  };
  // In a.csv the header ID,Item matches id and item despite the case, and qty, which the file
  // lacks, stays NULL. The format name is case-sensitive, so CSV is refused. A SQL file is audited
  // as ddl even when, as here, it holds nothing but inserts.
  const std::vector<Case> cases = {
      {"a.csv", "ID,Item\n1,bolt\n2,nut\n", "csv", {{"inserted", 2}}, AuditClass::write},
      {"b.json", R"([{"id":3,"item":"x"},{"id":4,"item":"y","qty":2}])", "json", {{"inserted", 2}}, AuditClass::write},
      {"c.sql",
       "INSERT INTO orders VALUES (5, 'a', 1);\nINSERT INTO orders VALUES (6, 'b', 1);\n",
       "sql",
       {{"inserted", 2}, {"statements", 2}, {"transactional", true}},
       AuditClass::ddl},
      {"d.csv", "id,colour\n7,red\n", "csv", "orders has no column \"colour\" (from the file)", AuditClass::write},
      {"e.csv", "id,item\n8,x\n", "CSV", "unsupported import format", AuditClass::write},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Reply reply = call("import_table", table_args(granted(test.name, test.bytes), test.format));
    if (test.reply.is_string()) {
      expect_error(reply, "queryError", test.reply.get<std::string>());
    } else {
      EXPECT_EQ(parsed(reply), test.reply);
    }
    const auto entry = audit->settled_entries().back();
    EXPECT_EQ(entry.event.action, "import_table");
    EXPECT_EQ(entry.event.audit_class, test.audit_class);
    EXPECT_EQ(entry.event.detail, test.format + " file " + test.name + " → orders");
    EXPECT_FALSE(entry.event.sql);
    EXPECT_EQ(entry.outcome, test.reply.is_string() ? AuditOutcome::error : AuditOutcome::ok);
  }
  // Two rows each from a.csv, b.json and c.sql; the refused d.csv and e.csv add none.
  EXPECT_EQ(rows("SELECT count(*) FROM orders"), Json::parse("[[6]]"));
  EXPECT_TRUE(app_shell().events().empty());
}

TEST_F(ImportsOnSqlite, TableJobEvents) {
  // The schema main reaches the audit detail as main.orders, while the job's label keeps the bare
  // table name.
  const Json reply =
      parsed(call("import_table", table_args(granted("a.csv", "id,item\n1,bolt\n"), "csv",
                                             {{"jobId", "quick"}, {"table", table_json("orders", "main")}})));
  EXPECT_EQ(reply, Json({{"inserted", 1}}));
  const std::vector<std::string> names = job_events("quick");
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names.front(), "job:started");
  EXPECT_EQ(names[names.size() - 2], "job:progress");
  EXPECT_EQ(names.back(), "job:done");
  EXPECT_EQ(app_shell().events_named("job:started").front().payload["label"], "a.csv → orders");
  EXPECT_EQ(app_shell().events_named("job:done").front().payload["result"], reply);
  EXPECT_EQ(audit->settled_entries().back().event.detail, "csv file a.csv → main.orders");

  expect_error(call("import_table", table_args(granted("b.csv", "id\n"), "CSV", {{"jobId", "upper"}})), "queryError",
               "unsupported import format");
  // The format is refused after the job has started, so the job still has to be closed with
  // job:error.
  EXPECT_EQ(job_events("upper"), (std::vector<std::string>{"job:started", "job:progress", "job:error"}));

  expect_error(call("import_table", table_args(granted("c.csv", "id\n"), "csv", {{"jobId", std::string(65, 'j')}})),
               "internal", "invalid job id");
  // import_start refuses a bad job id before it opens an audit record; here the record is there
  // already and settles as an error, though no job event goes out.
  const auto entry = audit->settled_entries().back();
  EXPECT_EQ(entry.outcome, AuditOutcome::error);
  EXPECT_EQ(entry.error_text, "invalid job id");
  EXPECT_TRUE(job_events(std::string(65, 'j')).empty());
}

TEST_F(ImportsOnSqlite, SqlFilesWrapUnlessTheyCannot) {
  struct Case {
    const char* what;
    std::string script;
    Json reply;         // an error's message when a string
    const char* count;  // of the orders afterwards
  };
  std::string twelve;
  for (int id = 1; id <= 12; ++id) twelve += "INSERT INTO orders VALUES (" + std::to_string(id) + ", 'x', 1);\n";
  // In the SQL replies inserted equals statements and doesn't count rows: BEGIN, one INSERT and
  // COMMIT give 3 while the table holds 1. SQLite can't run VACUUM inside a transaction, so one
  // such statement turns the wrapping off for the whole file. That is settled before anything
  // runs: in "unwrapped failure at 1" the VACUUM comes last and isn't reached, yet the message is
  // already the unwrapped one.
  const std::vector<Case> cases = {
      {"twelve statements", twelve, {{"inserted", 12}, {"statements", 12}, {"transactional", true}}, "[[12]]"},
      {"own transaction",
       "BEGIN;\nINSERT INTO orders VALUES (1, 'a', 1);\nCOMMIT;",
       {{"inserted", 3},
        {"statements", 3},
        {"transactional", false},
        {"note", "The file manages its own transactions (BEGIN/COMMIT), so it ran as written."}},
       "[[1]]"},
      {"vacuum",
       "INSERT INTO orders VALUES (1, 'a', 1);\nVACUUM;",
       {{"inserted", 2},
        {"statements", 2},
        {"transactional", false},
        {"note", "“VACUUM” can't run inside a transaction, so the import ran without one."}},
       "[[1]]"},
      {"unwrapped failure at 3 of 5",
       "VACUUM;\nINSERT INTO orders VALUES (1, 'a', 1);\nINSERT INTO nope VALUES (1);\nSELECT 1;\nSELECT 2;",
       "Statement 3 of 5 failed: no such table: nope — the 2 statements before it stayed applied.", "[[1]]"},
      {"unwrapped failure at 2", "VACUUM;\nINSERT INTO nope VALUES (1);",
       "Statement 2 of 2 failed: no such table: nope — the 1 statement before it stayed applied.", "[[0]]"},
      {"unwrapped failure at 1", "INSERT INTO nope VALUES (1);\nVACUUM;",
       "Statement 1 of 2 failed: no such table: nope — nothing was applied.", "[[0]]"},
      {"wrapped failure leaves nothing",
       "INSERT INTO orders VALUES (1, 'a', 1);\nINSERT INTO orders VALUES (2, 'b', 1);\nINSERT INTO nope VALUES "
       "(1);\nSELECT 1;\nSELECT 2;",
       "Statement 3 of 5 failed: no such table: nope — nothing was imported (the transaction was rolled back).",
       "[[0]]"},
      {"only comments", "-- nothing\n/* here */\n", std::string(kNoSqlStatements), "[[0]]"},
      {"not UTF-8", "SELECT '\xff';", "couldn't read the SQL file: stream did not contain valid UTF-8", "[[0]]"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The expected counts are absolute, so the rows of the previous case have to go first.
    sqlite_testing::write_fixture(database, "DELETE FROM orders;");
    const Reply reply = call("import_table", table_args(granted("s.sql", test.script), "sql"));
    if (test.reply.is_string()) {
      expect_error(reply, "queryError", test.reply.get<std::string>());
    } else {
      EXPECT_EQ(parsed(reply), test.reply);
    }
    // Shows what a failure leaves behind. Unwrapped, the insert before the failing statement 3
    // stays and the count is 1; wrapped, both inserts before it are rolled back and the count is
    // 0.
    EXPECT_EQ(rows("SELECT count(*) FROM orders"), Json::parse(test.count));
  }
  const Reply failed =
      call("import_table", table_args(granted("f.sql", "SELECT 1;\nINSERT INTO  nope\n VALUES (1)"), "sql"));
  // The double space and the line break of the failed statement are reported as single spaces.
  EXPECT_EQ(parsed(failed)["detail"], "INSERT INTO nope VALUES (1)");
}

TEST_F(ImportsOnSqlite, ALiveReadOnlyConnectionRefusesBeforeTheFileIsRead) {
  // The refusal comes from the live driver here, not from a saved profile's flag. missing.sql
  // doesn't exist, so an attempt to read it first would give a file error in place of the
  // read-only message.
  auto read_only = sqlite_testing::connect_driver(database.string(), true);
  ASSERT_TRUE(read_only);
  const std::optional<AppError> refusal = read_only->read_only_error();
  ASSERT_TRUE(refusal);
  TaskRuntime runtime(1, 1);
  auto ran = import_sql_file(runtime, *read_only, folder.path() / "missing.sql");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, refusal->message);
}

TEST_F(ImportsOnSqlite, ASqlFileAboveTheLimitIsRefusedUnread) {
  const std::string path = granted("huge.sql", "");
  // The file grows after it was picked, and the grant still holds for its path. At 300 MB it is
  // above the 256 MB limit; the added space reads as zero bytes, and many file systems don't store
  // it on disk.
  std::filesystem::resize_file(path, 300ULL * 1024 * 1024);
  expect_error(call("import_table", table_args(path, "sql")), "queryError",
               "This SQL file is larger than 256 MB (the limit for running a script here). Load it with the "
               "database's own client (psql, mysql, sqlcmd).");
}

}  // namespace
}  // namespace pelmar::commands_test
