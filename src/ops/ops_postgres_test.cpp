// The server-operations commands against the PostgreSQL test server, in a
// database of their own ("pelmar_ops_test", made anew when its fixture
// changes): sessions with their blockers and the kill rules, measured plans
// that keep nothing, the overview, statement and table statistics and index
// fixes that the server accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "ops/ops_test_support.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::ops_test {
namespace {

using Json = nlohmann::json;
using commands_test::error_json;
using commands_test::profile;

// The SQL in ensure_fixture_database spells this name out again, so both have to change together.
constexpr std::string_view kDatabase = "pelmar_ops_test";
// Stored as the comment on the database. Change it whenever the seeding statements change, or an
// existing database with the old tables is kept.
constexpr std::string_view kFixtureVersion = "ops-fixture-1";

// Records a failure and returns null when the connection fails. ASSERT cannot be used in a
// function that returns a value, so callers check the pointer themselves.
std::unique_ptr<SqlDriver> must_connect(std::string database) {
  auto driver = connect_postgres(test::service_connect_params(Engine::postgres, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

// A failed ASSERT here leaves only this helper; the calling test is marked as failed but goes on
// with its next line.
void must_run(SqlSession& session, std::string_view sql) {
  auto done = run_for_effect(session, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Runs on a session of its own, so it sees only what other sessions have committed. An error comes
// back as its message, which then shows up in the failed comparison; SQL NULL becomes "null".
std::string value_of(SqlDriver& driver, std::string_view sql) {
  auto session = driver.open_session();
  if (!session) return session.error().message;
  auto value = read_one_value(**session, sql);
  if (!value) return value.error().message;
  return value->value_or("null");
}

// Test processes run side by side: an advisory lock lets one of them make the database.
void ensure_fixture_database() {
  // PostgreSQL cannot drop the database a session is connected to, so the work is done from
  // another one.
  auto admin = must_connect("postgres");
  ASSERT_TRUE(admin);
  auto opened = admin->open_session();
  ASSERT_TRUE(opened) << opened.error().message;
  SqlSession& session = **opened;
  // The lock belongs to this server session, so the check, the rebuild and the unlock all have to
  // use it. A second process waits here and then finds the finished database.
  must_run(session, "SELECT pg_advisory_lock(727017)");
  auto version = read_one_value(
      session, "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = 'pelmar_ops_test'");
  ASSERT_TRUE(version) << version.error().message;
  // A database without a comment reads as NULL, and an empty optional differs from every version,
  // so it is rebuilt as well.
  if (*version != kFixtureVersion) {
    // FORCE ends sessions still connected to the old database; without it the DROP would fail
    // while one is open.
    must_run(session, "DROP DATABASE IF EXISTS pelmar_ops_test WITH (FORCE)");
    must_run(session, "CREATE DATABASE pelmar_ops_test");
    // Tables, functions and extensions belong to one database, so seeding needs a connection to
    // the new one.
    auto seeded = must_connect(std::string(kDatabase));
    ASSERT_TRUE(seeded);
    for (std::string_view sql : {
             "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, qty integer)",
             "INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL)",
             "CREATE INDEX items_name ON items (name)",
             "CREATE TABLE calls (n integer)",
             "CREATE FUNCTION bump() RETURNS integer LANGUAGE sql AS 'INSERT INTO calls VALUES (1) RETURNING n'",
             "CREATE TABLE locked_rows (id integer PRIMARY KEY, n integer)",
             "INSERT INTO locked_rows VALUES (1, 0)",
             "CREATE EXTENSION pg_stat_statements",
         }) {
      auto done = seeded->execute(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
    // Written last, so only a fully seeded database carries the version; if seeding stops halfway,
    // the next run starts over.
    must_run(session, "COMMENT ON DATABASE pelmar_ops_test IS '" + std::string(kFixtureVersion) + "'");
  }
  must_run(session, "SELECT pg_advisory_unlock(727017)");
}

class OpsOnPostgres : public OpsFixture {
 protected:
  static void SetUpTestSuite() {
    // Runs before any SetUp, so it has to check for the server itself.
    if (test::service_env("PELMAR_PG_PORT")) ensure_fixture_database();
  }

  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    save_profile(profile("pg", "Test database", Engine::postgres));
    auto driver = must_connect(std::string(kDatabase));
    ASSERT_TRUE(driver);
    // Taken before the driver is moved into the registry; the pointer stays good only while the
    // registry keeps that driver.
    driver_ = driver.get();
    connect_driver("pg", std::move(driver));
  }
  // Changes the saved profile and leaves the live connection alone, which lets a test alter the
  // profile's rules in the middle of its run.
  void save_profile(ConnectionConfig pg) {
    pg.database = std::string(kDatabase);
    save_profiles({pg});
  }

  Reply analyze(std::string_view sql, std::optional<std::string> tab = std::nullopt) {
    return call_ops("explain_analyze", {{"id", "pg"},
                                        {"sql", sql},
                                        {"tabId", tab ? Json(*tab) : Json()},
                                        {"buffers", true},
                                        {"confirmProduction", false},
                                        {"tabInTransaction", false}});
  }
  Json sessions_now() { return answer_of(call_ops("ops_sessions", {{"id", "pg"}})); }

  SqlDriver* driver_ = nullptr;  // owned by the registry
};

TEST_F(OpsOnPostgres, MeasuredPlansRunOnceAndKeepNothing) {
  const Json plan = answer_of(analyze("EXPLAIN (ANALYZE, BUFFERS) SELECT count(*) FROM items;"));
  EXPECT_EQ(plan["format"], "pgJson");
  // The caller's EXPLAIN and the final semicolon are gone; the command then adds its own EXPLAIN
  // with JSON output.
  EXPECT_EQ(plan["statement"], "SELECT count(*) FROM items");
  EXPECT_EQ(plan["query"], "EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT count(*) FROM items");
  const Json measured = Json::parse(plan["plan"].get<std::string>());
  EXPECT_EQ(measured[0]["Plan"]["Actual Rows"], 1);
  EXPECT_EQ(plan["onTabSession"], false);

  // With the seeded rows this is 3:30, because sum skips the NULL quantity of the third row: 10 +
  // 20.
  const std::string before = value_of(*driver_, "SELECT count(*) || ':' || sum(qty) FROM items");
  for (std::string_view sql : {
           "INSERT INTO items VALUES (9, 'spring', 1)", "UPDATE items SET qty = 0", "DELETE FROM items",
           "WITH gone AS (DELETE FROM items RETURNING id) SELECT count(*) FROM gone",
           "EXPLAIN ANALYZE DELETE FROM items",
           "SELECT bump()",  // reads as a read; the read-only transaction stops its INSERT
       }) {
    EXPECT_EQ(analyze(sql).outcome, Reply::Outcome::rejected) << sql;
  }
  EXPECT_EQ(value_of(*driver_, "SELECT count(*) || ':' || sum(qty) FROM items"), before);
  EXPECT_EQ(value_of(*driver_, "SELECT count(*) FROM calls"), "0");
  const Json refusal = error_of(analyze("SELECT bump()"));
  // This code comes from the server, so the function call got past the check of the SQL text and
  // was stopped by the read-only transaction.
  EXPECT_EQ(refusal["db"]["code"], "25006") << refusal;  // read_only_sql_transaction
}

// The helper sends tabInTransaction as false, so the refusal has to come from probing the tab's
// session, not from the page's flag.
TEST_F(OpsOnPostgres, AMeasurementOnATabInATransactionIsRefusedAndTheTransactionKept) {
  auto opened = driver_->open_session();
  ASSERT_TRUE(opened);
  must_run(**opened, "BEGIN");
  must_run(**opened, "UPDATE items SET qty = qty + 1 WHERE id = 1");
  const std::string key = session_key(CallingWindow{"main"}, "pg", "t1");
  sessions->return_tab_session(key, std::move(*opened));
  EXPECT_EQ(analyze("SELECT 1", "t1").json, error_json(ErrorKind::queryError, kTransactionOpen));
  auto tab = sessions->take_tab_session(key);
  ASSERT_NE(tab, nullptr);
  // 11 is the seeded 10 plus the uncommitted 1, visible only inside that transaction. Reading it
  // proves that the measurement neither ended nor replaced the tab's session.
  EXPECT_EQ(read_one_value(*tab, "SELECT qty FROM items WHERE id = 1")->value_or(""), "11");
  // Puts the quantity back to 10 and frees the row for tests that use the same table.
  must_run(*tab, "ROLLBACK");
}

TEST_F(OpsOnPostgres, SessionsShowTheirBlockersAndKillingFollowsTheProfile) {
  auto holder = driver_->open_session();
  auto waiter = driver_->open_session();
  ASSERT_TRUE(holder && waiter);
  const std::string holder_id = (*holder)->backend_id().value_or("");
  const std::string waiter_id = (*waiter)->backend_id().value_or("");
  must_run(**holder, "BEGIN");
  // Uses a table of its own because the waiter's update is committed once the lock is free, so n
  // grows with every run; no test reads it.
  must_run(**holder, "UPDATE locked_rows SET n = n + 1 WHERE id = 1");
  // The update blocks until the holder's transaction ends, so it needs its own thread while the
  // test goes on reading the session list.
  auto waited = std::async(std::launch::async,
                           [&] { return run_for_effect(**waiter, "UPDATE locked_rows SET n = n + 1 WHERE id = 1"); });

  Json blocked;
  // The waiter needs a moment to reach the lock, so the list is polled, with up to 200 pauses of
  // 50 ms, about 10 seconds.
  for (int attempt = 0; attempt < 200 && blocked.is_null(); ++attempt) {
    for (const Json& row : sessions_now()) {
      if (row["id"] == waiter_id && !row["blockedBy"].empty()) blocked = row;
    }
    if (blocked.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(blocked.is_null()) << "the waiter was never listed as blocked";
  EXPECT_EQ(blocked["blockedBy"], Json::array({holder_id}));
  EXPECT_THAT(blocked["wait"].get<std::string>(), ::testing::StartsWith("Lock: "));
  const Json listed = sessions_now();
  const auto holding = std::ranges::find_if(listed, [&](const Json& row) { return row["id"] == holder_id; });
  ASSERT_NE(holding, listed.end());
  EXPECT_EQ((*holding)["state"], "idle in transaction");

  const Json kill = {{"id", "pg"}, {"sessionId", holder_id}, {"mode", "terminate"}, {"confirmProduction", false}};
  auto read_only = profile("pg", "Test database", Engine::postgres);
  read_only.read_only = true;
  // The connection is not made again, so the refusal shows that the kill command reads the saved
  // profile at the time of the call.
  save_profile(read_only);
  EXPECT_EQ(error_of(call_ops("kill_server_session", kill))["kind"], "queryError");
  // A fresh profile without the read-only mark, so this second refusal can come only from the
  // missing production confirmation.
  auto production = profile("pg", "Test database", Engine::postgres);
  production.is_production = true;
  save_profile(production);
  EXPECT_EQ(error_of(call_ops("kill_server_session", kill))["kind"], "queryError");
  // The waiter would have finished if either refused kill had ended the holder.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "still blocked";

  Json confirmed = kill;
  confirmed["confirmProduction"] = true;
  EXPECT_EQ(call_ops("kill_server_session", confirmed).json, "null");
  // Ending the holder's backend rolls its transaction back and frees the row, so the waiter's
  // update now succeeds.
  auto done = waited.get();
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_FALSE(run_for_effect(**holder, "SELECT 1"));
}

TEST_F(OpsOnPostgres, TheOverviewOfAPrimaryWithoutReplicasLeavesNoTransactionOpen) {
  const Json overview = answer_of(call_ops("ops_server", {{"id", "pg"}}));
  EXPECT_THAT(overview["info"]["version"].get<std::string>(), ::testing::StartsWith("PostgreSQL 15"));
  EXPECT_TRUE(overview["replicationNote"].is_null());
  EXPECT_EQ(overview["replication"]["role"], "primary");
  // The note is written for an empty list only, so it is checked only when the server has no links
  // to show.
  if (overview["replication"]["links"].empty()) {
    EXPECT_EQ(overview["replication"]["notes"],
              Json::array({"No replicas are connected and there are no replication slots."}));
  }
  // Every read of the command ended in its rollback.
  std::string open = "?";
  // The rollback may finish after the reply, so the count is polled, with up to 100 pauses of 20
  // ms. The query leaves out its own backend.
  for (int attempt = 0; attempt < 100 && open != "0"; ++attempt) {
    open = value_of(*driver_,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                    "pg_backend_pid() AND state LIKE 'idle in transaction%'");
    if (open != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, "0");
}

TEST_F(OpsOnPostgres, TopQueriesWithAndWithoutTheExtension) {
  (void)value_of(*driver_, "SELECT count(*) FROM items WHERE qty > 5");
  const Json report = answer_of(call_ops("ops_top_queries", {{"id", "pg"}, {"limit", 0}}));
  EXPECT_EQ(report["source"], "pg_stat_statements");
  EXPECT_EQ(report["available"], true) << report;
  // The limit of 0 was raised to 1, so exactly one statement comes back however many the extension
  // has recorded.
  EXPECT_EQ(report["queries"].size(), 1u);

  save_profiles({profile("pg", "Test database"), profile("bare", "Without the extension")});
  // The extension was created only in the fixture database, and extensions belong to one database,
  // so this connection lacks it. The command answers with a note, not an error.
  connect_driver("bare", must_connect("postgres"));
  const Json missing = answer_of(call_ops("ops_top_queries", {{"id", "bare"}}));
  EXPECT_EQ(missing["available"], false);
  EXPECT_THAT(missing["note"].get<std::string>(), ::testing::StartsWith("pg_stat_statements isn't installed"));
  EXPECT_EQ(missing["queries"], Json::array());
}

TEST_F(OpsOnPostgres, TableStatisticsAndIndexFixesTheServerAccepts) {
  const Json items = {{"schema", "public"}, {"name", "items"}, {"kind", "table"}};
  const Json stats = answer_of(call_ops("ops_table_stats", {{"id", "pg"}, {"table", items}}));
  EXPECT_EQ(stats["schema"], "public");
  EXPECT_EQ(stats["name"], "items");
  std::vector<std::string> indexes;
  for (const Json& index : stats["indexes"]) indexes.push_back(index["name"]);
  // Unlike in the SQLite test, the primary key is listed, because PostgreSQL backs it with an
  // index of its own.
  EXPECT_EQ(indexes, (std::vector<std::string>{"items_name", "items_pkey"}));
  const Json gone = {{"schema", "public"}, {"name", "no_such_table"}, {"kind", "table"}};
  EXPECT_EQ(call_ops("ops_table_stats", {{"id", "pg"}, {"table", gone}}).json, "null");

  const Json create = Json::parse(R"([{"kind":"create","columns":["qty","name"]}])");
  const Json statements = answer_of(call_ops("ops_index_fixes", {{"id", "pg"}, {"table", items}, {"fixes", create}}));
  ASSERT_EQ(statements, Json::array({R"(CREATE INDEX CONCURRENTLY IF NOT EXISTS "ix_items_qty_name" ON )"
                                     R"("public"."items" ("qty", "name");)"}));
  // Nothing ran: the index exists only once the user runs the statement.
  EXPECT_EQ(value_of(*driver_, "SELECT count(*) FROM pg_indexes WHERE indexname = 'ix_items_qty_name'"), "0");
  // CREATE INDEX CONCURRENTLY is refused inside a transaction block, so the statement is run on
  // its own, outside the read-only frame.
  ASSERT_TRUE(driver_->execute(statements[0].get<std::string>()));
  // The database outlives the run, and the check above expects exactly two indexes, so the new one
  // has to be dropped again.
  const Json drop = Json::parse(R"([{"kind":"drop","index":"ix_items_qty_name"}])");
  const Json dropping = answer_of(call_ops("ops_index_fixes", {{"id", "pg"}, {"table", items}, {"fixes", drop}}));
  ASSERT_TRUE(driver_->execute(dropping[0].get<std::string>())) << dropping;
  EXPECT_EQ(value_of(*driver_, "SELECT count(*) FROM pg_indexes WHERE indexname = 'ix_items_qty_name'"), "0");
}

}  // namespace
}  // namespace pelmar::ops_test
