// The server-operations commands on the fake engine (the read frame, the
// lookups, the measured plan's session handling) and on a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sqlite/sqlite_test_support.hpp"
#include "ops/ops_test_support.hpp"
#include "records/table_identity.hpp"

namespace pelmar::ops_test {
namespace {

using Json = nlohmann::json;
using Statements = std::vector<std::string>;
using commands_test::error_json;
using commands_test::profile;

// What the frame sends before a read: 30000 ms is kOpsReadLimit's 30 seconds, and the SHOW checks
// that the transaction really is read-only. Tests compare the texts exactly, so a change to the
// frame's wording or order has to be repeated here.
const Statements kReadOnlyBegin{"BEGIN TRANSACTION READ ONLY ISOLATION LEVEL READ COMMITTED",
                                "SET LOCAL statement_timeout = 30000", "SHOW transaction_read_only"};

class OpsOnFakeEngine : public OpsFixture {
 protected:
  // Scripts a server on which the frame's read-only check passes, since SHOW answers "on". The
  // backend id 41 is what later tests look for among the stopped backends.
  OpsOnFakeEngine() {
    save_profiles({profile("pg", "Server"), profile("kv", "Cache", Engine::redis)});
    connect("pg");
    connect_redis("kv");
    engine->answer("SHOW transaction_read_only", value_answer("on"));
    engine->set_backend_id("41");
  }

  // The statements once every detached rollback has run.
  Statements settled_statements() {
    // Waits until as many sessions have been dropped as opened, at most 2000 pauses of 5 ms, about
    // 10 seconds. After that it returns what there is, so a missing rollback fails the comparison
    // instead of hanging the test.
    for (int attempt = 0; attempt < 2000 && engine->sessions_dropped() < engine->sessions_opened(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return engine->statements();
  }
};

// The fake has no answer for these engine reads, so each one fails inside its transaction. That is
// the harder case: the rollback has to follow a failed read too.
TEST_F(OpsOnFakeEngine, EveryReadRunsInAReadOnlyTransactionThatIsRolledBack) {
  const Json table = {{"schema", "public"}, {"name", "t"}, {"kind", "table"}};
  const struct {
    std::string_view command;
    Json arguments;
    std::string_view message;
  } cases[] = {
      {"ops_server", {{"id", "pg"}}, "server_info is not available"},
      {"ops_sessions", {{"id", "pg"}}, "Server sessions isn't available on this engine."},
      {"ops_top_queries", {{"id", "pg"}}, "Statement statistics isn't available on this engine."},
      {"ops_table_stats", {{"id", "pg"}, {"table", table}}, "table_stats is not available"},
  };
  for (const auto& test : cases) {
    // The cases share one engine whose counters and statement list keep growing, so each case
    // notes where it starts and checks only what it added.
    const int opened = engine->sessions_opened();
    const std::size_t sent = engine->statements().size();
    const Json error = error_of(call_ops(test.command, test.arguments));
    EXPECT_THAT(error["message"].get<std::string>(), ::testing::HasSubstr(test.message)) << test.command;
    const Statements all = settled_statements();
    Statements expected = kReadOnlyBegin;
    expected.emplace_back("ROLLBACK");
    // Compares the whole slice, which also proves that nothing was sent between the check and the
    // rollback.
    EXPECT_EQ(Statements(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end()), expected) << test.command;
    // A failed overview read sends no replication read.
    EXPECT_EQ(engine->sessions_opened(), opened + 1) << test.command;
  }
}

TEST_F(OpsOnFakeEngine, TheProfileAndTheWindowsConnectionComeFirst) {
  save_profiles({profile("pg", "Server"), profile("kv", "Cache", Engine::redis), profile("elsewhere", "Other")});
  // This connection belongs to another window, so its profile is found but the calling window has
  // no connection under that id.
  connect("elsewhere", SqlEngine::postgres, "other-window");
  const struct {
    std::string_view id;
    ErrorKind kind;
    std::string_view message;
  } cases[] = {
      {"gone", ErrorKind::connectionFailed, "unknown connection"},
      {"elsewhere", ErrorKind::connectionFailed, "not connected"},
      {"kv", ErrorKind::queryError, "not a SQL connection"},
  };
  for (const auto& test : cases) {
    for (std::string_view command : {"ops_server", "ops_sessions", "ops_top_queries"}) {
      EXPECT_EQ(call_ops(command, {{"id", test.id}}).json, error_json(test.kind, test.message)) << command;
    }
    // The command needs a table and a fix list to get past argument parsing; an empty list is
    // enough because the connection is checked first.
    const Json fixes = {{"id", test.id}, {"table", {{"name", "t"}, {"kind", "table"}}}, {"fixes", Json::array()}};
    EXPECT_EQ(call_ops("ops_index_fixes", fixes).json, error_json(test.kind, test.message));
  }
  // Each refusal came before a session was opened, so a wrong id costs the server nothing.
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(OpsOnFakeEngine, TopQueryLimitsAndTableTargets) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> limits[] = {
      {std::nullopt, 50}, {0, 1}, {1, 1}, {100, 100}, {1000, 100}};
  for (const auto& [given, effective] : limits) EXPECT_EQ(top_queries_limit(given), effective);
  // A negative limit is refused as a malformed argument, unlike 0, which is a valid unsigned
  // number and is raised to 1.
  EXPECT_EQ(call_ops("ops_top_queries", {{"id", "pg"}, {"limit", -1}}).outcome, Reply::Outcome::rejected);

  // The name holds double quotes to show each engine's quoting: PostgreSQL doubles them, SQL
  // Server's brackets leave them alone, and MySQL gets the raw name without its schema.
  const TableInfo table{"Sales", "order \"lines\""};
  EXPECT_EQ(table_stats_target(table, Engine::postgres), R"("Sales"."order ""lines""")");
  EXPECT_EQ(table_stats_target(table, Engine::mssql), R"([Sales].[order "lines"])");
  EXPECT_EQ(table_stats_target(table, Engine::mysql), "order \"lines\"");
}

class MeasuredOnFakeEngine : public OpsOnFakeEngine {
 protected:
  MeasuredOnFakeEngine() {
    // PostgreSQL accepts SAVEPOINT only inside a transaction block, so this error is the good
    // answer: it tells the measurement that the session is idle and may be used.
    engine->answer("SAVEPOINT pelmar_tx_probe",
                   FakeAnswer{.error = AppError::query("SAVEPOINT can only be used in transaction blocks")});
    // The key is the rewritten statement, not the text the tests send: EXPLAIN ANALYZE SELECT 1 is
    // reduced to SELECT 1 and wrapped again with the requested options.
    engine->answer("EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT 1", value_answer(R"([{"Plan":{}}])"));
  }
  Reply analyze(Json tab, bool tab_in_transaction = false) {
    return call_ops("explain_analyze", {{"id", "pg"},
                                        {"sql", "EXPLAIN ANALYZE SELECT 1"},
                                        {"tabId", std::move(tab)},
                                        {"buffers", true},
                                        {"confirmProduction", false},
                                        {"tabInTransaction", tab_in_transaction}});
  }
};

TEST_F(MeasuredOnFakeEngine, ATabWithoutASessionMeasuresOnANewOne) {
  const Json plan = answer_of(analyze("t1"));
  EXPECT_EQ(plan["format"], "pgJson");
  EXPECT_EQ(plan["statement"], "SELECT 1");
  EXPECT_EQ(plan["onTabSession"], false);
  EXPECT_TRUE(plan["resultRows"].is_null());
  // Pins the number of fields in the reply, so adding one to the plan means changing this count as
  // well.
  EXPECT_EQ(plan.size(), 8u);
  EXPECT_EQ(engine->sessions_opened(), 1);
  EXPECT_EQ(engine->statements().back(), "ROLLBACK");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event.action, "explain_analyze");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
}

// The page's own flag is enough for the refusal: no session is opened to probe, and no audit
// record is written for a measurement that never started.
TEST_F(MeasuredOnFakeEngine, AnOpenTabTransactionIsRefusedBeforeTheAuditRecord) {
  EXPECT_EQ(analyze("t1", true).json, error_json(ErrorKind::queryError, kTransactionOpen));
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(MeasuredOnFakeEngine, TheTabsSessionGoesBackOrIsEndedWhenItMayHoldTheTransaction) {
  // The key joins window, connection and tab, and has to match the one the command builds, or the
  // command would miss the parked session and open a new one.
  const std::string key = session_key(CallingWindow{"main"}, "pg", "t1");
  sessions->return_tab_session(key, std::move(*engine->open(engine)));
  const Json plan = answer_of(analyze("t1"));
  EXPECT_EQ(plan["onTabSession"], true);
  // Taking the session proves it was given back and also empties the slot for the second half of
  // the test.
  EXPECT_NE(sessions->take_tab_session(key), nullptr);
  EXPECT_TRUE(session_lost_events().empty());

  // A rollback that failed leaves the session unusable: ended on the server, dropped, and the tab told.
  engine->answer("ROLLBACK", FakeAnswer{.error = AppError::connection_failed("server closed the connection")});
  sessions->return_tab_session(key, std::move(*engine->open(engine)));
  (void)answer_of(analyze("t1"));
  // After the failed rollback nobody can tell whether the transaction is still open, so the
  // session must not be found under its key again.
  EXPECT_EQ(sessions->take_tab_session(key), nullptr);
  EXPECT_EQ(engine->stopped_backends(), Statements{"41"});
  ASSERT_EQ(ops.shell().events_named("query:session_lost").size(), 1u);
  EXPECT_EQ(ops.shell().events_named("query:session_lost")[0].payload, Json({{"connectionId", "pg"}, {"tabId", "t1"}}));
}

TEST_F(MeasuredOnFakeEngine, AMeasurementPastItsLimitIsStoppedAndTheTabsSessionEnded) {
  // Replaces the fixture's plan with an answer that comes only on cancellation, so the time limit
  // is the only way out of the measurement.
  engine->answer("EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT 1", FakeAnswer{.wait_for_cancel = true});
  const std::string key = session_key(CallingWindow{"main"}, "pg", "t1");
  sessions->return_tab_session(key, std::move(*engine->open(engine)));
  AnalyzeRequest request{.connection_id = "pg", .sql = "SELECT 1", .tab_id = "t1", .buffers = true};
  // The limit is a field of the request and not among the arguments the other tests send, so this
  // test calls the body directly. A limit of 50 ms appears in the message as 1 seconds.
  request.limit = std::chrono::milliseconds(50);
  auto plan = explain_analyze_body(ops.app(), CallingWindow{"main"}, request);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, ErrorKind::timeout);
  EXPECT_EQ(plan.error().message,
            "ANALYZE took longer than 1 seconds and was stopped (the statement was cancelled and nothing it did was "
            "kept).");
  EXPECT_EQ(sessions->take_tab_session(key), nullptr);
  EXPECT_THAT(engine->stopped_backends(), ::testing::Contains("41"));
  EXPECT_EQ(ops.shell().events_named("query:session_lost").size(), 1u);
}

class OpsOnSqlite : public OpsFixture {
 protected:
  OpsOnSqlite() {
    // The file is written before the driver connects to it. The NULL quantity still counts as a
    // row, hence the 3 rows expected later.
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);
      CREATE INDEX items_name ON items (name);
      INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL);)");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
  }
  // Must stay declared before the database path, whose initializer reads it; members are
  // initialized in the order of their declaration.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "shop.db";
};

TEST_F(OpsOnSqlite, AnswersWhatTheEngineKnowsAndSaysWhatItDoesNot) {
  const Json overview = answer_of(call_ops("ops_server", {{"id", "lite"}}));
  EXPECT_TRUE(overview["info"]["version"].is_string());
  EXPECT_TRUE(overview["replication"].is_null());
  EXPECT_EQ(overview["replicationNote"], "Replication status isn't available on this engine.");

  EXPECT_EQ(call_ops("ops_sessions", {{"id", "lite"}}).json,
            error_json(ErrorKind::queryError, "Server sessions isn't available on this engine."));

  const Json items = {{"name", "items"}, {"kind", "table"}};
  const Json stats = answer_of(call_ops("ops_table_stats", {{"id", "lite"}, {"table", items}}));
  EXPECT_EQ(stats["rows"], 3);
  EXPECT_TRUE(stats["lastVacuum"].is_null());
  // One index, not two: an INTEGER PRIMARY KEY in SQLite is the rowid itself and has no index of
  // its own.
  ASSERT_EQ(stats["indexes"].size(), 1u);
  EXPECT_EQ(stats["indexes"][0]["name"], "items_name");
  const Json missing = {{"name", "gone"}, {"kind", "table"}};
  // A table that does not exist is answered with null, not with an error.
  EXPECT_EQ(call_ops("ops_table_stats", {{"id", "lite"}, {"table", missing}}).json, "null");

  const Json fixes = Json::parse(R"([{"kind":"create","columns":["qty"]},{"kind":"drop","index":"items_name"}])");
  EXPECT_EQ(answer_of(call_ops("ops_index_fixes", {{"id", "lite"}, {"table", items}, {"fixes", fixes}})),
            Json::parse(R"(["CREATE INDEX IF NOT EXISTS \"ix_items_qty\" ON \"items\" (\"qty\");",
                           "DROP INDEX IF EXISTS \"items_name\";"])"));
  // SQLite itself would match ITEMS to items, but the catalog lookup compares names exactly, so a
  // different case counts as a missing table.
  const Json renamed = {{"name", "ITEMS"}, {"kind", "table"}};
  EXPECT_EQ(call_ops("ops_index_fixes", {{"id", "lite"}, {"table", renamed}, {"fixes", fixes}}).json,
            error_json(ErrorKind::queryError, "That table isn't in the catalog any more."));

  EXPECT_EQ(call_ops("explain_analyze", {{"id", "lite"},
                                         {"sql", "SELECT 1"},
                                         {"buffers", false},
                                         {"confirmProduction", false},
                                         {"tabInTransaction", false}})
                .json,
            error_json(ErrorKind::queryError, kMeasuredPlanEngines));
}

}  // namespace
}  // namespace pelmar::ops_test
