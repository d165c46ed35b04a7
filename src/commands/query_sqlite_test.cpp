// The query and browsing commands against a real SQLite database file:
// streamed results, parameters, statement errors, a cancel that gives a
// runaway statement up, the row cap, and the catalog commands.
#include <gtest/gtest.h>

#include "commands/test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

// The recursion has no bound, and count(*) must take in every row before it yields its one. No row
// ever reaches the window, so the row cap can't end this statement and only a cancel can.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Each test gets a fixture of its own, and with it a new database file, so tests may write to the
// tables freely.
class QueriesOnSqlite : public CommandsFixture {
 protected:
  // The member initialisers have run by now, so the folder and the path exist before the tables
  // are written. Washer's NULL qty matters to the tests: it is missing from the view, fails every
  // comparison and is the one row the update changes.
  QueriesOnSqlite() {
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);
      INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL);
      CREATE VIEW stocked AS SELECT name FROM items WHERE qty IS NOT NULL;)");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
  }

  // The command's reply is only the query id, because the statement runs in the background and its
  // results come as events. This waits for the closing event, so rows_of can be read afterwards.
  // Runs with the same tab share a session, and with it an open transaction.
  RecordingShell::Event run_to_end(std::string_view query_id, std::string_view sql, Json params = nullptr,
                                   std::string_view tab = "t1") {
    const Reply reply =
        call("run_query", {{"id", "lite"}, {"sql", sql}, {"queryId", query_id}, {"tabId", tab}, {"params", params}});
    EXPECT_EQ(reply.json, Json(query_id).dump());
    return wait_for_end(query_id);
  }

  // Must stay above the path below: members are initialised in the order they are declared, and
  // that path is built from this folder.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(QueriesOnSqlite, StreamsRowsWithParametersAndReportsErrors) {
  const auto done = run_to_end("q1", "SELECT id, name FROM items ORDER BY id");
  EXPECT_EQ(done.name, "query:done");
  EXPECT_EQ(done.payload["rowCount"], 3);
  EXPECT_EQ(query_event_names("q1").front(), "query:columns");
  EXPECT_EQ(rows_of("q1"), Json::parse(R"([[1,"bolt"],[2,"nut"],[3,"washer"]])"));

  // The value travels as the string "15" but must compare as a number: 20 passes, 10 doesn't, and
  // a NULL qty is never greater.
  run_to_end("q2", "SELECT name FROM items WHERE qty > :min", Json::parse(R"([{"name":":min","value":"15"}])"));
  EXPECT_EQ(rows_of("q2"), Json::parse(R"([["nut"]])"));

  const auto changed = run_to_end("q3", "UPDATE items SET qty = 0 WHERE qty IS NULL");
  EXPECT_EQ(changed.payload["affectedRows"], 1);

  const auto failed = run_to_end("q4", "SELECT * FROM missing");
  EXPECT_EQ(failed.name, "query:error");
  EXPECT_EQ(failed.payload["error"]["message"], "no such table: missing");
  EXPECT_EQ(failed.payload["error"]["kind"], "queryError");
  // An error in a statement is not a lost session, so the tab keeps its own.
  EXPECT_TRUE(session_lost_events().empty());
}

TEST_F(QueriesOnSqlite, ATransactionOfTheTabSurvivesAFailedStatement) {
  run_to_end("q1", "BEGIN");
  run_to_end("q2", "INSERT INTO items VALUES (4, 'gear', 1)");
  EXPECT_EQ(run_to_end("q3", "SELECT * FROM missing").name, "query:error");
  // Four rows are seen only if the tab still holds the session that began the transaction, with
  // the insert not undone by the failure before it.
  run_to_end("q4", "SELECT count(*) FROM items");
  EXPECT_EQ(rows_of("q4"), Json::parse("[[4]]"));
  run_to_end("q5", "ROLLBACK");
  // Another tab reads the three original rows, so nothing of the insert was committed.
  run_to_end("q6", "SELECT count(*) FROM items", nullptr, "t2");
  EXPECT_EQ(rows_of("q6"), Json::parse("[[3]]"));
}

TEST_F(QueriesOnSqlite, ACancelGivesARunawayStatementUpAndTheNextRunOpensANewSession) {
  const Reply reply =
      call("run_query", {{"id", "lite"}, {"sql", kEndless}, {"queryId", "q1"}, {"tabId", "t1"}, {"params", nullptr}});
  EXPECT_EQ(reply.json, R"("q1")");
  // Gives the run time to get into the statement. A cancel that comes earlier ends in the same
  // error without a statement having been under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  const auto end = wait_for_end("q1");
  EXPECT_EQ(end.name, "query:error");
  EXPECT_EQ(end.payload["error"]["message"],
            "Cancelled. The server didn't stop the query, so Pelmar closed that connection; the next run opens a new "
            "one.");
  // Giving the run up drops its session, which the tab is told once. The run after it uses the
  // same tab and so needs a new session.
  ASSERT_EQ(session_lost_events().size(), 1u);
  EXPECT_EQ(run_to_end("q2", "SELECT 1").name, "query:done");
}

// Rows past 20,000 overflow (abs of the smallest integer is an error): "query:done" shows the read stopped at the
// cap. A statement SQLite does not call read-only, or one followed by another, is read to its end.
TEST_F(QueriesOnSqlite, APlainReadStopsAtTheCapAndWritesRunToTheirEnd) {
  run_to_end("numbers",
             "CREATE TABLE numbers AS WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g "
             "WHERE n < 30000) SELECT n FROM g");
  // Rows come in stored order, so row 20,001 is the first to fail. The 10,000 rows between the cap
  // and that one leave room for what is read on while the engine is still being asked whether the
  // read is plain.
  constexpr std::string_view kFailsLate =
      "SELECT CASE WHEN n > 20000 THEN abs(-9223372036854775807 - 1) ELSE n END FROM numbers";
  struct Case {
    std::string_view label;
    bool in_transaction;
  };
  for (const Case& read : {Case{"outside a transaction", false}, Case{"inside the tab's transaction", true}}) {
    SCOPED_TRACE(read.label);
    if (read.in_transaction) run_to_end("begin", "BEGIN");
    const auto end = run_to_end(std::string("capped ") + std::string(read.label), kFailsLate);
    ASSERT_EQ(end.name, "query:done") << end.payload.dump();
    // Once rows were dropped, the count is of the rows sent, not of those the statement produced.
    EXPECT_EQ(end.payload["rowCount"], 10000);
    EXPECT_EQ(end.payload["truncated"], true);
    // The commit works only if stopping the read left the tab's session and its transaction in
    // place.
    if (read.in_transaction) {
      EXPECT_EQ(run_to_end("commit", "COMMIT").name, "query:done");
    }
  }

  run_to_end("table", "CREATE TABLE seen (n INTEGER)");
  const auto written = run_to_end("returning", "INSERT INTO seen SELECT n FROM numbers WHERE n <= 25000 RETURNING n");
  // Truncated says only that rows were kept from the window, not that the statement stopped, so
  // the table itself is counted next.
  EXPECT_EQ(written.payload["truncated"], true);
  run_to_end("count", "SELECT count(*) FROM seen");
  EXPECT_EQ(rows_of("count"), Json::parse("[[25000]]")) << "a write past the cap completes";

  const auto two = run_to_end("two", std::string(kFailsLate) + "; SELECT 1");
  // The error can come only from a row past 20,000, which proves that the read went on beyond the
  // cap.
  EXPECT_EQ(two.name, "query:error") << "a read before another statement is read to its end";
  EXPECT_TRUE(session_lost_events().empty());
}

TEST_F(QueriesOnSqlite, BrowsesTheCatalogAndPages) {
  const Json tables = Json::parse(call("list_tables", {{"id", "lite"}}).json);
  EXPECT_EQ(tables, Json::parse(R"([{"schema":null,"name":"items","kind":"table"},)"
                                R"({"schema":null,"name":"stocked","kind":"view"}])"));
  const Json items = {{"schema", nullptr}, {"name", "items"}, {"kind", "table"}};
  const Json structure = Json::parse(call("table_structure", {{"id", "lite"}, {"table", items}}).json);
  EXPECT_EQ(structure["columns"].size(), 3u);
  const Json columns = Json::parse(call("schema_columns", {{"id", "lite"}}).json);
  EXPECT_EQ(columns[0]["columns"], Json::parse(R"(["id","name","qty"])"));

  const Json plain = {
      {"limit", 2}, {"offset", 1}, {"sort", {{"column", "name"}, {"desc", false}}}, {"filters", Json::array()}};
  const Json page = Json::parse(call("fetch_rows", {{"id", "lite"}, {"table", items}, {"opts", plain}}).json);
  EXPECT_EQ(page["rows"], Json::parse(R"([[2,"nut",20],[3,"washer",null]])"));

  // A raw filter's value goes into the WHERE clause as written, in brackets. With no sort given,
  // the page is ordered by the primary key.
  const Json raw = {{"limit", 10},
                    {"offset", 0},
                    {"sort", nullptr},
                    {"filters", Json::parse(R"([{"column":"qty","op":"raw","value":"qty >= 20"}])")}};
  const Json filtered = Json::parse(call("fetch_rows", {{"id", "lite"}, {"table", items}, {"opts", raw}}).json);
  EXPECT_EQ(filtered["rows"], Json::parse(R"([[2,"nut",20]])"));
  EXPECT_EQ(filtered["query"], "SELECT * FROM \"items\" WHERE (qty >= 20) ORDER BY \"id\" LIMIT 10 OFFSET 0");
  EXPECT_TRUE(filtered["totalEstimate"].is_null());

  const Json none = {{"limit", 10},
                     {"offset", 0},
                     {"sort", nullptr},
                     {"filters", Json::parse(R"([{"column":"qty","op":"raw","value":"qty > 99"}])")}};
  const Json empty = Json::parse(call("fetch_rows", {{"id", "lite"}, {"table", items}, {"opts", none}}).json);
  EXPECT_EQ(empty["rows"], Json::array());
  // The columns are reported even when no row matches.
  EXPECT_EQ(empty["columns"].size(), 3u);

  EXPECT_EQ(call("list_databases", {{"id", "lite"}}).json, "[]");
  EXPECT_EQ(call("list_sessions", {{"id", "lite"}}).json, "[]");
  const Reply created = call("create_database", {{"id", "lite"}, {"name", "x"}});
  EXPECT_EQ(Json::parse(created.json)["message"], "this engine does not support creating databases");
  const Json plan =
      Json::parse(call("explain_query", {{"id", "lite"}, {"sql", "SELECT * FROM items WHERE id = 1"}}).json);
  // The wording of a plan can differ between SQLite releases, so only the presence of rows is
  // checked.
  EXPECT_FALSE(plan["rows"].empty()) << plan.dump();
}

}  // namespace
}  // namespace pelmar::commands_test
