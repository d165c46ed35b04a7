/*
 * Tests plan measurement against a fake engine that returns prepared answers and records the
 * statements it receives. Most fixture tests compare that record, because the order of probe,
 * begin, measurement and rollback matters as much as the returned plan. The fixture prepares
 * answers for a session with no open transaction, and single tests replace one or more of them to
 * reach a refusal or a failure. The tests after the fixture's cover the text helpers and the check
 * of a request, which need no session.
 */
#include "ops/measure_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/mod/fake_engine.hpp"
#include "ops/explain_analyze.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Statements = std::vector<std::string>;

FakeAnswer failing(std::string message) { return FakeAnswer{.error = AppError::query(std::move(message))}; }
// A column heading with no Rows event after it, which reaches the probe as a result without a
// first cell.
FakeAnswer no_rows() { return FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"n", "int"}}}}}}; }
ResultEvent columns(std::string name) {
  return ResultEvent{ResultEvent::Columns{{ColumnBrief{std::move(name), "text"}}}};
}
ResultEvent rows(std::vector<ResultRow> batch) { return ResultEvent{ResultEvent::Rows{std::move(batch)}}; }

// Longer than the fragment the code searches for, so the substring match is tested too.
constexpr std::string_view kNoTransactionBlock = "SAVEPOINT can only be used in transaction blocks";

// By default each engine's probe says that no transaction is open: PostgreSQL refuses the
// savepoint, and the other two answer 0. The read-only check answers "on", so a test that prepares
// nothing more gets as far as the measuring statement.
struct Measuring : ::testing::Test {
  Measuring() {
    engine->answer("SAVEPOINT pelmar_tx_probe", failing(std::string(kNoTransactionBlock)));
    engine->answer("SHOW transaction_read_only", value_answer("on"));
    engine->answer("SELECT @@in_transaction", value_answer(0));
    engine->answer("SELECT @@TRANCOUNT", value_answer(0));
  }
  MeasureOutcome measure(Engine kind, std::string_view statement, bool mariadb = false, bool buffers = false,
                         std::chrono::nanoseconds limit = 120s) {
    auto session = engine->open(engine);
    // The values fill MeasureRequest by position. mariadb and buffers are both bool, so swapping
    // them would still compile.
    return measure_plan(**session, {statement, limit, kind, mariadb, buffers});
  }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

// The sqlite and redis cases carry a harmless SELECT, which shows that the engine is checked
// before the statement. The WITH case is one statement that ends in a SELECT, yet it is refused
// for the DELETE inside it.
TEST_F(Measuring, RefusesOtherEnginesAndAnythingButOneReadBeforeSendingAnything) {
  const struct {
    Engine engine;
    std::string_view statement;
    std::string_view message;
  } cases[] = {
      {Engine::sqlite, "SELECT 1", kMeasuredPlanEngines},
      {Engine::redis, "SELECT 1", kMeasuredPlanEngines},
      {Engine::postgres, "SELECT 1; SELECT 2", kSingleReadOnly},
      {Engine::postgres, "DELETE FROM t", kSingleReadOnly},
      {Engine::postgres, "WITH gone AS (DELETE FROM t RETURNING *) SELECT * FROM gone", kSingleReadOnly},
      {Engine::mysql, "UPDATE t SET x = 1", kSingleReadOnly},
      {Engine::mssql, "INSERT INTO t VALUES (1)", kSingleReadOnly},
  };
  for (const auto& test : cases) {
    const MeasureOutcome outcome = measure(test.engine, test.statement);
    ASSERT_FALSE(outcome.plan) << test.statement;
    EXPECT_EQ(outcome.plan.error().message, test.message) << test.statement;
    EXPECT_EQ(outcome.plan.error().kind, ErrorKind::queryError);
    // A refusal before anything was sent must not make the caller give up the session.
    EXPECT_TRUE(outcome.clean);
  }
  // All cases share one engine, so this single check also proves that none of them sent even the
  // transaction probe.
  EXPECT_THAT(engine->statements(), ::testing::IsEmpty());
}

// The expected lists hold everything sent, in order, so an added, missing or moved statement fails
// the test. The limit of 120s must appear as 120000 milliseconds, and only in the PostgreSQL
// cases.
TEST_F(Measuring, SendsEachEnginesMeasurementInsideATransactionThatIsRolledBack) {
  engine->answer("EXPLAIN (ANALYZE TRUE, BUFFERS FALSE, FORMAT JSON) SELECT 1", value_answer(R"([{"Plan":{}}])"));
  engine->answer("EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT 1", value_answer(R"([{"Plan":{}}])"));
  // Two rows of one cell each, which must come back as one text with a line break between them.
  engine->answer("EXPLAIN ANALYZE SELECT 1",
                 FakeAnswer{{columns("EXPLAIN"), rows({ResultRow{"-> Rows: 1"}, ResultRow{"-> Scan"}})}});
  engine->answer("ANALYZE FORMAT=JSON SELECT 1", value_answer(R"({"query_block":{}})"));
  // The first MySQL case turns buffers on to show that the option changes nothing outside
  // PostgreSQL.
  const struct {
    Engine engine;
    bool mariadb;
    bool buffers;
    Statements sent;
    PlanFormat format;
    std::string_view query;
    std::string_view plan;
  } cases[] = {
      {Engine::postgres,
       false,
       false,
       {"SAVEPOINT pelmar_tx_probe", "BEGIN TRANSACTION READ ONLY", "SET LOCAL statement_timeout = 120000",
        "SHOW transaction_read_only", "EXPLAIN (ANALYZE TRUE, BUFFERS FALSE, FORMAT JSON) SELECT 1", "ROLLBACK"},
       PlanFormat::pgJson,
       "EXPLAIN (ANALYZE TRUE, BUFFERS FALSE, FORMAT JSON) SELECT 1",
       R"([{"Plan":{}}])"},
      {Engine::postgres,
       false,
       true,
       {"SAVEPOINT pelmar_tx_probe", "BEGIN TRANSACTION READ ONLY", "SET LOCAL statement_timeout = 120000",
        "SHOW transaction_read_only", "EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT 1", "ROLLBACK"},
       PlanFormat::pgJson,
       "EXPLAIN (ANALYZE TRUE, BUFFERS TRUE, FORMAT JSON) SELECT 1",
       R"([{"Plan":{}}])"},
      {Engine::mysql,
       false,
       true,
       {"SELECT @@in_transaction", "START TRANSACTION READ ONLY", "EXPLAIN ANALYZE SELECT 1", "ROLLBACK"},
       PlanFormat::mysqlTree,
       "EXPLAIN ANALYZE SELECT 1",
       "-> Rows: 1\n-> Scan"},
      {Engine::mysql,
       true,
       false,
       {"SELECT @@in_transaction", "START TRANSACTION READ ONLY", "ANALYZE FORMAT=JSON SELECT 1", "ROLLBACK"},
       PlanFormat::mariadbJson,
       "ANALYZE FORMAT=JSON SELECT 1",
       R"({"query_block":{}})"},
  };
  for (const auto& test : cases) {
    auto session = engine->open(engine);
    // The engine's record grows across the cases, so each one compares only what was added after
    // this point.
    const std::size_t before = engine->statements().size();
    const MeasureOutcome outcome = measure_plan(**session, {"SELECT 1", 120s, test.engine, test.mariadb, test.buffers});
    ASSERT_TRUE(outcome.plan) << outcome.plan.error().message;
    EXPECT_TRUE(outcome.clean);
    const Statements all = engine->statements();
    EXPECT_EQ(Statements(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), test.sent);
    EXPECT_EQ(outcome.plan->format, test.format);
    EXPECT_EQ(outcome.plan->query, test.query);
    EXPECT_EQ(outcome.plan->plan, test.plan);
    EXPECT_EQ(outcome.plan->statement, "SELECT 1");
    // The row count is filled in for SQL Server alone.
    EXPECT_FALSE(outcome.plan->result_rows);
    EXPECT_FALSE(outcome.plan->on_tab_session);
  }
}

// The statement's rows come in two batches under one heading, 2 and then 1, and must add up to 3
// without the showplan row. The reported query is the combined SET text, while the record shows
// the SET statements sent one by one and switched off again before the rollback.
TEST_F(Measuring, SqlServerCountsTheStatementsRowsAndKeepsTheShowplan) {
  engine->answer("SELECT name FROM items",
                 FakeAnswer{{columns("name"), rows({ResultRow{"a"}, ResultRow{"b"}}), rows({ResultRow{"c"}}),
                             columns("Microsoft SQL Server 2005 XML Showplan"), rows({ResultRow{"<ShowPlanXML/>"}})}});
  const MeasureOutcome outcome = measure(Engine::mssql, "SELECT name FROM items");
  ASSERT_TRUE(outcome.plan) << outcome.plan.error().message;
  EXPECT_EQ(outcome.plan->plan, "<ShowPlanXML/>");
  EXPECT_EQ(outcome.plan->result_rows, 3u);
  EXPECT_EQ(outcome.plan->format, PlanFormat::mssqlXml);
  EXPECT_EQ(outcome.plan->query, "SET STATISTICS XML, IO, TIME ON;\nSELECT name FROM items");
  EXPECT_EQ(engine->statements(),
            (Statements{"SELECT @@TRANCOUNT", "BEGIN TRANSACTION", "SET STATISTICS XML ON", "SET STATISTICS IO ON",
                        "SET STATISTICS TIME ON", "SELECT name FROM items", "SET STATISTICS XML OFF",
                        "SET STATISTICS IO OFF", "SET STATISTICS TIME OFF", "ROLLBACK"}));

  // A result without a showplan column is counted and not kept, so the plan text is empty and the
  // call fails. The rollback must still be the last statement.
  engine->answer("SELECT 2", FakeAnswer{{columns("x"), rows({ResultRow{2}})}});
  const MeasureOutcome without_plan = measure(Engine::mssql, "SELECT 2");
  ASSERT_FALSE(without_plan.plan);
  EXPECT_EQ(without_plan.plan.error().message, "The server returned no plan for this statement.");
  EXPECT_EQ(engine->statements().back(), "ROLLBACK");
}

TEST_F(Measuring, AnOpenTransactionIsLeftAloneAndNothingBegins) {
  // A savepoint that succeeds stands for an open transaction.
  engine->answer("SAVEPOINT pelmar_tx_probe", FakeAnswer{});
  const MeasureOutcome outcome = measure(Engine::postgres, "SELECT 1");
  ASSERT_FALSE(outcome.plan);
  EXPECT_EQ(outcome.plan.error().message, kTransactionOpen);
  // Neither BEGIN nor ROLLBACK may appear here, as a rollback would end the user's transaction.
  EXPECT_EQ(engine->statements(), (Statements{"SAVEPOINT pelmar_tx_probe", "RELEASE SAVEPOINT pelmar_tx_probe"}));
}

// The two view queries are written out in full because the fake answers are prepared by exact
// text.
TEST_F(Measuring, MysqlProbeFallsBackToTheTransactionViews) {
  constexpr std::string_view kPerformance =
      "SELECT COUNT(*) FROM performance_schema.events_transactions_current WHERE THREAD_ID = PS_CURRENT_THREAD_ID() "
      "AND STATE = 'ACTIVE' AND AUTOCOMMIT = 'NO'";
  constexpr std::string_view kInnodb =
      "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = CONNECTION_ID()";
  engine->answer("SELECT @@in_transaction", failing("Unknown system variable 'in_transaction'"));
  engine->answer(std::string(kPerformance), failing("SELECT command denied"));
  engine->answer(std::string(kInnodb), value_answer(0));
  // The InnoDB view answers 0, but that isn't enough when the performance_schema query fails. Its
  // message, and not the one about the variable, ends up in the error.
  const MeasureOutcome denied = measure(Engine::mysql, "SELECT 1");
  ASSERT_FALSE(denied.plan);
  EXPECT_EQ(denied.plan.error().message,
            "Couldn't check that the session has no transaction open, so nothing was run (SELECT command denied).");

  // A count without a row counts as an open transaction.
  engine->answer(std::string(kPerformance), no_rows());
  // The InnoDB answer is still 0, so the refusal comes from the performance_schema result alone.
  const MeasureOutcome open = measure(Engine::mysql, "SELECT 1");
  ASSERT_FALSE(open.plan);
  EXPECT_EQ(open.plan.error().message, kTransactionOpen);
  EXPECT_THAT(engine->statements(), ::testing::Not(::testing::Contains("START TRANSACTION READ ONLY")));
}

// Replaces the fixture's "on". The refusal comes after BEGIN, so there is a transaction to roll
// back, and the session counts as clean because that rollback succeeds.
TEST_F(Measuring, AWritableTransactionIsRefusedAndStillRolledBack) {
  engine->answer("SHOW transaction_read_only", value_answer("off"));
  const MeasureOutcome outcome = measure(Engine::postgres, "SELECT 1");
  ASSERT_FALSE(outcome.plan);
  EXPECT_THAT(outcome.plan.error().message, ::testing::StartsWith("The read-only transaction ANALYZE needs"));
  EXPECT_EQ(engine->statements().back(), "ROLLBACK");
  EXPECT_TRUE(outcome.clean);
}

// The plan and the clean flag are independent: the plan was read before the rollback failed, so it
// is kept, while the session is reported as unclean.
TEST_F(Measuring, AFailedRollbackKeepsThePlanButMarksTheSession) {
  engine->answer("EXPLAIN ANALYZE SELECT 1", value_answer("-> Rows"));
  engine->answer("ROLLBACK", failing("Lost connection to server during query"));
  const MeasureOutcome outcome = measure(Engine::mysql, "SELECT 1");
  ASSERT_TRUE(outcome.plan);
  EXPECT_EQ(outcome.plan->plan, "-> Rows");
  EXPECT_FALSE(outcome.clean);
}

// 400 microseconds would be 0 when cut down to whole milliseconds, and PostgreSQL reads a
// statement_timeout of 0 as no limit. No answer is prepared for the EXPLAIN because only the SET
// text matters here.
TEST_F(Measuring, TheStatementTimeoutIsAtLeastOneMillisecond) {
  (void)measure(Engine::postgres, "SELECT 1", false, false, std::chrono::microseconds(400));
  EXPECT_THAT(engine->statements(), ::testing::Contains("SET LOCAL statement_timeout = 1"));
}

// The two-column case has a matching name and still fails, since a showplan result has exactly one
// column. In the join, the empty row leaves no blank line, the number 2 is written as JSON, and a
// null becomes the word null.
TEST(MeasuredPlanHelpers, ShowplanColumnsAndFirstCells) {
  EXPECT_TRUE(is_showplan_result({{"Microsoft SQL Server 2005 XML Showplan", "xml"}}));
  EXPECT_FALSE(is_showplan_result({{"showplan", "xml"}, {"x", "int"}}));
  EXPECT_FALSE(is_showplan_result({{"plan", "xml"}}));
  EXPECT_EQ(join_first_cells({{"a", 1}, {}, {nlohmann::json(2)}, {nullptr}}), "a\n2\nnull");
}

// The measured flag selects how expected is read; cases that leave it out expect success.
struct RequestCase {
  Engine engine;
  std::string_view sql;
  std::string_view expected;  // the statement, or the refusal's message
  bool measured = true;
};

// The accepted cases show what is stripped: the EXPLAIN words with their options, and a closing
// semicolon. The confirmation is false throughout, which is no obstacle for these profiles.
TEST(MeasuredPlanRequest, ChecksTheTextBeforeAnythingRuns) {
  // The longer message is for text such as SELECT ';', where the semicolon stands inside a string.
  // That is one statement to the server but is refused all the same.
  const std::string semicolon =
      std::string(kSingleReadOnly) + " Send one statement, with no semicolon inside it (also not inside a string).";
  const RequestCase cases[] = {
      {Engine::postgres, "EXPLAIN (ANALYZE, BUFFERS) SELECT 1;", "SELECT 1"},
      {Engine::postgres, "explain analyze verbose select 2", "select 2"},
      {Engine::mysql, "EXPLAIN ANALYZE SELECT 1", "SELECT 1"},
      {Engine::mssql, "SELECT name FROM items;", "SELECT name FROM items"},
      {Engine::postgres, "EXPLAIN", "nothing to explain", false},
      {Engine::mysql, "EXPLAIN", "nothing to analyze", false},
      {Engine::mssql, "EXPLAIN ;", "nothing to analyze", false},
      {Engine::postgres, "SELECT ';'", semicolon, false},
      {Engine::postgres, "DELETE FROM t", kSingleReadOnly, false},
      {Engine::postgres, "SELECT 1; DELETE FROM t", kSingleReadOnly, false},
      {Engine::postgres, "SET transaction_read_only = off", kSingleReadOnly, false},
      {Engine::mysql, "SELECT @x := 1", kSingleReadOnly, false},
      {Engine::sqlite, "SELECT 1", kMeasuredPlanEngines, false},
      {Engine::redis, "GET k", kMeasuredPlanEngines, false},
  };
  for (const auto& test : cases) {
    ConnectionConfig profile;
    profile.engine = test.engine;
    auto checked = check_measured_plan_request(test.sql, profile, false);
    if (test.measured) {
      ASSERT_TRUE(checked) << test.sql << ": " << checked.error().message;
      EXPECT_EQ(*checked, test.expected);
    } else {
      ASSERT_FALSE(checked) << test.sql;
      EXPECT_EQ(checked.error().message, test.expected) << test.sql;
    }
  }
}

// Goes through the two conditions one at a time. Each refusal has its own message, so the test can
// tell which condition stopped the request.
TEST(MeasuredPlanRequest, ProductionNeedsTheProfilesLeaveAndAConfirmation) {
  ConnectionConfig profile;
  profile.engine = Engine::postgres;
  profile.is_production = true;
  // Confirmed already, yet refused: a confirmation can't replace the profile's permission.
  auto not_allowed = check_measured_plan_request("SELECT 1", profile, true);
  ASSERT_FALSE(not_allowed);
  EXPECT_THAT(not_allowed.error().message, ::testing::HasSubstr("whose profile doesn't allow that"));
  profile.assistant.allow_analyze = true;
  // Now the permission is there and only the confirmation is missing.
  auto unconfirmed = check_measured_plan_request("SELECT 1", profile, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message,
            "ANALYZE runs the statement on a production connection: confirm it in the plan panel first.");
  EXPECT_TRUE(check_measured_plan_request("SELECT 1", profile, true));
}

}  // namespace
}  // namespace pelmar
