/*
 * Checks the begin, verify and rollback helpers against a fake engine that gives scripted answers
 * and records the statements sent to it. The begin tests compare the recorded statements in order,
 * the filled reset statement and the error, so adding, dropping or reordering a statement in a
 * begin shows up here. The remaining tests cover how one value is read as text, how a run's
 * outcome is passed on, what a rollback leaves behind, and how time limits round.
 */
#include "gate/read_tx/read_only_tx.hpp"

#include <gtest/gtest.h>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Member order matters: the driver is built from the engine, and the session from the driver. The
// test keeps its share of the engine, so recorded statements can still be read after the session
// was moved away. The driver is a PostgreSQL one in every case; the branch under test is chosen by
// the Engine passed to begin_read_only.
struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  FakeSqlDriver driver{engine, SqlEngine::postgres};
  std::unique_ptr<SqlSession> session = std::move(*driver.open_session());
};

// One begin: `script` sets the fake's answers, `statements` is the exact sequence expected. A
// statement with no scripted answer succeeds without rows, which is why the plain MySQL case needs
// no script.
struct BeginCase {
  const char* name;
  Engine engine;
  std::vector<std::pair<std::string, FakeAnswer>> script;
  std::vector<std::string> statements;
  std::optional<std::string> error;  // the message, when it fails
  ResetStatement reset;
};

TEST(BeginReadOnly, StatementsChecksAndResetPerEngine) {
  const std::string unverified(kReadOnlyUnverified);
  // The 500 is the milliseconds(500) passed in the loop below. Seeing three separate statements
  // also shows that this session offers no begin in one round trip, since begin_postgres would
  // otherwise return before sending them.
  const std::vector<std::string> postgres_steps{"BEGIN TRANSACTION READ ONLY ISOLATION LEVEL READ COMMITTED",
                                                "SET LOCAL statement_timeout = 500", "SHOW transaction_read_only"};
  const BeginCase cases[] = {
      {"mysql", Engine::mysql, {}, {"START TRANSACTION READ ONLY"}, std::nullopt, std::nullopt},
      {"mssql", Engine::mssql, {}, {"BEGIN TRANSACTION"}, std::nullopt, std::nullopt},
      {"redis", Engine::redis, {}, {}, std::nullopt, std::nullopt},
      {"postgres on",
       Engine::postgres,
       {{"SHOW transaction_read_only", value_answer("on")}},
       postgres_steps,
       std::nullopt,
       std::nullopt},
      {"postgres off",
       Engine::postgres,
       {{"SHOW transaction_read_only", value_answer("off")}},
       postgres_steps,
       unverified,
       std::nullopt},
      {"postgres ON in capitals",
       Engine::postgres,
       {{"SHOW transaction_read_only", value_answer("ON")}},
       postgres_steps,
       unverified,
       std::nullopt},
      {"postgres without a row", Engine::postgres, {}, postgres_steps, unverified, std::nullopt},
      {"sqlite query-only off",
       Engine::sqlite,
       {{"PRAGMA query_only", value_answer(0)}, {"PRAGMA query_only = ON", {}}},
       {"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only"},
       unverified,  // the fake's second read still says 0: the switch did not stick
       "PRAGMA query_only = OFF"},
      {"sqlite query-only already on",
       Engine::sqlite,
       {{"PRAGMA query_only", value_answer(1)}},
       {"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only", "BEGIN"},
       std::nullopt,
       std::nullopt},
      {"mysql without read-only transactions",
       Engine::mysql,
       {{"START TRANSACTION READ ONLY", FakeAnswer{{}, AppError::query("You have an error in your SQL syntax")}}},
       {"START TRANSACTION READ ONLY"},
       "You have an error in your SQL syntax",
       std::nullopt},
  };
  for (const BeginCase& test : cases) {
    // A new fixture for each case keeps scripted answers and recorded statements from leaking into
    // the next one.
    Fixture fixture;
    for (const auto& [sql, answer] : test.script) fixture.engine->answer(sql, answer);
    ResetStatement reset;
    Result<void> begun = begin_read_only(*fixture.session, test.engine, milliseconds(500), reset);
    EXPECT_EQ(fixture.engine->statements(), test.statements) << test.name;
    EXPECT_EQ(reset, test.reset) << test.name;
    if (test.error) {
      // Must be an ASSERT: the next lines read error(), which only a failed result holds. It ends
      // the whole test, so later cases don't run.
      ASSERT_FALSE(begun) << test.name;
      EXPECT_EQ(begun.error().kind, ErrorKind::queryError) << test.name;
      EXPECT_EQ(begun.error().message, *test.error) << test.name;
    } else {
      EXPECT_TRUE(begun) << test.name;
    }
  }
}

// A session whose PRAGMA query_only answers 0, then 1 once it was switched on.
class QueryOnlySession : public StubSqlSession {
 public:
  std::vector<std::string> statements;

 private:
  // Answers with the columns first and then one row, the shape read_one_value collects. The number
  // 1 reaches the check as the text "1" through its JSON form.
  Result<void> do_run(std::string_view sql, ResultSender& sender) override {
    statements.emplace_back(sql);
    if (sql == "PRAGMA query_only = ON") on_ = true;
    if (sql == "PRAGMA query_only") {
      sender.send(ResultEvent{ResultEvent::Columns{{ColumnBrief{"query_only", "INTEGER"}}}});
      sender.send(ResultEvent{ResultEvent::Rows{{ResultRow{on_ ? 1 : 0}}}});
    }
    return {};
  }
  bool on_ = false;
};

// The scripted fake gives one fixed answer per statement text, so it can't show the switch from 0
// to 1. This stateful session can, which lets the begin get past its second check and reach BEGIN
// while still asking for the reset.
TEST(BeginReadOnly, SqliteSwitchesQueryOnlyOnAndAsksToSwitchItBack) {
  QueryOnlySession session;
  ResetStatement reset;
  EXPECT_TRUE(begin_read_only(session, Engine::sqlite, seconds(5), reset));
  EXPECT_EQ(session.statements,
            (std::vector<std::string>{"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only", "BEGIN"}));
  EXPECT_EQ(reset, "PRAGMA query_only = OFF");
}

TEST(BeginReadOnly, AFailingStatementIsAnsweredUnchanged) {
  Fixture fixture;
  AppError refused = AppError::query("permission denied");
  refused.db = DbErrorDetail{};
  refused.db->code = "42501";
  // The text has to match what begin_postgres builds: one second becomes 1000 milliseconds.
  fixture.engine->answer("SET LOCAL statement_timeout = 1000", FakeAnswer{{}, refused});
  ResetStatement reset;
  Result<void> begun = begin_read_only(*fixture.session, Engine::postgres, seconds(1), reset);
  ASSERT_FALSE(begun);
  // Comparing the JSON forms covers the database detail with its code as well as the message.
  EXPECT_EQ(app_error_to_json(begun.error()), app_error_to_json(refused));
  // The begin and the timeout were sent; the failure stops it before the SHOW.
  EXPECT_EQ(fixture.engine->statements().size(), 2u);
}

// Values that aren't strings come back as JSON text, so true gives "true" and 1 gives "1". In the
// case with two result sets the 5 belongs to the second, and the first has no row, so the answer
// is none. With rows "x" and "y" only "x" is read.
TEST(ReadOneValue, FirstCellOfTheFirstResultSetAsText) {
  const std::pair<FakeAnswer, std::optional<std::string>> cases[] = {
      {value_answer("on"), "on"},
      {value_answer(true), "true"},
      {value_answer(1), "1"},
      {value_answer(nullptr), std::nullopt},
      {FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"a", "int4"}}}}}}, std::nullopt},
      {FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"a", "int4"}}}},
                   ResultEvent{ResultEvent::Columns{{ColumnBrief{"b", "int4"}}}},
                   ResultEvent{ResultEvent::Rows{{ResultRow{5}}}}}},
       std::nullopt},
      {FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"a", "text"}}}},
                   ResultEvent{ResultEvent::Rows{{ResultRow{"x"}, ResultRow{"y"}}}}}},
       "x"},
  };
  for (const auto& [answer, expected] : cases) {
    Fixture fixture;
    fixture.engine->answer("q", answer);
    Result<std::optional<std::string>> value = read_one_value(*fixture.session, "q");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, expected);
  }
}

TEST(RunForEffect, DrainsEverythingAndAnswersTheRunsOutcome) {
  Fixture fixture;
  FakeAnswer many;
  // Fifty row batches check that a long stream still ends in success; the sink answers true to
  // each event, so it never asks the run to stop.
  for (int batch = 0; batch < 50; ++batch) many.events.push_back(ResultEvent{ResultEvent::Rows{{ResultRow{batch}}}});
  fixture.engine->answer("many", many);
  fixture.engine->answer("bad", FakeAnswer{{}, AppError::query("boom")});
  EXPECT_TRUE(run_for_effect(*fixture.session, "many"));
  EXPECT_EQ(run_for_effect(*fixture.session, "bad").error().message, "boom");
}

TEST(SpawnRollback, RollsBackThenResetsThenDropsTheSessionIgnoringFailures) {
  Fixture fixture;
  // The rollback is made to fail so that the test shows the reset statement still runs after it.
  fixture.engine->answer("ROLLBACK", FakeAnswer{{}, AppError::query("no transaction in progress")});
  TaskRuntime runtime(2);
  spawn_rollback(runtime, std::move(fixture.session), "PRAGMA query_only = OFF");
  // The rollback runs in a task of the runtime, so the runtime is shut down before the recorded
  // statements are looked at. The drop count is 1 because the task owns the session and destroys
  // it when it ends.
  runtime.shutdown();
  EXPECT_EQ(fixture.engine->statements(), (std::vector<std::string>{"ROLLBACK", "PRAGMA query_only = OFF"}));
  EXPECT_EQ(fixture.engine->sessions_dropped(), 1);

  // Without a reset, the rollback must be the only statement, whichever thread sends it.
  Fixture without_reset;
  TaskRuntime other(1);
  spawn_rollback(other, std::move(without_reset.session), std::nullopt);
  other.shutdown();
  EXPECT_EQ(without_reset.engine->statements(), std::vector<std::string>{"ROLLBACK"});
}

TEST(TimeLimits, StatementTimeoutAndTimeoutMessage) {
  // Fractions are cut off, then raised to at least 1: 1'999'999 ns is 1 ms, while 1 ns becomes 0
  // and is reported as 1.
  const std::pair<nanoseconds, std::string> millis[] = {
      {milliseconds(500), "500"}, {nanoseconds(1), "1"},         {nanoseconds(0), "1"},
      {seconds(90), "90000"},     {nanoseconds(1'999'999), "1"},
  };
  for (const auto& [limit, text] : millis) EXPECT_EQ(statement_timeout_millis(limit), text);

  // 30'900 ms is cut to 30 seconds. 400 ms gives 0 from whole_seconds, and read_timeout_error
  // turns that into 1.
  const std::pair<nanoseconds, std::string> messages[] = {
      {milliseconds(400), "1"}, {milliseconds(30'900), "30"}, {seconds(0), "1"}, {seconds(120), "120"}};
  for (const auto& [limit, shown] : messages) {
    const AppError error = read_timeout_error(whole_seconds(limit));
    EXPECT_EQ(error.kind, ErrorKind::timeout);
    EXPECT_EQ(error.message, "the query took longer than " + shown +
                                 " seconds and was cancelled — narrow it down (WHERE, LIMIT, "
                                 "aggregate)");
    EXPECT_FALSE(error.detail);
    EXPECT_FALSE(error.db);
  }
}

}  // namespace
}  // namespace pelmar
