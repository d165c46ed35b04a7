/*
 * Checks the behaviour that drivers and sessions share whatever the engine: the read-only flag,
 * the defaults kept by SqlDriver and SqlSession, the rule of one operation at a time per session,
 * and LiveConnection. The defaults are reached through the stubs, which leave them in place. The
 * concurrency tests start a blocking statement on a second thread, wait until the fake engine has
 * logged it, and then act from the test thread. They must cancel or interrupt that statement
 * before collecting its result, since the fake answer ends in no other way.
 */
#include "drivers/mod/driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "drivers/mod/fake_engine.hpp"

namespace pelmar {
namespace {

// ------------------------------------------------------------ read-only --

TEST(ReadOnlyFlag, FollowsSwitchesAndRemembersEverBeingOn) {
  struct Case {
    bool opened_read_only;
    std::vector<bool> switches;
    bool read_only;
    bool ever;
  };
  // Read as opened state, switches, then the expected pair. {true, {false}, false, true} is opened
  // read-only and switched off once: writes are allowed again, but the flag still remembers.
  // {false, {false}, false, false} shows that switching off a flag that was never on does not mark
  // it.
  const Case cases[] = {
      {true, {}, true, true},       {false, {}, false, false},           {false, {false}, false, false},
      {true, {false}, false, true}, {false, {true, false}, false, true}, {false, {true, false, true}, true, true},
  };
  for (const Case& test : cases) {
    auto flag = new_read_only_flag(test.opened_read_only);
    for (bool on : test.switches) flag->set(on);
    EXPECT_EQ(flag->read_only.load(), test.read_only);
    EXPECT_EQ(flag->ever_read_only.load(), test.ever);
    // The refusal follows the current state, not the memory: after {true, false} there is none
    // although ever_read_only is true.
    EXPECT_EQ(flag->refusal().has_value(), test.read_only);
  }
}

TEST(ReadOnlyFlag, RefusalIsTheFixedQueryError) {
  auto flag = new_read_only_flag(true);
  std::optional<AppError> refusal = flag->refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, ErrorKind::queryError);
  EXPECT_EQ(refusal->message,
            "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to "
            "allow changes.");
  // Counts bytes, not characters. The dash and the two curly quotes take three bytes each in
  // UTF-8, so the 116 characters make 122 bytes.
  EXPECT_EQ(refusal->message.size(), 122u);
  EXPECT_FALSE(refusal->detail);
  EXPECT_FALSE(refusal->db);
  // set answers whether the state changed: the first call goes from on to off, the second finds it
  // off already.
  EXPECT_TRUE(flag->set(false));
  EXPECT_FALSE(flag->set(false));
}

// ------------------------------------------------------------- defaults --

class CancelCountingDriver : public StubSqlDriver {
 public:
  Result<void> cancel_backend(std::string_view id) override {
    // Logged before the refusal is decided, so the log also holds ids whose cancel failed.
    cancelled.emplace_back(id);
    if (id == "refused") return fail(AppError::query("permission denied"));
    return {};
  }
  std::vector<std::string> cancelled;
};

TEST(SqlDriverDefaults, AnswerAsTheEnginesThatKeepThem) {
  CancelCountingDriver driver;
  // terminate_backend is not overridden, so its default runs. The log below shows that it passes
  // the id on to cancel_backend, and the "refused" case that the error comes back with its message
  // intact.
  EXPECT_TRUE(driver.terminate_backend("42"));
  Result<void> refused = driver.terminate_backend("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "permission denied");
  EXPECT_EQ(driver.cancelled, (std::vector<std::string>{"42", "refused"}));

  EXPECT_TRUE(driver.list_sessions()->empty());
  EXPECT_TRUE(driver.list_databases()->empty());
  EXPECT_TRUE(driver.column_enums(TableInfo{std::nullopt, "t"})->empty());
  const std::pair<Result<void>, std::string> refusals[] = {
      {driver.create_database("x"), "this engine does not support creating databases"},
      {driver.drop_database("x"), "this engine does not support dropping databases"},
  };
  for (const auto& [result, message] : refusals) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::queryError);
    EXPECT_EQ(result.error().message, message);
    EXPECT_FALSE(result.error().db);
  }
}

TEST(SqlSessionDefaults, AnswerAsTheEnginesThatKeepThem) {
  StubSqlSession session;
  EXPECT_EQ(session.backend_id(), std::nullopt);
  session.set_flag();
  // The stub has no ping hook of its own, so this success is the default of SqlSession.
  EXPECT_TRUE(session.ping());
  // The pairs hold AppError by value, so each error is copied out before the temporary Result it
  // came from is destroyed.
  const std::pair<AppError, std::string> refusals[] = {
      {session.server_sessions().error(), "Server sessions isn't available on this engine."},
      {session.statement_statistics(10).error(), "Statement statistics isn't available on this engine."},
      {session.replication_status().error(), "Replication status isn't available on this engine."},
  };
  for (const auto& [error, message] : refusals) {
    EXPECT_EQ(error.kind, ErrorKind::queryError);
    EXPECT_EQ(error.message, message);
    EXPECT_FALSE(error.detail);
    EXPECT_FALSE(error.db);
  }
}

// ------------------------------------------------ one operation at a time --

struct BusySession {
  // Declared before the driver because members are initialised in declaration order and the
  // driver's initialiser reads engine.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  FakeSqlDriver driver{engine, SqlEngine::postgres};
  std::unique_ptr<SqlSession> session;

  BusySession() {
    // No events and no error, just wait_for_cancel: a run of this text blocks inside
    // FakeEngine::play until its stream is cancelled. Nothing really sleeps for 60 seconds.
    engine->answer("SELECT pg_sleep(60)", FakeAnswer{{}, std::nullopt, true});
    session = std::move(*driver.open_session());
  }
};

TEST(SqlSessionOperations, ASecondOperationWhileOneRunsIsRefused) {
  BusySession busy;
  auto [sender, receiver] = make_result_channel(8);
  // The lambda is mutable because it moves its captured sender into run. busy is captured by
  // reference, so it has to outlive the task; running.get() below waits for that.
  auto running = std::async(std::launch::async, [&busy, sender = std::move(sender)]() mutable {
    return busy.session->run("SELECT pg_sleep(60)", std::move(sender));
  });
  // Wait until the run holds the session, then try from this thread.
  while (busy.engine->statements().empty()) std::this_thread::yield();

  // play logs the statement before it starts waiting, so a non-empty log proves that the run is
  // inside the session. The ping is refused at once and does not queue behind the run.
  Result<void> ping = busy.session->ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, ErrorKind::internal);
  EXPECT_TRUE(ping.error().message.starts_with("pelmar: "));
  Result<void> second = busy.session->run("SELECT 1", make_result_sink([](ResultEvent&&) { return true; }));
  EXPECT_EQ(second.error().message, session_busy_error().message);
  EXPECT_EQ(busy.session->backend_id(), std::nullopt);  // exempt

  // Cancelling fires the hook that play waits on, and the run then fails with code 57014. Without
  // this step get() would block forever.
  receiver.cancel();
  Result<void> ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().db->code, "57014");
  // The log holds one statement: "SELECT 1" was refused before it reached the engine.
  EXPECT_EQ(busy.engine->statements(), std::vector<std::string>{"SELECT pg_sleep(60)"});
  EXPECT_TRUE(busy.session->ping());  // free again
}

TEST(SqlSessionOperations, NestedCallsOfTheSameOperationAreAllowed) {
  auto engine = std::make_shared<FakeEngine>();
  // The script is keyed by the prefixed text because FakeSqlSession explains by collecting a run
  // of "EXPLAIN " plus the statement on the same session. That run starts while explain is still
  // in progress, so a guard that refused nested calls would make this plan fail as busy.
  engine->answer("EXPLAIN SELECT 1", FakeAnswer{{ResultEvent{ResultEvent::Columns{{ColumnBrief{"QUERY PLAN", "text"}}}},
                                                 ResultEvent{ResultEvent::Rows{{ResultRow{"Result"}}}}}});
  FakeSqlDriver driver(engine, SqlEngine::postgres);
  auto session = std::move(*driver.open_session());
  Result<RowsPage> plan = session->explain("SELECT 1");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->rows, (std::vector<ResultRow>{{"Result"}}));
}

TEST(SqlSessionOperations, InterruptCancelsTheRunInFlight) {
  BusySession busy;
  // This run writes to a sink, so there is no receiver to cancel; interrupt has to reach it from
  // the other thread.
  auto running = std::async(std::launch::async, [&busy] {
    return busy.session->run("SELECT pg_sleep(60)", make_result_sink([](ResultEvent&&) { return true; }));
  });
  while (busy.engine->statements().empty()) std::this_thread::yield();
  busy.session->interrupt();
  EXPECT_EQ(running.get().error().db->code, "57014");
  busy.session->interrupt();  // idle: nothing to do
}

// ----------------------------------------------------- live connection --

TEST(LiveConnection, HoldsExactlyOneKindOfDriver) {
  // Uses sqlite and not the stub's default postgres, so the engine check below proves that the
  // given driver is the one returned.
  LiveConnection sql(std::make_unique<StubSqlDriver>(SqlEngine::sqlite));
  LiveConnection redis(std::make_unique<StubKvDriver>());
  ASSERT_NE(sql.sql(), nullptr);
  EXPECT_EQ(sql.sql()->engine(), SqlEngine::sqlite);
  EXPECT_EQ(sql.redis(), nullptr);
  EXPECT_EQ(redis.sql(), nullptr);
  EXPECT_NE(redis.redis(), nullptr);
}

}  // namespace
}  // namespace pelmar
