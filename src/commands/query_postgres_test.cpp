// The query and browsing commands against the PostgreSQL test server, in a
// database of their own ("pelmar_query_test", made anew when its fixture
// changes): streamed results with the row cap, a cancel the server honours,
// a tab's transaction across statements, server sessions and the catalog
// commands.
#include <gtest/gtest.h>

#include "commands/test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "support/eventually.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDatabase = "pelmar_query_test";

// A failed connection is recorded as a test failure that doesn't stop the caller, and the result
// is then nullptr, so callers check the pointer before they use it.
std::unique_ptr<SqlDriver> must_connect(std::string database) {
  auto driver = connect_postgres(test::service_connect_params(Engine::postgres, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

// ASSERT_TRUE needs a function returning void and leaves only that function: after a failure here
// the caller carries on with its next line.
void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

void must_run(SqlSession& session, std::string_view sql) {
  auto done = run_for_effect(session, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Bumped whenever the seed below changes, so that the database is made anew.
constexpr std::string_view kFixtureVersion = "query-fixture-1";

// Makes the database unless it holds the current fixture. Test processes
// run side by side: an advisory lock lets one of them do it, and the others
// then find it made.
void ensure_fixture_database() {
  // PostgreSQL can't drop or create the database a connection is itself on, so this work goes
  // through "postgres".
  auto admin = must_connect("postgres");
  if (!admin) return;
  // An advisory lock belongs to the server session that took it. Locking, checking, building and
  // unlocking therefore all use this one session.
  auto opened = admin->open_session();
  ASSERT_TRUE(opened) << opened.error().message;
  SqlSession& session = **opened;
  must_run(session, "SELECT pg_advisory_lock(727001)");
  // The version is kept as the comment on the database itself, so it can be read from here without
  // connecting to a database that may not exist yet.
  auto version = read_one_value(session,
                                "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE "
                                "datname = '" +
                                    std::string(kDatabase) + "'");
  ASSERT_TRUE(version) << version.error().message;
  if (*version != kFixtureVersion) {
    // FORCE ends sessions still connected to the old database; without it the DROP would fail
    // while any were open. DROP and CREATE are sent as separate statements because neither may run
    // inside a transaction block.
    must_run(session, "DROP DATABASE IF EXISTS " + std::string(kDatabase) + " WITH (FORCE)");
    must_run(session, "CREATE DATABASE " + std::string(kDatabase));
    // A PostgreSQL connection stays on one database, so the seed needs a second one while the
    // first keeps the lock.
    auto seeded = must_connect(std::string(kDatabase));
    ASSERT_TRUE(seeded);
    must_execute(*seeded, "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, qty integer)");
    // The tests count on these values: three rows, of which two have a quantity, and one NULL that
    // a comparison such as qty >= 20 leaves out.
    must_execute(*seeded, "INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL)");
    must_execute(*seeded, "CREATE VIEW stocked AS SELECT name FROM items WHERE qty IS NOT NULL");
    // Written last, after the seed: a process that dies halfway leaves a database without the
    // version, and the next run makes it anew.
    must_run(session, "COMMENT ON DATABASE " + std::string(kDatabase) + " IS '" + std::string(kFixtureVersion) + "'");
  }
  must_run(session, "SELECT pg_advisory_unlock(727001)");
}

class QueriesOnPostgres : public CommandsFixture {
 protected:
  // Runs once, before the first test, so all tests of the suite share the same tables and must
  // leave the rows as they found them.
  static void SetUpTestSuite() {
    if (test::service_env("PELMAR_PG_PORT")) ensure_fixture_database();
  }

  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    auto pg = profile("pg", "Test database", Engine::postgres);
    pg.database = std::string(kDatabase);
    save_profiles({pg});
    auto driver = must_connect(std::string(kDatabase));
    ASSERT_TRUE(driver);
    // Taken before the move below, which leaves `driver` empty.
    driver_ = driver.get();
    connect_driver("pg", std::move(driver));
  }
  SqlDriver* driver_of_test() { return driver_; }

  // Returns with the command's reply and doesn't wait for the statement to end, which lets a test
  // act while it is still running.
  Reply run(std::string_view query_id, std::string_view sql, std::string_view tab = "t1") {
    return call("run_query", {{"id", "pg"}, {"sql", sql}, {"queryId", query_id}, {"tabId", tab}, {"params", nullptr}});
  }
  // The reply to an accepted statement is its query id as a JSON string, so q1 comes back with its
  // quotes. The event returned may be query:done or query:error; callers check which.
  RecordingShell::Event run_to_end(std::string_view query_id, std::string_view sql, std::string_view tab = "t1") {
    EXPECT_EQ(run(query_id, sql, tab).json, Json(query_id).dump());
    return wait_for_end(query_id);
  }
  SqlDriver* driver_ = nullptr;  // owned by the registry

  // A result without rows gives a JSON null, so the caller's comparison fails instead of indexing
  // an empty array.
  Json first_cell(std::string_view query_id) {
    const Json rows = rows_of(query_id);
    return rows.empty() ? Json() : rows[0][0];
  }
  // Whether `sql`, read on a connection of the test's own, soon gives `expected`.
  static bool server_soon_reads(const std::string& sql, std::string_view expected) {
    // One session serves all the polls, apart from the tab under test, and values are compared as
    // text: a count of one is "1".
    auto watcher = must_connect(std::string(kDatabase));
    if (!watcher) return false;
    auto session = watcher->open_session();
    if (!session) return false;
    return test::eventually(
        [&] {
          auto value = read_one_value(**session, sql);
          return value && *value == expected;
        },
        std::chrono::seconds(10));
  }
};

TEST_F(QueriesOnPostgres, StreamsAResultSetUpToTheRowCap) {
  // 25000 rows are asked for and 10000 kept. The last kept row being 10000 shows that the cap
  // keeps the first rows, in order.
  const auto end = run_to_end("q1", "SELECT g FROM generate_series(1, 25000) g");
  EXPECT_EQ(end.name, "query:done");
  EXPECT_EQ(end.payload["rowCount"], 10000);
  EXPECT_EQ(end.payload["truncated"], true);
  const Json rows = rows_of("q1");
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.back(), Json::parse("[10000]"));

  // Sets each quantity to itself: bolt and nut match, washer's NULL doesn't, so two rows are
  // affected and the shared data stays as it was.
  const auto update = run_to_end("q2", "UPDATE items SET qty = qty WHERE qty IS NOT NULL");
  EXPECT_EQ(update.payload["affectedRows"], 2);

  const auto failed = run_to_end("q3", "SELECT nothing FROM items");
  EXPECT_EQ(failed.name, "query:error");
  // SQLSTATE 42703 is PostgreSQL's code for an undefined column.
  EXPECT_EQ(failed.payload["error"]["db"]["code"], "42703");
}

// The cells of a wide row as the window receives them, byte for byte: a guard for work on the streaming path.
TEST_F(QueriesOnPostgres, AWideRowReachesTheWindowByteForByte) {
  const auto end = run_to_end(
      "wide",
      "SELECT 7::integer AS i, 7000021::bigint AS b, 8.6415::numeric(18,4) AS n, rpad('text of row 7', 20, '.') AS t, "
      "timestamptz '2024-01-01 00:00:07+00' AS at, md5('7')::uuid AS u, "
      "jsonb_build_object('id', 7, 'name', 'item \"7\"', 'even', false, 'nested', jsonb_build_array(1.50, null)) "
      "AS jb, '{\"b\": 2,  \"a\": [1, 2.0]}'::json AS j, false AS f, 3.5::float8 AS r, '\\x00ff'::bytea AS raw, "
      "NULL::text AS nothing, 'tab\there é'::text AS esc");
  ASSERT_EQ(end.name, "query:done") << end.payload.dump();
  // Compared as dumped text, so number formats and key order count too: the numeric stays a
  // string, 1.50 inside jsonb becomes 1.5 while the json value keeps 2.0, object keys come out
  // sorted, and the bytes 00 ff arrive as base64 "AP8=".
  EXPECT_EQ(
      rows_of("wide").dump(),
      R"([[7,7000021,"8.6415","text of row 7.......","2024-01-01T00:00:07+00:00","8f14e45f-ceea-167a-5a36-dedd4bea2543",{"even":false,"id":7,"name":"item \"7\"","nested":[1.5,null]},{"a":[1,2.0],"b":2},false,3.5,"AP8=",null,"tab\there é"]])");
}

TEST_F(QueriesOnPostgres, ACancelTheServerHonoursKeepsTheTabsSession) {
  run_to_end("pid1", "SELECT pg_backend_pid()");
  const Json backend = first_cell("pid1");
  // Only started, not waited for, since the cancel has to arrive during the sleep.
  EXPECT_EQ(run("q1", "SELECT pg_sleep(30)").json, R"("q1")");
  // Until the backend waits in the sleep: a cancel while the statement is still parsed finds nothing to cancel.
  ASSERT_TRUE(server_soon_reads(
      "SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend.dump() + " AND wait_event = 'PgSleep'", "1"))
      << "the sleep never ran";
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  const auto end = wait_for_end("q1");
  EXPECT_EQ(end.name, "query:error");
  // 57014 is the SQLSTATE for a cancelled query: the server itself ended the statement, and the
  // tab sees that as an error event.
  EXPECT_EQ(end.payload["error"]["db"]["code"], "57014");
  EXPECT_TRUE(session_lost_events().empty());
  run_to_end("pid2", "SELECT pg_backend_pid()");
  // The same backend pid before and after means the same server session.
  EXPECT_EQ(first_cell("pid2"), backend) << "the tab kept its session";
}

TEST_F(QueriesOnPostgres, ATabKeepsItsTransactionAndCloseSessionRollsItBack) {
  run_to_end("q1", "BEGIN");
  run_to_end("q2", "INSERT INTO items VALUES (9, 'gear', 1)");
  run_to_end("q3", "SELECT count(*) FROM items");
  // The three seeded rows and the tab's own uncommitted one.
  EXPECT_EQ(first_cell("q3"), 4);
  run_to_end("q4", "SELECT count(*) FROM items", "t2");
  EXPECT_EQ(first_cell("q4"), 3) << "another tab does not see the open transaction";
  EXPECT_EQ(call("close_session", {{"id", "pg"}, {"tabId", "t1"}}).json, "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run_to_end("q5", "SELECT count(*) FROM items", "t1");
  EXPECT_EQ(first_cell("q5"), 3);
}

TEST_F(QueriesOnPostgres, ATerminatedSessionIsReportedLostAndReplaced) {
  run_to_end("pid", "SELECT pg_backend_pid()", "victim");
  // Session ids are strings in the session commands, while the pid arrives as a JSON number.
  const std::string victim = std::to_string(first_cell("pid").get<std::int64_t>());
  const Json sessions = Json::parse(call("list_sessions", {{"id", "pg"}}).json);
  bool listed = false;
  for (const auto& session : sessions) listed = listed || session["id"] == victim;
  EXPECT_TRUE(listed) << sessions.dump();
  EXPECT_EQ(call("kill_server_session", {{"id", "pg"}, {"sessionId", victim}, {"mode", "terminate"}}).json, "null");
  // Termination is only a signal to the backend, so the test waits until its pid has gone before
  // it uses the tab again.
  ASSERT_TRUE(server_soon_reads("SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim, "0"))
      << "the victim's backend is still there";
  // The first statement after the loss fails and reports it once; the one after that runs on a new
  // session.
  const auto lost = run_to_end("after", "SELECT 1", "victim");
  EXPECT_EQ(lost.name, "query:error");
  ASSERT_EQ(session_lost_events().size(), 1u);
  EXPECT_EQ(run_to_end("again", "SELECT 1", "victim").name, "query:done");
}

TEST_F(QueriesOnPostgres, BrowsesTheCatalogAndDatabases) {
  // The whole list is compared, so a table or view added to the seed must be added here as well.
  const Json tables = Json::parse(call("list_tables", {{"id", "pg"}}).json);
  EXPECT_EQ(tables, Json::parse(R"([{"schema":"public","name":"items","kind":"table"},)"
                                R"({"schema":"public","name":"stocked","kind":"view"}])"));
  const Json items = {{"schema", "public"}, {"name", "items"}, {"kind", "table"}};
  EXPECT_EQ(Json::parse(call("table_structure", {{"id", "pg"}, {"table", items}}).json)["columns"].size(), 3u);
  // A raw filter's value is a condition in SQL. Of the quantities 10, 20 and NULL only 20 meets
  // it, which leaves the nut row.
  const Json raw = {{"limit", 10},
                    {"offset", 0},
                    {"sort", nullptr},
                    {"filters", Json::parse(R"([{"column":"qty","op":"raw","value":"qty >= 20"}])")}};
  const Json page = Json::parse(call("fetch_rows", {{"id", "pg"}, {"table", items}, {"opts", raw}}).json);
  EXPECT_EQ(page["rows"], Json::parse(R"([[2,"nut",20]])")) << page.dump();

  const Json plan = Json::parse(call("explain_query", {{"id", "pg"}, {"sql", "SELECT * FROM items"}}).json);
  EXPECT_FALSE(plan["rows"].empty()) << plan.dump();

  const std::string made = std::string(kDatabase) + "_made";
  // Clears what an interrupted earlier run may have left, since creating a database that exists
  // would fail.
  ASSERT_TRUE(driver_of_test()->execute("DROP DATABASE IF EXISTS " + made + " WITH (FORCE)"));
  EXPECT_EQ(call("create_database", {{"id", "pg"}, {"name", made}}).json, "null");
  const Json databases = Json::parse(call("list_databases", {{"id", "pg"}}).json);
  bool found = false;
  for (const auto& database : databases) found = found || database["name"] == made;
  EXPECT_TRUE(found) << databases.dump();
  EXPECT_EQ(call("drop_database", {{"id", "pg"}, {"name", made}}).json, "null");
  const Reply refused = call("drop_database", {{"id", "pg"}, {"name", "no; such"}});
  EXPECT_EQ(Json::parse(refused.json)["message"], "invalid database name");
}

}  // namespace
}  // namespace pelmar::commands_test
