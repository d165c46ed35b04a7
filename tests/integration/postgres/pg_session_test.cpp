// Sessions and the statement runner against the test server: streaming,
// multi-statement texts, notices, parameters, errors, the read-only
// protocol in both modes, cancellation and lost sessions, and the driver's
// writes and plans.
#include "drivers/postgres/pg_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "pg_test_support.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "support/eventually.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using test::run_collect;

bool lost_session(const AppError& error) {
  return error.kind == ErrorKind::connectionFailed || error.message.find("terminating connection") != std::string::npos;
}

class PgSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("pgcore_s");
    test::recreate_pg_database(database_, {"CREATE TABLE t (id int PRIMARY KEY, v text)",
                                           "INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 5) g"});
    driver_ = test::pg_test_driver(database_);
    ASSERT_TRUE(driver_);
  }

  std::unique_ptr<SqlSession> open(SqlDriver& driver) {
    auto session = driver.open_session();
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }

  // A pool and driver of their own whose links run through a proxy the test can cut.
  struct Proxied {
    test::StartupProxy proxy{test::StartupProxy::Mode::pass};
    std::shared_ptr<PgPool> pool;
    std::unique_ptr<PostgresDriver> driver;
  };
  std::unique_ptr<Proxied> through_proxy() {
    auto made = std::make_unique<Proxied>();
    PgConnectOptions options = test::pg_test_options(database_);
    options.port = made->proxy.port();
    auto opened = open_postgres_pool_for(options, {}, false);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return nullptr;
    made->pool = opened->pool;
    made->driver = std::make_unique<PostgresDriver>(opened->pool, new_read_only_flag(false), false);
    return made;
  }

  // Waits until the backend runs a statement containing `text`.
  // Until the backend waits on `wait_event` (a sleep's, a lock's) in the statement: it shows as active while it is
  // still being parsed, and a cancel that comes before the wait finds nothing to cancel (the server forgets it).
  void wait_until_waiting(const std::string& pid, const std::string& text, const std::string& wait_event) {
    auto watcher = open(*driver_);
    // A loaded machine starts the statement late: looked for until it runs.
    const bool running = test::eventually(
        [&] {
          auto found = run_collect(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                                 " AND state = 'active' AND wait_event = '" + wait_event +
                                                 "' AND query LIKE '%" + text + "%'");
          return found.outcome && !found.rows().empty() && found.rows()[0][0] == json(1);
        },
        std::chrono::minutes(2));
    if (!running) ADD_FAILURE() << "the statement never started";
  }

  std::string database_;
  std::unique_ptr<PostgresDriver> driver_;
};

TEST_F(PgSessionTest, StreamsRowsInBatchesOfTwoHundred) {
  auto session = open(*driver_);
  auto record = run_collect(*session, "SELECT g AS n FROM generate_series(1, 450) g");
  ASSERT_TRUE(record.outcome) << record.outcome.error().message;
  ASSERT_EQ(record.events.size(), 5U);
  EXPECT_EQ(record.events[0], (ResultEvent{ResultEvent::Columns{{ColumnBrief{"n", "INT4"}}}}));
  std::vector<std::size_t> batches;
  for (std::size_t index = 1; index < 4; ++index) {
    batches.push_back(std::get<ResultEvent::Rows>(record.events[index].value).rows.size());
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(record.done(), (ResultEvent::Done{450, 0}));
}

TEST_F(PgSessionTest, ResultShapesOfDifferentTexts) {
  auto session = open(*driver_);
  auto* postgres = dynamic_cast<PostgresSession*>(session.get());
  ASSERT_NE(postgres, nullptr);

  auto empty = run_collect(*session, "SELECT 1 AS a, 'x'::text AS b WHERE false");
  ASSERT_TRUE(empty.outcome);
  EXPECT_EQ(empty.column_sets(), (std::vector<std::vector<ColumnBrief>>{{{"a", "INT4"}, {"b", "TEXT"}}}));
  EXPECT_EQ(empty.done(), (ResultEvent::Done{0, 0}));

  auto update = run_collect(*session, "UPDATE t SET v = v");
  ASSERT_TRUE(update.outcome);
  EXPECT_TRUE(update.column_sets().empty());
  EXPECT_EQ(update.done(), (ResultEvent::Done{0, 5}));

  auto set = run_collect(*session, "SET application_name = 'pgcore'");
  ASSERT_TRUE(set.outcome);
  EXPECT_TRUE(set.column_sets().empty());
  EXPECT_EQ(set.done(), (ResultEvent::Done{0, 0}));

  // An unprepared text with several statements: one result set each.
  auto batch = run_collect(*session, "BEGIN; SELECT 1 AS a; SELECT 'x' AS b");
  ASSERT_TRUE(batch.outcome) << batch.outcome.error().message;
  EXPECT_EQ(batch.column_sets(), (std::vector<std::vector<ColumnBrief>>{{{"a", "INT4"}}, {{"b", "TEXT"}}}));
  EXPECT_EQ(batch.rows(), (std::vector<ResultRow>{{json(1)}, {json("x")}}));
  EXPECT_EQ(batch.done()->rows, 2U);
  EXPECT_TRUE(postgres->in_transaction());
  ASSERT_TRUE(run_collect(*session, "ROLLBACK").outcome);
  EXPECT_FALSE(postgres->in_transaction());

  // An error in the second statement keeps the first one's items.
  auto failing = run_collect(*session, "BEGIN; SELECT 1 AS a; SELECT nope; SELECT 2");
  ASSERT_FALSE(failing.outcome);
  EXPECT_EQ(failing.rows(), (std::vector<ResultRow>{{json(1)}}));
  EXPECT_FALSE(failing.done());
  ASSERT_TRUE(run_collect(*session, "ROLLBACK").outcome);
}

// A plain SELECT streams through COPY; texts it cannot take stay on the
// single-row path. Either way the rows, the error after some rows and the
// counts are those of the statement as written.
struct TextShapeCase {
  const char* sql;
  std::vector<ResultRow> rows;
  std::uint64_t affected = 0;             // Done's count of changed rows: none for a read
  std::optional<std::string> error_code;  // none: the run ends with Done
};

TEST_F(PgSessionTest, EveryShapeOfASelectReadsAsWritten) {
  const std::vector<TextShapeCase> cases = {
      {"SELECT g FROM generate_series(1, 3) g; \n ;", {{json(1)}, {json(2)}, {json(3)}}, 0, {}},
      {"/* first */ SELECT g FROM generate_series(1, 2) g -- the last line is a comment",
       {{json(1)}, {json(2)}},
       0,
       {}},
      {"SELECT 'a;b' AS s", {{json("a;b")}}, 0, {}},
      {"SELECT id FROM t WHERE id < 3 ORDER BY id FOR UPDATE", {{json(1)}, {json(2)}}, 0, {}},
      {"SHOW client_encoding", {{json("UTF8")}}, 0, {}},
      {"SELECT NULL::int AS a, 'x'::text AS b, 1.50::numeric AS c, '{\"k\": [1]}'::jsonb AS d",
       {{json(nullptr), json("x"), json("1.50"), json::parse(R"({"k":[1]})")}},
       0,
       {}},
      {"SELECT g FROM generate_series(1, 0) g", {}, 0, {}},
      // The rows of the batches filled before the error arrive; the rest are dropped.
      {"SELECT 1 / (300 - g) AS r FROM generate_series(1, 500) g", std::vector<ResultRow>(200, ResultRow{json(0)}), 0,
       "22012"},
  };
  auto session = open(*driver_);
  for (const TextShapeCase& shape : cases) {
    SCOPED_TRACE(shape.sql);
    auto record = run_collect(*session, shape.sql);
    EXPECT_EQ(record.rows(), shape.rows);
    if (shape.error_code) {
      ASSERT_FALSE(record.outcome);
      ASSERT_TRUE(record.outcome.error().db);
      EXPECT_EQ(record.outcome.error().db->code, *shape.error_code);
      EXPECT_FALSE(record.outcome.error().db->context) << *record.outcome.error().db->context;
      EXPECT_FALSE(record.done());
    } else {
      ASSERT_TRUE(record.outcome) << record.outcome.error().message;
      EXPECT_EQ(record.column_sets().size(), 1U);
      EXPECT_EQ(record.done(), (ResultEvent::Done{shape.rows.size(), shape.affected}));
    }
  }
  // The failed statement left the session as it was.
  EXPECT_EQ(run_collect(*session, "SELECT count(*) FROM t").rows(), (std::vector<ResultRow>{{json(5)}}));
}

// Only statements that change rows report a count; a SELECT's tag carries
// its row count, which is no change.
TEST_F(PgSessionTest, OnlyChangesReportAffectedRows) {
  struct Case {
    const char* sql;
    std::uint64_t affected;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM t", 0},
      {"INSERT INTO t VALUES (6, 'a'), (7, 'b')", 2},
      {"INSERT INTO t VALUES (8, 'c') RETURNING id", 1},
      {"UPDATE t SET v = 'w' WHERE id > 5", 3},
      {"UPDATE t SET v = 'x' WHERE id = 6 RETURNING id, v", 1},
      {"CREATE TABLE t_copy AS SELECT * FROM t", 8},
      {"DELETE FROM t WHERE id > 5", 3},
  };
  auto session = open(*driver_);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    auto record = run_collect(*session, item.sql);
    ASSERT_TRUE(record.outcome) << record.outcome.error().message;
    ASSERT_TRUE(record.done());
    EXPECT_EQ(record.done()->affected, item.affected);
  }
}

TEST_F(PgSessionTest, NoticesFollowTheResultsInOrderUpToFiveHundred) {
  auto session = open(*driver_);
  auto record =
      run_collect(*session, "DO $$ BEGIN RAISE NOTICE 'one'; RAISE WARNING 'two'; RAISE INFO 'three'; END $$");
  ASSERT_TRUE(record.outcome) << record.outcome.error().message;
  EXPECT_EQ(record.messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(std::holds_alternative<ResultEvent::Done>(record.events[0].value));

  auto many = run_collect(*session, "DO $$ BEGIN FOR i IN 1..600 LOOP RAISE NOTICE 'n%', i; END LOOP; END $$");
  ASSERT_TRUE(many.outcome);
  ASSERT_EQ(many.messages().size(), kRunNoticeLimit);
  EXPECT_EQ(many.messages().front(), "n1");
  EXPECT_EQ(many.messages().back(), "n500");

  // Notices of a failing run still arrive.
  auto failed = run_collect(*session, "DO $$ BEGIN RAISE NOTICE 'before'; PERFORM 1 / 0; END $$");
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.messages(), (std::vector<std::string>{"before"}));
}

TEST_F(PgSessionTest, ParametersBindByKindAndUnpreparedTextsRefuseThem) {
  auto session = open(*driver_);
  auto record =
      run_collect(*session, "SELECT $1::int + 1 AS a, $2 AS b, $3::text AS c, $4::date AS d",
                  {std::int64_t{41}, std::string("txt"), ParamNull{},
                   std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{1}}});
  ASSERT_TRUE(record.outcome) << record.outcome.error().message;
  EXPECT_EQ(record.rows(), (std::vector<ResultRow>{{json(42), json("txt"), json(nullptr), json("2024-03-01")}}));

  auto refused = run_collect(*session, "SET statement_timeout = $1", {std::int64_t{5}});
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message, kUnpreparedParamsRefusal);
  EXPECT_FALSE(refused.outcome.error().db);
}

TEST_F(PgSessionTest, ServerErrorsKeepTheirFields) {
  auto session = open(*driver_);
  auto missing = run_collect(*session, "SELECT * FROM nope");
  ASSERT_FALSE(missing.outcome);
  const AppError& error = missing.outcome.error();
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  EXPECT_EQ(error.message, "relation \"nope\" does not exist");
  ASSERT_TRUE(error.db);
  EXPECT_EQ(error.db->code, "42P01");
  EXPECT_EQ(error.db->position, 15U);
  EXPECT_EQ(error.db->severity, "ERROR");

  auto raised = run_collect(
      *session, "DO $$ BEGIN RAISE EXCEPTION 'boom' USING DETAIL = 'the detail', HINT = 'the hint'; END $$");
  ASSERT_FALSE(raised.outcome);
  const AppError& boom = raised.outcome.error();
  EXPECT_EQ(boom.message, "boom");
  ASSERT_TRUE(boom.db);
  EXPECT_EQ(boom.db->code, "P0001");
  EXPECT_EQ(boom.db->detail, "the detail");
  EXPECT_EQ(boom.db->hint, "the hint");
  ASSERT_TRUE(boom.db->context);
  EXPECT_NE(boom.db->context->find("PL/pgSQL function"), std::string::npos);

  // The session goes on after an error.
  EXPECT_TRUE(run_collect(*session, "SELECT 1").outcome);
}

struct ReadOnlyStep {
  const char* sql;
  std::optional<std::string_view> refusal;  // the protocol's own refusal
  std::optional<const char*> server_code;   // the server's error
};

void run_steps(SqlSession& session, const std::vector<ReadOnlyStep>& steps) {
  for (const ReadOnlyStep& step : steps) {
    auto record = run_collect(session, step.sql);
    if (!step.refusal && !step.server_code) {
      EXPECT_TRUE(record.outcome) << step.sql << ": " << record.outcome.error().message;
      continue;
    }
    ASSERT_FALSE(record.outcome) << step.sql;
    if (step.refusal) {
      EXPECT_EQ(record.outcome.error().message, *step.refusal) << step.sql;
      EXPECT_FALSE(record.outcome.error().db) << step.sql;
    } else {
      ASSERT_TRUE(record.outcome.error().db) << step.sql << ": " << record.outcome.error().message;
      EXPECT_EQ(record.outcome.error().db->code, *step.server_code) << step.sql;
    }
  }
}

TEST_F(PgSessionTest, ReadOnlyCheckedMode) {
  auto read_only = test::pg_test_driver(database_, true);
  ASSERT_TRUE(read_only);
  ASSERT_TRUE(read_only->startup_read_only());
  auto session = open(*read_only);
  run_steps(*session, {
                          {"SELECT 1", {}, {}},
                          {"UPDATE t SET v = 'x'", {}, "25006"},
                          {"BEGIN; SELECT 1", kTransactionInBatch, {}},
                          {"SELECT 1;;", {}, {}},
                          {"BEGIN READ WRITE", {}, {}},
                          {"UPDATE t SET v = 'x'", kNotReadOnlyNow, {}},
                          {"ROLLBACK", {}, {}},
                          {"BEGIN", {}, {}},
                          {"UPDATE t SET v = 'x'", {}, "25006"},
                          {"ROLLBACK", {}, {}},
                      });
  EXPECT_EQ(read_only->read_only_error()->message, kReadOnlyRefusal);
  auto write = session->prepare_write();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, kReadOnlyRefusal);
  auto executed = read_only->execute("UPDATE t SET v = 'x'");
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().message, kReadOnlyRefusal);

  // Switched to writable: the session's read-only default is switched off
  // before its next statement.
  read_only->set_read_only(false);
  run_steps(*session, {{"UPDATE t SET v = 'w' WHERE id = 1", {}, {}}});
  EXPECT_TRUE(session->prepare_write());
  EXPECT_TRUE(read_only->execute("UPDATE t SET v = 'w' WHERE id = 2"));
}

TEST_F(PgSessionTest, ReadOnlyWrappedMode) {
  auto session = open(*driver_);
  driver_->set_read_only(true);
  run_steps(*session, {
                          {"SELECT v FROM t WHERE id = 1", {}, {}},
                          {"DELETE FROM t", {}, "25006"},
                          {"BEGIN", kTransactionNotReadOnly, {}},
                          {"START TRANSACTION", kTransactionNotReadOnly, {}},
                          {"BEGIN READ ONLY READ WRITE", kTransactionNotReadOnly, {}},
                          {"begin isolation level serializable read only", {}, {}},
                          {"COMMIT", {}, {}},
                          {"START TRANSACTION READ ONLY", {}, {}},
                          {"rollback work;", {}, {}},
                          {"SELECT CASE WHEN true THEN 1 END; SELECT 2", kTransactionInBatch, {}},
                          {"SELECT 'begin'", {}, {}},
                          {"ABORT", {}, {}},
                      });
  driver_->set_read_only(false);
  auto count = run_collect(*session, "DELETE FROM t WHERE id = 5");
  ASSERT_TRUE(count.outcome) << count.outcome.error().message;
  EXPECT_EQ(count.done()->affected, 1U);
}

TEST_F(PgSessionTest, CancellingALongSleepEndsItAndKeepsTheSession) {
  auto session = open(*driver_);
  const std::string pid = *session->backend_id();
  EXPECT_EQ(session->backend_id(), pid);

  // The consumer goes away: the statement is cancelled and the run ends.
  ResultChannel channel = make_result_channel(8);
  Result<void> outcome;
  std::thread runner([&] { outcome = session->run("SELECT pg_sleep(30)", std::move(channel.sender)); });
  wait_until_waiting(pid, "pg_sleep(30)", "PgSleep");
  channel.receiver.cancel();
  runner.join();
  EXPECT_TRUE(outcome) << outcome.error().message;
  auto after = run_collect(*session, "SELECT 1 AS one");
  ASSERT_TRUE(after.outcome) << after.outcome.error().message;
  EXPECT_EQ(after.rows(), (std::vector<ResultRow>{{json(1)}}));

  // The driver's cancel of the backend: the statement fails as cancelled.
  Result<void> cancelled;
  std::thread second([&] { cancelled = run_collect(*session, "SELECT pg_sleep(30)").outcome; });
  wait_until_waiting(pid, "pg_sleep(30)", "PgSleep");
  EXPECT_TRUE(driver_->cancel_backend(pid));
  second.join();
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(cancelled.error().db);
  EXPECT_EQ(cancelled.error().db->code, "57014");
  EXPECT_TRUE(run_collect(*session, "SELECT 1").outcome);
}

// A statement waiting on another session's lock while it is parsed (or a
// COPY before its first answer) is stopped when its consumer goes away, not
// once the lock is let go; the session answers the next statement.
TEST_F(PgSessionTest, ACancelledReadWaitingOnALockEndsWhileTheLockIsHeld) {
  auto holder = open(*driver_);
  ASSERT_TRUE(run_collect(*holder, "CREATE TABLE held (id int)").outcome);
  for (const std::string& read : {std::string("SELECT id FROM held"), std::string("SELECT id, id + 1 FROM held")}) {
    SCOPED_TRACE(read);
    ASSERT_TRUE(run_collect(*holder, "BEGIN").outcome);
    ASSERT_TRUE(run_collect(*holder, "LOCK TABLE held IN ACCESS EXCLUSIVE MODE").outcome);
    auto session = open(*driver_);
    const std::string pid = *session->backend_id();
    ResultChannel channel = make_result_channel(8);
    Result<void> outcome;
    std::promise<void> ended;
    std::thread runner([&] {
      outcome = session->run(read, std::move(channel.sender));
      ended.set_value();
    });
    wait_until_waiting(pid, "held", "relation");
    channel.receiver.cancel();
    // Bounded, so that the old wait fails the test instead of holding it.
    const bool stopped = ended.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the read went on waiting for the lock";
    ASSERT_TRUE(run_collect(*holder, "ROLLBACK").outcome);
    runner.join();
    EXPECT_TRUE(outcome) << outcome.error().message;
    auto after = run_collect(*session, "SELECT 1 AS one");
    ASSERT_TRUE(after.outcome) << after.outcome.error().message;
    EXPECT_EQ(after.rows(), (std::vector<ResultRow>{{json(1)}}));
  }
}

TEST_F(PgSessionTest, BackendIdsAreCheckedAndAnswered) {
  auto bad = driver_->cancel_backend("12a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
  EXPECT_EQ(bad.error().message, "bad session id");
  EXPECT_FALSE(driver_->terminate_backend(""));
  EXPECT_TRUE(driver_->cancel_backend("12345"));
  auto gone = driver_->terminate_backend("999999");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Session 999999 was not terminated — it may have ended already.");
}

TEST_F(PgSessionTest, TerminatedBackendIsALostSession) {
  auto session = open(*driver_);
  ASSERT_TRUE(driver_->terminate_backend(*session->backend_id()));
  const std::size_t before = driver_->pool()->size();
  auto record = run_collect(*session, "SELECT 1");
  ASSERT_FALSE(record.outcome);
  EXPECT_TRUE(lost_session(record.outcome.error())) << record.outcome.error().message;
  // The dead connection is closed, not given back to the pool.
  session.reset();
  EXPECT_EQ(driver_->pool()->size(), before - 1);
  EXPECT_TRUE(driver_->ping());
}

// A read's link given back just before is not pinged: one whose backend
// the server ended meanwhile fails the transaction's first statement, and
// the read starts over on a tested link.
TEST_F(PgSessionTest, AReadWhoseRecentLinkTheServerEndedStartsOverOnANewOne) {
  TaskRuntime runtime(2);
  const auto read_backend = [&] {
    return run_read_only(runtime, *driver_, Engine::postgres, std::chrono::seconds(10),
                         [](SqlSession& session) { return read_one_value(session, "SELECT pg_backend_pid()::text"); });
  };
  auto first = read_backend();
  ASSERT_TRUE(first && *first) << (first ? "no pid" : first.error().message);
  // The rollback gives the link back before the read answers; waited for
  // all the same, as where it runs on a thread of its own.
  for (int wait = 0; wait < 400 && driver_->pool()->idle_count() != 1; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(driver_->pool()->idle_count(), 1U);
  auto other = test::pg_test_driver(database_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->terminate_backend(**first));
  auto watcher = open(*other);
  ASSERT_TRUE(test::eventually(
      [&] {
        auto left = run_collect(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + **first);
        return left.outcome && !left.rows().empty() && left.rows()[0][0] == json(0);
      },
      std::chrono::seconds(10)))
      << "the backend did not end";
  auto second = read_backend();
  ASSERT_TRUE(second && *second) << (second ? "no pid" : second.error().message);
  EXPECT_NE(**second, **first);
}

// A read whose statement of the program's own the link kept by a name the
// server has since dropped (a pooler's or another user's DEALLOCATE ALL or
// DISCARD ALL on the same link) begins again, the text parsed anew, instead
// of failing once; the pipeline that begins it knows no name of its own yet.
TEST_F(PgSessionTest, AReadAfterTheServerDroppedItsKeptStatementsAnswers) {
  TaskRuntime runtime(2);
  constexpr std::string_view kOwn = "SELECT pg_backend_pid()::text, $1::text";
  const auto own_read = [&](const std::string& value) {
    return run_read_only(
        runtime, *driver_, Engine::postgres, std::chrono::seconds(10), {},
        [&](SqlSession& session) -> Result<std::string> {
          Result<RowsPage> page =
              collect_own_results_with_params(session, kOwn, {ParamValue(std::in_place_type<std::string>, value)});
          if (!page) return fail(std::move(page).error());
          if (page->rows.size() != 1) return std::string("no row");
          return page->rows[0][0].get<std::string>() + " " + page->rows[0][1].get<std::string>();
        },
        RollbackOn::before_answer);
  };
  for (const std::string_view dropping : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    SCOPED_TRACE(dropping);
    driver_ = test::pg_test_driver(database_);
    ASSERT_TRUE(driver_);
    auto first = own_read("first");
    ASSERT_TRUE(first) << first.error().message;
    const std::string backend = first->substr(0, first->find(' '));
    ASSERT_EQ(driver_->pool()->idle_count(), 1U);
    {
      auto between = open(*driver_);
      ASSERT_EQ(between->backend_id(), std::optional<std::string>(backend)) << "the same link";
      ASSERT_TRUE(run_collect(*between, std::string(dropping)).outcome);
    }
    auto second = own_read("second");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, backend + " second") << "answered on the same link";
    auto third = own_read("third");
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(*third, backend + " third");
  }
}

// A rollback sent without its answer ends the transaction on the server at
// once (another session's ALTER TABLE then takes its lock), and whatever the
// link does next reads that answer first, never in place of its own.
struct NextUse {
  const char* name;
  bool read_only;  // the connection in the read-only protocol
  std::function<std::string(SqlSession&, PostgresConnection&)> use;
  std::string expected;
};

TEST_F(PgSessionTest, ARollbackSentUnansweredIsReadBeforeTheLinksNextUse) {
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  const std::vector<NextUse> uses = {
      {"a query", false,
       [](SqlSession& session, PostgresConnection&) {
         auto value = read_one_value(session, "SELECT 'q'");
         return value ? value->value_or("null") : value.error().message;
       },
       "q"},
      {"a query in the read-only protocol", true,
       [](SqlSession& session, PostgresConnection&) {
         auto value = read_one_value(session, "SELECT 'w'");
         return value ? value->value_or("null") : value.error().message;
       },
       "w"},
      {"a pipeline", false,
       [&](SqlSession&, PostgresConnection& link) {
         auto results = link.pipeline({"SELECT 'l'", "SELECT 'm'"}, deadline());
         return results ? std::string((*results)[0].value(0, 0)) + std::string((*results)[1].value(0, 0))
                        : results.error().message;
       },
       "lm"},
      {"a prepare", false,
       [](SqlSession&, PostgresConnection& link) {
         auto described = link.prepare("SELECT 1 AS p", {});
         return described ? std::string(described->column_name(0)) : described.error().message;
       },
       "p"},
      {"a copy", false,
       [](SqlSession&, PostgresConnection& link) {
         if (auto sent = link.send_copy_out("COPY (SELECT 'c') TO STDOUT"); !sent) return sent.error().message;
         std::string_view row;
         auto got = link.copy_row(row);
         std::string text = got && *got ? std::string(row) : "no row";
         link.drain();
         return text;
       },
       "c\n"},
      {"the read's begin", false,
       [](SqlSession& session, PostgresConnection&) {
         auto begun = session.begin_read_only_at_once(std::chrono::milliseconds(5000));
         std::string answer = !begun ? "none" : !*begun ? begun->error().message : **begun ? "read-only" : "writable";
         (void)session.roll_back();
         return answer;
       },
       "read-only"},
      {"a ping", false,
       [](SqlSession& session, PostgresConnection&) {
         auto pinged = session.ping();
         return pinged ? std::string("alive") : pinged.error().message;
       },
       "alive"},
  };
  // On a driver of its own, which stays writable.
  auto writer = test::pg_test_driver(database_);
  ASSERT_TRUE(writer);
  auto other = open(*writer);
  ASSERT_TRUE(run_collect(*other, "SET lock_timeout = '2s'").outcome);
  for (const NextUse& next : uses) {
    SCOPED_TRACE(next.name);
    driver_->set_read_only(next.read_only);
    auto session = open(*driver_);
    auto* postgres = dynamic_cast<PostgresSession*>(session.get());
    ASSERT_NE(postgres, nullptr);
    ASSERT_TRUE(run_collect(*session, "BEGIN READ ONLY").outcome);
    ASSERT_TRUE(run_collect(*session, "SELECT count(*) FROM t").outcome);
    ASSERT_TRUE(session->roll_back_unanswered());
    EXPECT_FALSE(postgres->in_transaction());
    auto altered = run_collect(*other, "ALTER TABLE t ALTER COLUMN v SET DEFAULT 'd'");
    EXPECT_TRUE(altered.outcome) << altered.outcome.error().message;
    EXPECT_EQ(next.use(*session, postgres->connection()), next.expected);
    EXPECT_FALSE(postgres->connection().in_transaction_block());
    EXPECT_FALSE(session->link_lost());
    driver_->set_read_only(false);
  }
}

// A read's rollback leaves before the read answers, flushed, not held for the
// link's next use: the link is idle in the pool at once and another
// session's ALTER TABLE on the table read takes its lock.
TEST_F(PgSessionTest, AReadsRollbackLeavesBeforeItAnswers) {
  TaskRuntime runtime(1);
  auto writer = test::pg_test_driver(database_);
  ASSERT_TRUE(writer);
  auto other = open(*writer);
  ASSERT_TRUE(run_collect(*other, "SET lock_timeout = '2s'").outcome);
  for (int read = 0; read < 3; ++read) {
    auto count = run_read_only(runtime, *driver_, Engine::postgres, std::chrono::seconds(10),
                               [](SqlSession& session) { return read_one_value(session, "SELECT count(*) FROM t"); });
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, std::optional<std::string>("5"));
    EXPECT_EQ(driver_->pool()->idle_count(), 1U);
    auto altered = run_collect(*other, "ALTER TABLE t ALTER COLUMN v SET DEFAULT 'd" + std::to_string(read) + "'");
    EXPECT_TRUE(altered.outcome) << altered.outcome.error().message;
  }
}

// Where the session must run something before its rollback (switching
// writes back on), it keeps the answered way.
TEST_F(PgSessionTest, ARollbackThatWaitsOnASwitchBackIsNotSentUnanswered) {
  auto session = open(*driver_);
  auto* postgres = dynamic_cast<PostgresSession*>(session.get());
  ASSERT_NE(postgres, nullptr);
  driver_->set_read_only(true);
  ASSERT_TRUE(run_collect(*session, "BEGIN READ ONLY").outcome);
  driver_->set_read_only(false);
  EXPECT_FALSE(session->roll_back_unanswered());
  EXPECT_TRUE(postgres->in_transaction());
  EXPECT_TRUE(session->roll_back());
  EXPECT_FALSE(postgres->in_transaction());
  EXPECT_FALSE(postgres->connection().in_transaction_block());
}

// A link cut while the rollback's answer is owed fails its next use as a
// lost connection and is closed, not given back.
TEST_F(PgSessionTest, ALinkCutBeforeTheRollbacksAnswerIsALostConnection) {
  const std::unique_ptr<Proxied> proxied = through_proxy();
  ASSERT_TRUE(proxied);
  test::StartupProxy& proxy = proxied->proxy;
  auto session = open(*proxied->driver);
  ASSERT_TRUE(run_collect(*session, "BEGIN READ ONLY").outcome);
  ASSERT_TRUE(session->roll_back_unanswered());
  proxy.cut_all();
  auto record = run_collect(*session, "SELECT 1");
  ASSERT_FALSE(record.outcome);
  EXPECT_EQ(record.outcome.error().kind, ErrorKind::connectionFailed) << record.outcome.error().message;
  EXPECT_TRUE(record.rows().empty());
  EXPECT_TRUE(session->link_lost());
  const std::size_t before = proxied->pool->size();
  session.reset();
  EXPECT_EQ(proxied->pool->size(), before - 1);
}

// The id is asked once per pooled connection: a connection that replaced a
// terminated one answers its own.
TEST_F(PgSessionTest, EachSessionAnswersTheBackendItRunsOn) {
  const auto asked = [](SqlSession& session) {
    auto record = run_collect(session, "SELECT pg_backend_pid()::text");
    return record.outcome && !record.rows().empty() ? record.rows()[0][0] : json();
  };
  for (int round = 0; round < 3; ++round) {
    auto session = open(*driver_);
    ASSERT_TRUE(session);
    EXPECT_EQ(json(*session->backend_id()), asked(*session));
  }
  auto held = open(*driver_);
  ASSERT_TRUE(held);
  const std::string first = *held->backend_id();
  // Held meanwhile, so that the termination runs on another connection.
  ASSERT_TRUE(driver_->terminate_backend(first));
  held.reset();
  int answered = 0;
  for (int round = 0; round < 4; ++round) {
    auto session = open(*driver_);
    ASSERT_TRUE(session);
    const json pid = asked(*session);
    if (pid.is_null()) continue;  // the terminated one, found dead and closed
    EXPECT_NE(*session->backend_id(), first);
    EXPECT_EQ(json(*session->backend_id()), pid);
    ++answered;
  }
  EXPECT_GE(answered, 3);
}

TEST_F(PgSessionTest, DroppedConnectionMidStreamFailsAsConnectionFailed) {
  const std::unique_ptr<Proxied> proxied = through_proxy();
  ASSERT_TRUE(proxied);
  test::StartupProxy& proxy = proxied->proxy;
  auto session = open(*proxied->driver);

  ResultChannel channel = make_result_channel(2);
  Result<void> outcome;
  std::thread runner(
      [&] { outcome = session->run("SELECT g FROM generate_series(1, 5000000) g", std::move(channel.sender)); });
  ASSERT_TRUE(channel.receiver.receive());  // the columns
  ASSERT_TRUE(channel.receiver.receive());  // the first rows
  proxy.cut_all();
  while (channel.receiver.receive()) {
  }
  runner.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::connectionFailed) << outcome.error().message;
  const std::size_t before = proxied->pool->size();
  session.reset();
  EXPECT_EQ(proxied->pool->size(), before - 1);
}

TEST_F(PgSessionTest, PlansRunInsideAReadOnlyTransaction) {
  auto plan = driver_->explain("SELECT $1::int + $2::int");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->columns, (std::vector<ColumnBrief>{{"QUERY PLAN", "JSON"}}));
  ASSERT_EQ(plan->rows.size(), 1U);
  EXPECT_TRUE(plan->rows[0][0].is_array());
  EXPECT_EQ(plan->query, "EXPLAIN (FORMAT JSON, COSTS TRUE) SELECT $1::int + $2::int");

  auto analyze = driver_->explain("EXPLAIN (ANALYZE) DELETE FROM t");
  ASSERT_FALSE(analyze);
  ASSERT_TRUE(analyze.error().db);
  EXPECT_EQ(analyze.error().db->code, "25006");

  auto session = open(*driver_);
  auto session_plan = session->explain("SELECT * FROM t");
  ASSERT_TRUE(session_plan) << session_plan.error().message;
  EXPECT_EQ(session_plan->rows.size(), 1U);
  EXPECT_EQ(run_collect(*session, "SELECT count(*) FROM t").rows(), (std::vector<ResultRow>{{json(5)}}));
}

TEST_F(PgSessionTest, WritesAndChangesets) {
  auto several = driver_->execute("UPDATE t SET v = 'a'; UPDATE t SET v = 'b'");
  ASSERT_FALSE(several);
  EXPECT_NE(several.error().message.find("cannot insert multiple commands"), std::string::npos);
  EXPECT_TRUE(driver_->execute("UPDATE t SET v = 'a' WHERE id = 1"));

  const TableInfo table{std::nullopt, "t", TableKind::table};
  Changeset changes;
  changes.updates.push_back(RowUpdate{{{"id", json(1)}}, {CellChange{"v", json("a"), json("A")}}});
  changes.updates.push_back(RowUpdate{{{"id", json(2)}}, {CellChange{"v", json("v2"), json("O'Brien")}}});
  changes.deletes.push_back(RowDelete{{{"id", json(3)}}});
  changes.inserts.push_back(RowValues{{"id", json(10)}, {"v", json("back\\slash")}});
  changes.inserts.push_back(RowValues{{"id", json(11)}});
  auto counts = driver_->apply_changeset(table, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{2, 2, 1}));

  auto session = open(*driver_);
  EXPECT_EQ(run_collect(*session, "SELECT v FROM t WHERE id IN (2, 10) ORDER BY id").rows(),
            (std::vector<ResultRow>{{json("O'Brien")}, {json("back\\slash")}}));

  Changeset stale;
  stale.updates.push_back(RowUpdate{{{"id", json(4)}}, {CellChange{"v", json("v4"), json("x")}}});
  stale.updates.push_back(RowUpdate{{{"id", json(3)}}, {CellChange{"v", json("v3"), json("x")}}});
  auto conflict = driver_->apply_changeset(table, stale);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_TRUE(conflict.error().message.starts_with("row changed externally ("));
  EXPECT_EQ(run_collect(*session, "SELECT v FROM t WHERE id = 4").rows(), (std::vector<ResultRow>{{json("v4")}}));
}

// A grid row duplicated and edited under an lc_monetary whose separators differ from C's (de_DE: "." groups
// thousands; fr_FR refuses "1234.56"; en_IN groups by lakhs): the money cells hold the amounts the grid showed, in
// columns of a domain over money (price, and dearer over price) and arrays of it too.
TEST_F(PgSessionTest, MoneyCellsWriteTheirAmountsUnderAnyLcMonetary) {
  // Numbers cast to money: the same amounts under any lc_monetary.
  constexpr std::string_view kFirstRow =
      "INSERT INTO w VALUES (1, 1234.56::numeric::money, ARRAY[0.5::numeric::money, NULL], 1234.56, "
      "'{1234.56,NULL}'::numeric[], 0.5)";
  for (const char* locale : {"de_DE.utf8", "fr_FR.utf8", "en_IN.utf8"}) {
    SCOPED_TRACE(locale);
    for (std::string_view statement : std::initializer_list<std::string_view>{
             "DROP TABLE IF EXISTS w", "DROP DOMAIN IF EXISTS dearer", "DROP DOMAIN IF EXISTS price",
             "CREATE DOMAIN price AS money CHECK (VALUE > 0::money)", "CREATE DOMAIN dearer AS price",
             "CREATE TABLE w (id int PRIMARY KEY, m money, ms money[], p price, ps price[], d dearer)", kFirstRow})
      ASSERT_TRUE(driver_->execute(statement)) << statement;
    ASSERT_TRUE(driver_->execute("ALTER DATABASE " + database_ + " SET lc_monetary = '" + locale + "'"));
    auto driver = test::pg_test_driver(database_);
    ASSERT_TRUE(driver);
    auto session = open(*driver);
    const std::vector<ResultRow> shown = run_collect(*session, "SELECT m, ms, p, ps, d FROM w WHERE id = 1").rows();
    ASSERT_EQ(shown, (std::vector<ResultRow>{{json("1234.56"), json::parse(R"(["0.50",null])"), json("1234.56"),
                                              json::parse(R"(["1234.56",null])"), json("0.50")}}));

    const TableInfo table{std::nullopt, "w", TableKind::table};
    Changeset duplicate;
    RowValues copied{{"id", json(2)}};
    const char* columns[] = {"m", "ms", "p", "ps", "d"};
    for (std::size_t at = 0; at < 5; ++at) copied[columns[at]] = shown[0][at];
    duplicate.inserts.push_back(copied);
    duplicate.inserts.push_back(RowValues{{"id", json(3)},
                                          {"m", json("-92233720368547758.08")},
                                          {"ms", json("{7}")},
                                          {"p", json("92233720368547758.07")},
                                          {"ps", json::parse(R"(["1000000.5"])")},
                                          {"d", json("0.01")}});
    duplicate.updates.push_back(RowUpdate{
        {{"id", json(1)}},
        {CellChange{"m", shown[0][0], json("92233720368547758.07")}, CellChange{"p", shown[0][2], json("1234567.89")},
         CellChange{"ps", shown[0][3], json::parse(R"(["2.5"])")}}});
    // The window's Preview SQL, taken before the change as it shows it.
    const std::vector<std::string> preview = driver->changeset_sql(table, duplicate);
    auto counts = driver->apply_changeset(table, duplicate);
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(*counts, (ChangeCounts{1, 2, 0}));
    const std::string read_back =
        "SELECT id, m::numeric::text, ms::numeric[]::text, p::numeric::text, ps::numeric[]::text, d::numeric::text "
        "FROM w ORDER BY id";
    const std::vector<ResultRow> applied = run_collect(*session, read_back).rows();
    EXPECT_EQ(applied, (std::vector<ResultRow>{{json(1), json("92233720368547758.07"), json("{0.50,NULL}"),
                                                json("1234567.89"), json("{2.50}"), json("0.50")},
                                               {json(2), json("1234.56"), json("{0.50,NULL}"), json("1234.56"),
                                                json("{1234.56,NULL}"), json("0.50")},
                                               {json(3), json("-92233720368547758.08"), json("{7.00}"),
                                                json("92233720368547758.07"), json("{1000000.50}"), json("0.01")}}));
    // Run as shown from the same row, the preview writes what the change wrote.
    ASSERT_TRUE(driver->execute("DELETE FROM w"));
    ASSERT_TRUE(driver->execute(kFirstRow));
    for (const std::string& statement : preview) ASSERT_TRUE(driver->execute(statement)) << statement;
    EXPECT_EQ(run_collect(*session, read_back).rows(), applied);
  }
}

// Money under ja_JP has no fraction digits (the server's scale(1::money::numeric) is 0): the window shows 1234 yen
// as 1234, in an array and a domain over money too, and the grid writes back the amounts it shows.
TEST_F(PgSessionTest, MoneyShowsTheFractionDigitsOfTheServersLcMonetary) {
  for (const std::string& statement : {std::string("DROP TABLE IF EXISTS y"), std::string("DROP DOMAIN IF EXISTS yen"),
                                       std::string("CREATE DOMAIN yen AS money"),
                                       std::string("CREATE TABLE y (id int PRIMARY KEY, m money, ms money[], d yen)"),
                                       "ALTER DATABASE " + database_ + " SET lc_monetary = 'ja_JP.utf8'"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  // The server keeps money in its locale's units: the amounts go in under ja_JP.
  auto driver = test::pg_test_driver(database_);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->execute("INSERT INTO y VALUES (1, 1234::numeric::money, ARRAY[5::numeric::money, NULL], 70)"));
  auto session = open(*driver);
  const std::vector<ResultRow> shown = run_collect(*session, "SELECT m, ms, d FROM y WHERE id = 1").rows();
  ASSERT_EQ(shown, (std::vector<ResultRow>{{json("1234"), json::parse(R"(["5",null])"), json("70")}}));

  Changeset changes;
  changes.inserts.push_back(RowValues{{"id", json(2)}, {"m", shown[0][0]}, {"ms", shown[0][1]}, {"d", shown[0][2]}});
  changes.updates.push_back(
      RowUpdate{{{"id", json(1)}},
                {CellChange{"m", shown[0][0], json("98765")}, CellChange{"ms", shown[0][1], json::parse(R"(["6"])")}}});
  auto counts = driver->apply_changeset(TableInfo{std::nullopt, "y", TableKind::table}, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 1, 0}));
  EXPECT_EQ(
      run_collect(*session, "SELECT id, m::numeric::text, ms::numeric[]::text, d::numeric::text FROM y ORDER BY id")
          .rows(),
      (std::vector<ResultRow>{{json(1), json("98765"), json("{6}"), json("70")},
                              {json(2), json("1234"), json("{5,NULL}"), json("70")}}));
}

// With standard_conforming_strings off a plain literal reads backslashes as escapes: the session states it on
// over the database's setting, and texts with backslashes and quotes, inserted and edited in the grid, a text
// array's elements and a document's among them, read back the same.
TEST_F(PgSessionTest, GridTextsReadBackTheSameWithStandardConformingStringsOff) {
  for (std::string_view statement :
       {"CREATE TABLE s (id int PRIMARY KEY, t text, ts text[], j jsonb)", "INSERT INTO s VALUES (1, 'x', '{}', '{}')"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  ASSERT_TRUE(driver_->execute("ALTER DATABASE " + database_ + " SET standard_conforming_strings = off"));
  auto driver = test::pg_test_driver(database_);
  ASSERT_TRUE(driver);
  auto session = open(*driver);
  ASSERT_EQ(run_collect(*session, "SHOW standard_conforming_strings").rows(), (std::vector<ResultRow>{{json("on")}}));
  const json texts = json::array({"back\\slash \\\\ two", "it's \\'", "\\b\\n not a backspace", "c:\\dir\\new"});
  const json array = json::array({"a\\b", "c\"d", "it's", nullptr});
  const json document = json::parse(R"({"k": "a\\b", "q": "it's"})");
  Changeset changes;
  for (std::size_t at = 0; at < texts.size(); ++at)
    changes.inserts.push_back(RowValues{{"id", json(10 + at)}, {"t", texts[at]}, {"ts", array}, {"j", document}});
  changes.updates.push_back(
      RowUpdate{{{"id", json(1)}}, {CellChange{"t", json("x"), texts[0]}, CellChange{"ts", json::array(), array}}});
  changes.json_columns = {"j"};
  auto counts = driver->apply_changeset(TableInfo{std::nullopt, "s", TableKind::table}, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 4, 0}));
  std::vector<ResultRow> wanted{{json(1), texts[0], array}};
  for (std::size_t at = 0; at < texts.size(); ++at) wanted.push_back({json(10 + at), texts[at], array});
  EXPECT_EQ(run_collect(*session, "SELECT id, t, ts FROM s ORDER BY id").rows(), wanted);
  EXPECT_EQ(run_collect(*session, "SELECT DISTINCT j FROM s WHERE id >= 10").rows(),
            (std::vector<ResultRow>{{document}}));
}

// The grid shows an hstore as an object, and its editor hands back the object's JSON text: both are written in
// hstore's own input, so keys and values holding quotes, backslashes or "=>" and a NULL value read back as edited.
TEST_F(PgSessionTest, HstoreCellsWriteInTheirOwnInputForm) {
  for (std::string_view statement :
       {"CREATE EXTENSION IF NOT EXISTS hstore", "CREATE TABLE h (id int PRIMARY KEY, attrs hstore)",
        "INSERT INTO h VALUES (1, 'tier=>gold')"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  auto session = open(*driver_);
  const json shown = json::parse(R"({"tier": "gold"})");
  ASSERT_EQ(run_collect(*session, "SELECT attrs FROM h").rows(), (std::vector<ResultRow>{{shown}}));
  const json edited = json::parse(R"({"tier": "pla\"ti\\num", "a=>b": null, "n": "1"})");
  Changeset changes;
  changes.updates.push_back(RowUpdate{{{"id", json(1)}}, {CellChange{"attrs", shown, json(edited.dump())}}});
  changes.inserts.push_back(RowValues{{"id", json(2)}, {"attrs", edited}});
  auto counts = driver_->apply_changeset(TableInfo{std::nullopt, "h", TableKind::table}, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 1, 0}));
  EXPECT_EQ(run_collect(*session, "SELECT attrs FROM h ORDER BY id").rows(),
            (std::vector<ResultRow>{{edited}, {edited}}));
}

// A PostGIS shape is shown as its EWKT, so a row duplicated in the grid inserts the same shape.
TEST_F(PgSessionTest, ShapesShowAsTheirEwktAndADuplicatedRowKeepsItsShape) {
  for (std::string_view statement :
       {"CREATE EXTENSION IF NOT EXISTS postgis",
        "CREATE TABLE places (id serial PRIMARY KEY, geom geometry(Point, 4326), area geography)",
        "INSERT INTO places (geom, area) VALUES ('SRID=4326;POINT(1.5 2)', 'POLYGON((0 0,1 0,1 1,0 0))')"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  auto session = open(*driver_);
  const std::vector<ResultRow> shown = run_collect(*session, "SELECT geom, area FROM places").rows();
  const std::vector<ResultRow> wanted{{json("SRID=4326;POINT(1.5 2)"), json("SRID=4326;POLYGON((0 0,1 0,1 1,0 0))")}};
  ASSERT_EQ(shown, wanted);
  Changeset duplicate;
  duplicate.inserts.push_back(RowValues{{"geom", shown[0][0]}, {"area", shown[0][1]}});
  auto counts = driver_->apply_changeset(TableInfo{std::nullopt, "places", TableKind::table}, duplicate);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(run_collect(*session, "SELECT ST_AsEWKT(geom), ST_AsEWKT(area) FROM places ORDER BY id").rows(),
            (std::vector<ResultRow>{wanted[0], wanted[0]}));
}

// The window's arrays are JSON arrays: edited and inserted in the grid, enum, domain, citext and jsonb arrays are
// written as the server's array input and read back as the arrays the grid showed.
TEST_F(PgSessionTest, ArrayCellsWriteAsTheServersArrayInput) {
  for (std::string_view statement :
       {"CREATE EXTENSION IF NOT EXISTS citext", "CREATE TYPE mood AS ENUM ('ok', 'so sad')",
        "CREATE DOMAIN positive AS integer CHECK (VALUE > 0)",
        "CREATE TABLE a (id int PRIMARY KEY, mo mood[], po positive[], c citext[], j jsonb[], n int[])",
        "INSERT INTO a VALUES (1, '{ok}', '{1}', '{A}', ARRAY['{}'::jsonb], '{{1,2},{3,4}}')"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  auto session = open(*driver_);
  const std::vector<ResultRow> shown = run_collect(*session, "SELECT mo, po, c, j, n FROM a").rows();
  ASSERT_EQ(shown.size(), 1U);
  const json wanted = json::parse(R"([["so sad", null], [2, 3], ["Ab", "NULL"], [{"a": [1, "x"]}, "s"], [[5], [6]]])");
  const TableInfo table{std::nullopt, "a", TableKind::table};
  Changeset changes;
  RowUpdate update{{{"id", json(1)}}, {}};
  RowValues inserted{{"id", json(2)}};
  const char* columns[] = {"mo", "po", "c", "j", "n"};
  for (std::size_t at = 0; at < 5; ++at) {
    update.changes.push_back(CellChange{columns[at], shown[0][at], wanted[at]});
    inserted[columns[at]] = wanted[at];
  }
  changes.updates.push_back(update);
  changes.inserts.push_back(inserted);
  auto counts = driver_->apply_changeset(table, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 1, 0}));
  const std::vector<ResultRow> back = run_collect(*session, "SELECT mo, po, c, j, n FROM a ORDER BY id").rows();
  ASSERT_EQ(back.size(), 2U);
  for (const ResultRow& row : back) EXPECT_EQ(json(row), wanted);
}

// A json[] or jsonb[] of two dimensions shows as the server's array text, whose levels are no documents: edited and
// inserted in the grid as that text, every element is a document again.
TEST_F(PgSessionTest, MultiDimensionalDocumentArraysEditAsTheServersText) {
  for (std::string_view statement :
       {"CREATE TABLE d (id int PRIMARY KEY, jb jsonb[], js json[])",
        R"(INSERT INTO d VALUES (1, '{{"{\"a\": 1}","[1, 2]"},{"\"s\"",NULL}}', '{{"[]","{}"}}'))"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  auto session = open(*driver_);
  const std::vector<ResultRow> shown = run_collect(*session, "SELECT jb, js FROM d").rows();
  ASSERT_EQ(shown,
            (std::vector<ResultRow>{{json(R"({{"{\"a\": 1}","[1, 2]"},{"\"s\"",NULL}})"), json(R"({{[],"{}"}})")}}));
  const json edited(R"({{"[3]","{\"b\": [\"x\"]}"},{"null","4"}})");
  Changeset changes;
  changes.updates.push_back(RowUpdate{{{"id", json(1)}}, {CellChange{"jb", shown[0][0], edited}}});
  changes.inserts.push_back(RowValues{{"id", json(2)}, {"jb", edited}, {"js", shown[0][1]}});
  auto counts = driver_->apply_changeset(TableInfo{std::nullopt, "d", TableKind::table}, changes);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 1, 0}));
  // Each element a document: its type, and the array's dimensions, as the server reads them.
  EXPECT_EQ(run_collect(*session,
                        "SELECT id, array_dims(jb), jsonb_typeof(jb[1][1]), jsonb_typeof(jb[1][2]), jb[2][1]::text, "
                        "array_dims(js), json_typeof(js[1][1]) FROM d ORDER BY id")
                .rows(),
            (std::vector<ResultRow>{{json(1), json("[1:2][1:2]"), json("array"), json("object"), json("null"),
                                     json("[1:1][1:2]"), json("array")},
                                    {json(2), json("[1:2][1:2]"), json("array"), json("object"), json("null"),
                                     json("[1:1][1:2]"), json("array")}}));
}

// Types the server cannot send in binary (aclitem, PostGIS's box2d, an anyarray of aclitems) come in a result sent
// as text: each such cell is the server's own text of it, read back here by a cast in the same row; the other
// columns keep their types where a text reader has them. A result without such a type still comes in binary, its
// int array a list.
TEST_F(PgSessionTest, TypesWithoutBinaryOutputComeAsTheServersText) {
  for (std::string_view statement :
       {"CREATE EXTENSION IF NOT EXISTS postgis", "CREATE TABLE g (geom geometry)",
        "INSERT INTO g VALUES ('POINT(0 0)'), ('POINT(2 3)')", "GRANT SELECT ON t TO PUBLIC",
        "CREATE TABLE acl (a aclitem)",
        "INSERT INTO acl SELECT ('=' || m || '/' || quote_ident(current_user))::aclitem FROM generate_series(1, 30) g, "
        "unnest('{r,w}'::text[]) m",
        "ANALYZE acl"})
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  struct TextCase {
    const char* sql;
    std::vector<std::string> types;  // of the columns, in order
    ResultRow row;                   // wanted; a null first cell stands for the second column's text
  };
  const std::vector<TextCase> cases = {
      {"SELECT ST_Extent(geom) AS e, 7 AS i, 'x'::text AS s, true AS b, 0.5::float8 AS f, '{\"k\": 1}'::jsonb AS j, "
       "1.50::numeric AS n, ARRAY[1, 2] AS l FROM g",
       {"box2d", "INT4", "TEXT", "BOOL", "FLOAT8", "JSONB", "NUMERIC", "INT4[]"},
       {json("BOX(0 0,2 3)"), json(7), json("x"), json(true), json(0.5), json::parse(R"({"k":1})"), json("1.50"),
        json("{1,2}")}},
      {"SELECT ARRAY[ST_Extent(geom)] AS e, ARRAY[ST_Extent(geom)]::text, 3 AS i FROM g",
       {"_box2d", "TEXT", "INT4"},
       {json(nullptr), json(nullptr), json(3)}},
      {"SELECT relacl, relacl::text, relname FROM pg_class WHERE relname = 't'",
       {"ACLITEM[]", "TEXT", "NAME"},
       {json(nullptr), json(nullptr), json("t")}},
      {"SELECT most_common_vals, most_common_vals::text, 1 AS i FROM pg_stats WHERE tablename = 'acl'",
       {"ANYARRAY", "TEXT", "INT4"},
       {json(nullptr), json(nullptr), json(1)}},
      {"SELECT ST_AsText(ST_Centroid(geom)) AS c, id, ARRAY[id, 2] AS l FROM g, t WHERE id = 1 LIMIT 1",
       {"TEXT", "INT4", "INT4[]"},
       {json("POINT(0 0)"), json(1), json::parse("[1, 2]")}},
  };
  auto session = open(*driver_);
  for (const TextCase& shape : cases) {
    SCOPED_TRACE(shape.sql);
    auto record = run_collect(*session, shape.sql);
    ASSERT_TRUE(record.outcome) << record.outcome.error().message;
    const std::vector<std::vector<ColumnBrief>> sets = record.column_sets();
    ASSERT_EQ(sets.size(), 1U);
    std::vector<std::string> types;
    for (const ColumnBrief& column : sets[0]) types.push_back(column.data_type);
    EXPECT_EQ(types, shape.types);
    const std::vector<ResultRow> rows = record.rows();
    ASSERT_EQ(rows.size(), 1U);
    ResultRow wanted = shape.row;
    const ResultRow& shown = rows[0];
    ASSERT_EQ(shown.size(), wanted.size());
    if (wanted[0].is_null()) wanted[0] = wanted[1] = shown[1];
    EXPECT_EQ(shown, wanted);
    EXPECT_TRUE(shown[0].is_string());
  }
  // The grid's page of a table holding one comes the same way.
  FetchOptions options;
  options.limit = 1;
  auto page = driver_->fetch_rows(TableInfo{std::nullopt, "acl", TableKind::table}, options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->columns, (std::vector<ColumnBrief>{{"a", "ACLITEM"}}));
  ASSERT_EQ(page->rows.size(), 1U);
  const std::vector<ResultRow> texts = run_collect(*session, "SELECT DISTINCT a::text FROM acl").rows();
  EXPECT_NE(std::ranges::find(texts, page->rows[0]), texts.end()) << json(page->rows[0]);
}

TEST_F(PgSessionTest, FetchRowsGivesAPageWithItsEstimate) {
  const TableInfo table{std::nullopt, "t", TableKind::table};
  FetchOptions options;
  options.limit = 2;
  auto page = driver_->fetch_rows(table, options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->columns, (std::vector<ColumnBrief>{{"id", "INT4"}, {"v", "TEXT"}}));
  EXPECT_EQ(page->rows, (std::vector<ResultRow>{{json(1), json("v1")}, {json(2), json("v2")}}));
  EXPECT_TRUE(page->total_estimate);
}

}  // namespace
}  // namespace pelmar
