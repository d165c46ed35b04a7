/*
 * Runs read-only reads against a fake engine that records the statements it receives, and checks
 * both the answer the caller gets and the exact conversation with the server. A test scripts the
 * engine's answers through the fixture, calls run_read_only, then compares what was sent with what
 * was expected. The rollback is usually sent by a detached task, so statement lists are compared
 * only after the fixture's runtime has been shut down. The cases cover reads that end in time,
 * failures before and inside the body, the time limit and a stop request.
 */
#include "gate/read_tx/read_only_runner.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The timeout is the read's own limit in milliseconds: 30 seconds gives 30000. This list therefore
// fits only Postgres reads run with seconds(30); a read limited to 30 milliseconds sends 30
// instead and spells out its own list.
const std::vector<std::string> kPostgresBegin{"BEGIN TRANSACTION READ ONLY ISOLATION LEVEL READ COMMITTED",
                                              "SET LOCAL statement_timeout = 30000", "SHOW transaction_read_only"};

// One engine, driver and runtime per test, with answers that let a plain Postgres read succeed. A
// test that needs another answer for one of these statements sets it after construction, as the
// failed check does with "off".
struct RunnerFixture {
  explicit RunnerFixture(SqlEngine kind = SqlEngine::postgres) : driver(engine, kind) {
    engine->answer("SHOW transaction_read_only", value_answer("on"));
    engine->answer("SELECT 42", value_answer(42));
    // The last argument makes the statement run until it is cancelled, so the deadline or a stop
    // always finds it still running.
    engine->answer("SELECT pg_sleep(60)", FakeAnswer{{}, std::nullopt, true});
  }

  // Waits for the detached rollback to finish.
  std::vector<std::string> statements_after_rollback() {
    // Without the wait the list could be copied before the detached task has sent its ROLLBACK.
    runtime.shutdown();
    return engine->statements();
  }

  // The member order matters: the driver's constructor is given the engine, so the engine must be
  // initialised first. The runtime comes last and is thus destroyed first, while the driver and
  // engine still exist.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  FakeSqlDriver driver;
  TaskRuntime runtime{2};
};

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The number 42 comes back as text. A missing value turns into "none", so the comparison in the
// test fails instead of an empty optional being read.
Result<std::string> read_answer(SqlSession& session) {
  Result<std::optional<std::string>> value = read_one_value(session, "SELECT 42");
  if (!value) return fail(std::move(value).error());
  return value->value_or("none");
}

TEST(RunReadOnly, ReadsInsideTheTransactionAndRollsBackAfterwards) {
  RunnerFixture fixture;
  // With an id set, the empty list of stopped backends below shows that a read ending in time
  // terminates nothing even though it could.
  fixture.engine->set_backend_id("4242");
  Result<std::string> answer =
      run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(30), read_answer);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "42");
  EXPECT_EQ(fixture.statements_after_rollback(), concat(kPostgresBegin, {"SELECT 42", "ROLLBACK"}));
  EXPECT_EQ(fixture.engine->sessions_opened(), 1);
  EXPECT_EQ(fixture.engine->sessions_dropped(), 1);
  EXPECT_TRUE(fixture.engine->stopped_backends().empty());
}

// A caller that needs the connection back at once has it by the answer; a
// rollback that fails there is left to the detached one.
TEST(RunReadOnly, ARollbackBeforeTheAnswerDropsTheSessionByThen) {
  struct Case {
    std::string_view label;
    std::optional<AppError> rollback_error;
    bool dropped_by_answer;  // else the detached rollback may drop it at any time
    // A failed rollback shows as two ROLLBACKs: the first on the calling thread, the second from
    // the detached task that takes the session over. The read's answer stays "42" in both cases.
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"the rollback answers", std::nullopt, true, concat(kPostgresBegin, {"SELECT 42", "ROLLBACK"})},
      {"the rollback fails", AppError::query("server gone"), false,
       concat(kPostgresBegin, {"SELECT 42", "ROLLBACK", "ROLLBACK"})},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.label);
    RunnerFixture fixture;
    if (each.rollback_error) fixture.engine->answer("ROLLBACK", FakeAnswer{{}, each.rollback_error});
    Result<std::string> answer = run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(30),
                                               std::stop_token(), read_answer, RollbackOn::before_answer);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "42");
    if (each.dropped_by_answer) {
      // Checked before the runtime is shut down, since the point is that the session is gone as
      // soon as the answer arrives.
      EXPECT_EQ(fixture.engine->sessions_dropped(), 1);
    }
    EXPECT_EQ(fixture.statements_after_rollback(), each.statements);
    EXPECT_EQ(fixture.engine->sessions_dropped(), 1);
  }
}

TEST(RunReadOnly, EveryRunOpensASessionOfItsOwn) {
  RunnerFixture fixture;
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(30), read_answer));
  }
  fixture.runtime.shutdown();
  EXPECT_EQ(fixture.engine->sessions_opened(), 2);
  EXPECT_EQ(fixture.engine->sessions_dropped(), 2);
}

TEST(RunReadOnly, APoolWithoutConnectionsFailsWithoutRollback) {
  RunnerFixture fixture;
  // The first failed opening is answered as it is, with no second attempt on a checked link.
  fixture.engine->fail_open(AppError::timeout("database connection timed out"));
  bool ran = false;
  Result<void> outcome = run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(30),
                                       [&ran](SqlSession&) -> Result<void> {
                                         ran = true;
                                         return {};
                                       });
  ASSERT_FALSE(outcome);
  // This timeout is the pool's, not the read's limit: the kind is the same, so the message tells
  // them apart.
  EXPECT_EQ(outcome.error().kind, ErrorKind::timeout);
  EXPECT_EQ(outcome.error().message, "database connection timed out");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fixture.statements_after_rollback().empty());
}

TEST(RunReadOnly, AFailedCheckSkipsTheBodyAndStillRollsBack) {
  RunnerFixture fixture;
  // BEGIN has already been sent when this answer is read, so a rollback is due although the body
  // never runs.
  fixture.engine->answer("SHOW transaction_read_only", value_answer("off"));
  bool ran = false;
  Result<void> outcome = run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(30),
                                       [&ran](SqlSession&) -> Result<void> {
                                         ran = true;
                                         return {};
                                       });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kReadOnlyUnverified);
  EXPECT_FALSE(ran);
  EXPECT_EQ(fixture.statements_after_rollback(), concat(kPostgresBegin, {"ROLLBACK"}));
}

TEST(RunReadOnly, ABodyFailureIsAnsweredAndSqliteIsSwitchedBack) {
  RunnerFixture fixture(SqlEngine::sqlite);
  // The first answer is the setting found before the read, the second the check after switching it
  // on. Because it was 0 at first, it has to be turned off again, and only after the ROLLBACK.
  fixture.engine->answer_in_turn("PRAGMA query_only", {value_answer(0), value_answer(1)});
  Result<void> outcome =
      run_read_only(fixture.runtime, fixture.driver, Engine::sqlite, seconds(30),
                    [](SqlSession&) -> Result<void> { return fail(AppError::query("no such table: t")); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "no such table: t");
  EXPECT_EQ(fixture.statements_after_rollback(),
            (std::vector<std::string>{"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only", "BEGIN",
                                      "ROLLBACK", "PRAGMA query_only = OFF"}));
}

TEST(RunReadOnly, AQueryOnlyThatDoesNotStickIsRefusedAndStillSwitchedBack) {
  RunnerFixture fixture(SqlEngine::sqlite);
  // It reads 0 even after being switched on, so the read is refused before BEGIN. The switch back
  // was already due from the first reading and is still sent.
  fixture.engine->answer("PRAGMA query_only", value_answer(0));
  bool ran = false;
  Result<void> outcome =
      run_read_only(fixture.runtime, fixture.driver, Engine::sqlite, seconds(30), [&ran](SqlSession&) -> Result<void> {
        ran = true;
        return {};
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, kReadOnlyUnverified);
  EXPECT_FALSE(ran);
  EXPECT_EQ(fixture.statements_after_rollback(),
            (std::vector<std::string>{"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only", "ROLLBACK",
                                      "PRAGMA query_only = OFF"}));
}

TEST(RunReadOnly, ABodyFailureAfterTheTransactionBeganIsAnsweredUnchanged) {
  RunnerFixture fixture(SqlEngine::mysql);
  fixture.engine->answer("SELECT * FROM t", FakeAnswer{{}, AppError::query("Table 'shop.t' doesn't exist")});
  Result<RowsPage> outcome =
      run_read_only(fixture.runtime, fixture.driver, Engine::mysql, seconds(30),
                    [](SqlSession& session) { return collect_results(session, "SELECT * FROM t"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Table 'shop.t' doesn't exist");
  // The SELECT appears once: an ordinary body error is not a reason to begin the read again.
  EXPECT_EQ(fixture.statements_after_rollback(),
            (std::vector<std::string>{"START TRANSACTION READ ONLY", "SELECT * FROM t", "ROLLBACK"}));
}

TEST(RunReadOnly, ATimeoutCancelsTheReadTerminatesTheBackendAndRollsBack) {
  RunnerFixture fixture;
  fixture.engine->set_backend_id("77");
  bool refused_after_deadline = false;
  Result<void> outcome = run_read_only(fixture.runtime, fixture.driver, Engine::postgres, milliseconds(30),
                                       [&](SqlSession& session) -> Result<void> {
                                         Result<void> slow = run_for_effect(session, "SELECT pg_sleep(60)");
                                         // 57014 is PostgreSQL's code for a cancelled query.
                                         EXPECT_EQ(slow.error().db->code, "57014");
                                         // Whatever the body tries next is refused at once.
                                         Result<void> next = run_for_effect(session, "SELECT 42");
                                         refused_after_deadline = !next && next.error().kind == ErrorKind::timeout;
                                         // Success is returned on purpose: past the deadline the
                                         // body's result is dropped and the timeout is answered
                                         // anyway.
                                         return {};
                                       });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::timeout);
  // The limit of 30 milliseconds is reported in whole seconds, rounded up to 1.
  EXPECT_EQ(outcome.error().message,
            "the query took longer than 1 seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)");
  EXPECT_TRUE(refused_after_deadline);
  EXPECT_EQ(fixture.engine->stopped_backends(), std::vector<std::string>{"77"});
  // No "SELECT 42" here: the refused statement never reached the engine.
  EXPECT_EQ(fixture.statements_after_rollback(),
            (std::vector<std::string>{"BEGIN TRANSACTION READ ONLY ISOLATION LEVEL READ COMMITTED",
                                      "SET LOCAL statement_timeout = 30", "SHOW transaction_read_only",
                                      "SELECT pg_sleep(60)", "ROLLBACK"}));
  EXPECT_EQ(fixture.engine->sessions_dropped(), 1);
}

TEST(RunReadOnly, ATimeoutWithoutBackendIdTerminatesNothing) {
  RunnerFixture fixture(SqlEngine::sqlite);
  // Already on before the read, so there is nothing to switch back and ROLLBACK is the last
  // statement.
  fixture.engine->answer("PRAGMA query_only", value_answer(1));
  Result<void> outcome =
      run_read_only(fixture.runtime, fixture.driver, Engine::sqlite, milliseconds(20),
                    [](SqlSession& session) { return run_for_effect(session, "SELECT pg_sleep(60)"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(fixture.engine->stopped_backends().empty());
  const std::vector<std::string> statements = fixture.statements_after_rollback();
  EXPECT_EQ(statements.back(), "ROLLBACK");
}

TEST(RunReadOnly, AStopEndsTheReadAtOnceAndTerminatesTheBackend) {
  RunnerFixture fixture;
  fixture.engine->set_backend_id("78");
  std::stop_source stop;
  // Stopped once the statement runs, long before the limit.
  std::thread stopper([&] {
    // Waits at most 3000 times 10 milliseconds, about 30 seconds, and then stops the read anyway,
    // so a read that never gets to the statement does not hold the test for the full 600 seconds.
    for (int i = 0; i < 3000; ++i) {
      const std::vector<std::string> seen = fixture.engine->statements();
      if (!seen.empty() && seen.back() == "SELECT pg_sleep(60)") break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    stop.request_stop();
  });
  Result<void> outcome = run_read_only(fixture.runtime, fixture.driver, Engine::postgres, seconds(600),
                                       stop.get_token(), [](SqlSession& session) -> Result<void> {
                                         (void)run_for_effect(session, "SELECT pg_sleep(60)");
                                         // This run is refused with the timeout error, yet the
                                         // caller gets the cancelled one, because a stop decides
                                         // the answer whatever the body returned.
                                         return run_for_effect(session, "SELECT 42");
                                       });
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Cancelled.");
  // Terminated exactly once, when the stop arrives; the termination that follows a plain timeout
  // is not reached.
  EXPECT_EQ(fixture.engine->stopped_backends(), std::vector<std::string>{"78"});
  EXPECT_EQ(fixture.statements_after_rollback().back(), "ROLLBACK");

  // Stopped before it began: no session is opened.
  RunnerFixture early;
  std::stop_source stopped;
  stopped.request_stop();
  Result<std::string> answer =
      run_read_only(early.runtime, early.driver, Engine::postgres, seconds(600), stopped.get_token(), read_answer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Cancelled.");
  EXPECT_TRUE(early.statements_after_rollback().empty());
}

TEST(RunReadOnly, RedisRunsTheBodyWithoutATransaction) {
  RunnerFixture fixture;
  // The rollback's failure stays in the detached task and does not spoil the answer.
  fixture.engine->answer("ROLLBACK", FakeAnswer{{}, AppError::query("not a SQL connection")});
  Result<std::string> answer = run_read_only(fixture.runtime, fixture.driver, Engine::redis, seconds(30), read_answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(fixture.statements_after_rollback(), (std::vector<std::string>{"SELECT 42", "ROLLBACK"}));
}

}  // namespace
}  // namespace pelmar
