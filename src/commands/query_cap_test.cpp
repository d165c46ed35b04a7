// The window's row cap against the PostgreSQL and MariaDB test servers: a
// plain read stops at the cap and its statement ends on the server, the tab
// keeping its session; a statement with effects, or a read inside the tab's
// transaction, is read to its end as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "commands/test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test::capped {
namespace {

using Json = nlohmann::json;

// A statement with effects past the cap, and what the tab reads once it ended.
struct EffectCase {
  std::string_view label;
  std::string_view statement;
  std::string_view check;
  std::int64_t expected;
};

struct EngineTexts {
  std::string_view name;
  Engine engine;
  const char* port_variable;
  std::vector<std::string_view> fixture;
  std::string_view backend_id;
  // 30,000 rows, the last 10,000 of which fail on the server.
  std::string_view fails_past_row_20000;
  std::string_view begin;
  std::vector<EffectCase> effects;
  // Ten wide rows past the cap, so that they leave the server's buffer at
  // once, and then rows that wait: for a lock another session holds, or
  // (MariaDB, where a stored routine keeps a read going to its end and
  // GET_LOCK is refused) in long sleeps, which the test ends as it ends.
  std::string_view gated_past_cap;
  std::string_view hold_lock;  // none where the wait needs no lock
  std::string_view end_wait;   // by backend id; none where the lock's release ends it
  // What the server shows of a session, by its backend id: idle once its
  // statement ended.
  std::string_view session_state;
  std::string_view idle;
};

const EngineTexts kPostgres{
    "postgres",
    Engine::postgres,
    "PELMAR_PG_PORT",
    {"CREATE TABLE seen (n integer)", "CREATE SEQUENCE counter",
     "CREATE FUNCTION note(n integer) RETURNS integer LANGUAGE sql VOLATILE AS "
     "'INSERT INTO seen VALUES (n) RETURNING n'",
     "CREATE VIEW noted AS SELECT note(g) AS n FROM generate_series(1, 25000) g",
     "CREATE FUNCTION gated(g integer) RETURNS text LANGUAGE plpgsql STABLE AS $$ BEGIN IF g > 10010 THEN "
     "PERFORM pg_advisory_xact_lock_shared(7); END IF; "
     "RETURN CASE WHEN g > 10000 THEN repeat('x', 20000) ELSE 'x' END; END $$"},
    "SELECT pg_backend_pid()",
    "SELECT CASE WHEN g > 20000 THEN 1 / (g - g) ELSE g END FROM generate_series(1, 30000) g",
    "BEGIN",
    {
        {"a sequence", "SELECT nextval('counter') FROM generate_series(1, 25000)", "SELECT currval('counter')", 25000},
        {"a volatile function", "SELECT note(g) FROM generate_series(1, 25000) g", "SELECT count(*) FROM seen", 25000},
        {"a view calling it", "SELECT n FROM noted", "SELECT count(*) FROM seen", 25000},
        {"a data-modifying CTE",
         "WITH made AS (INSERT INTO seen SELECT g FROM generate_series(1, 25000) g RETURNING n) SELECT n FROM made",
         "SELECT count(*) FROM seen", 25000},
        {"INSERT ... RETURNING", "INSERT INTO seen SELECT g FROM generate_series(1, 25000) g RETURNING n",
         "SELECT count(*) FROM seen", 25000},
    },
    "SELECT g, gated(g) FROM generate_series(1, 20000) g",
    "SELECT pg_advisory_lock(7)",
    "",
    "SELECT state FROM pg_stat_activity WHERE pid = ",
    "idle",
};

const EngineTexts kMariaDb{
    "mariadb",
    Engine::mysql,
    "PELMAR_MY_PORT",
    {"CREATE TABLE seen (n INT)", "CREATE SEQUENCE counter",
     "CREATE FUNCTION note(n INT) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO seen VALUES (n); RETURN n; END",
     "CREATE VIEW noted AS SELECT note(seq) AS n FROM seq_1_to_25000",
     // The server does not hold a function to its declared data access.
     "CREATE FUNCTION reader_note(n INT) RETURNS INT READS SQL DATA BEGIN INSERT INTO seen VALUES (n); RETURN n; END",
     "CREATE FUNCTION no_sql_note(n INT) RETURNS INT NO SQL BEGIN INSERT INTO seen VALUES (n); RETURN n; END"},
    "SELECT CONNECTION_ID()",
    "SELECT (SELECT 1 FROM seq_1_to_2 s WHERE t.seq > 20000 OR s.seq = 1) FROM seq_1_to_30000 t",
    "START TRANSACTION",
    {
        {"a sequence", "SELECT NEXTVAL(counter) FROM seq_1_to_25000", "SELECT LASTVAL(counter)", 25000},
        {"a stored function that writes", "SELECT note(seq) FROM seq_1_to_25000", "SELECT COUNT(*) FROM seen", 25000},
        {"a view calling it", "SELECT n FROM noted", "SELECT COUNT(*) FROM seen", 25000},
        {"a writing function declared READS SQL DATA", "SELECT reader_note(seq) FROM seq_1_to_25000",
         "SELECT COUNT(*) FROM seen", 25000},
        {"a writing function declared NO SQL", "SELECT no_sql_note(seq) FROM seq_1_to_25000",
         "SELECT COUNT(*) FROM seen", 25000},
        {"a user variable", "SELECT @counted := COALESCE(@counted, 0) + 1 FROM seq_1_to_25000", "SELECT @counted",
         25000},
        {"INSERT ... RETURNING", "INSERT INTO seen SELECT seq FROM seq_1_to_25000 RETURNING n",
         "SELECT COUNT(*) FROM seen", 25000},
    },
    "SELECT seq, IF(seq > 10000, REPEAT('x', 20000), 'x'), IF(seq > 10010, SLEEP(600), 0) FROM seq_1_to_10020",
    "",
    "KILL QUERY ",
    "SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = ",
    "Sleep",
};

std::unique_ptr<SqlDriver> must_connect(Engine engine, std::string database) {
  ConnectParams params = test::service_connect_params(engine, std::move(database));
  auto driver = engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

class CappedQueries : public CommandsFixture, public ::testing::WithParamInterface<const EngineTexts*> {
 protected:
  const EngineTexts& texts() const { return *GetParam(); }

  void SetUp() override {
    if (!test::service_env(texts().port_variable)) {
      GTEST_SKIP() << texts().port_variable << " is not set";
    }
    admin_ = must_connect(texts().engine, texts().engine == Engine::postgres ? "postgres" : "");
    ASSERT_TRUE(admin_);
    drop_database();
    must_execute(*admin_, "CREATE DATABASE " + database_);
    auto driver = must_connect(texts().engine, database_);
    ASSERT_TRUE(driver);
    for (std::string_view statement : texts().fixture) must_execute(*driver, statement);
    auto saved = profile("db", "Test database", texts().engine);
    saved.database = database_;
    save_profiles({saved});
    connect_driver("db", std::move(driver));
  }
  void TearDown() override {
    registry->remove_live_connection(scoped_key_for_owner("main", "db"));
    if (admin_) drop_database();
  }

  void drop_database() {
    const std::string force = texts().engine == Engine::postgres ? " WITH (FORCE)" : "";
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + force);
  }

  RecordingShell::Event run_to_end(std::string_view query_id, std::string_view sql, std::string_view tab = "t1") {
    const Reply reply =
        call("run_query", {{"id", "db"}, {"sql", sql}, {"queryId", query_id}, {"tabId", tab}, {"params", nullptr}});
    EXPECT_EQ(reply.json, Json(query_id).dump()) << sql;
    return wait_for_end(query_id);
  }
  Json first_cell(std::string_view query_id) {
    const Json rows = rows_of(query_id);
    return rows.empty() ? Json() : rows[0][0];
  }
  // The cell as an integer, whatever JSON form the engine gave it.
  static std::int64_t integer_of(const Json& cell) {
    if (cell.is_number()) return cell.get<std::int64_t>();
    return cell.is_string() ? std::stoll(cell.get<std::string>()) : -1;
  }
  static void expect_capped(const RecordingShell::Event& end, std::string_view what) {
    ASSERT_EQ(end.name, "query:done") << what << ": " << end.payload.dump();
    EXPECT_EQ(end.payload["rowCount"], 10000) << what;
    EXPECT_EQ(end.payload["truncated"], true) << what;
  }

  const std::string database_ = "pelmar_cap_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
};

// The rows past 20,000 fail on the server: a run that read them would end in
// that error, so "query:done" shows the read stopped at the cap.
TEST_P(CappedQueries, APlainReadStopsAtTheCapAndTheTabKeepsItsSession) {
  run_to_end("pid1", texts().backend_id);
  const Json backend = first_cell("pid1");

  const auto end = run_to_end("capped", texts().fails_past_row_20000);
  expect_capped(end, "a plain read");
  ASSERT_EQ(rows_of("capped").size(), 10000u);
  EXPECT_EQ(integer_of(rows_of("capped").back()[0]), texts().engine == Engine::postgres ? 10000 : 1);

  EXPECT_EQ(run_to_end("next", "SELECT 1").name, "query:done") << "the session answers the next statement";
  run_to_end("pid2", texts().backend_id);
  EXPECT_EQ(first_cell("pid2"), backend) << "the tab kept its session";
  EXPECT_TRUE(session_lost_events().empty());
}

// Clean-up that must run even when an assertion ends the test early.
struct AtScopeEnd {
  std::function<void()> action;
  ~AtScopeEnd() { action(); }
};

// The rows past the cap wait until the test ends: the run ends, and another
// session sees the tab's session idle, only if the statement was ended on
// the server.
TEST_P(CappedQueries, AStatementStoppedAtTheCapNoLongerRunsOnTheServer) {
  auto locker = must_connect(texts().engine, database_);
  ASSERT_TRUE(locker);
  auto holder = locker->open_session();
  ASSERT_TRUE(holder) << holder.error().message;
  // Closed when dropped, at the end of the test: the lock goes with it, so a
  // run that did not stop ends then.
  (*holder)->set_flag();
  if (!texts().hold_lock.empty()) {
    ASSERT_TRUE(run_for_effect(**holder, texts().hold_lock));
  }
  run_to_end("pid", texts().backend_id);
  const Json pid = first_cell("pid");
  const std::string backend = pid.is_string() ? pid.get<std::string>() : std::to_string(integer_of(pid));
  const AtScopeEnd ends_the_wait{[&] {
    if (!texts().end_wait.empty()) (void)admin_->execute(std::string(texts().end_wait) + backend);
  }};

  expect_capped(run_to_end("gated", texts().gated_past_cap), "a read waiting past the cap");
  ASSERT_EQ(run_to_end("state", std::string(texts().session_state) + backend, "watcher").name, "query:done");
  EXPECT_EQ(first_cell("state"), texts().idle);
  EXPECT_TRUE(session_lost_events().empty());
}

TEST_P(CappedQueries, AStatementWithEffectsCompletesThemPastTheCap) {
  for (const EffectCase& effect : texts().effects) {
    SCOPED_TRACE(effect.label);
    const std::string id(effect.label);
    expect_capped(run_to_end(id, effect.statement), effect.label);
    ASSERT_EQ(run_to_end(id + " check", effect.check).name, "query:done");
    EXPECT_EQ(integer_of(first_cell(id + " check")), effect.expected);
    ASSERT_EQ(run_to_end(id + " reset", "DELETE FROM seen").name, "query:done");
  }
  EXPECT_TRUE(session_lost_events().empty());
}

// The engine is asked on a session of its own, whose current database is the
// connection's: a writing routine of the database the tab moved to with USE
// still counts.
TEST_P(CappedQueries, AWritingRoutineOfTheTabsOwnDatabaseCompletesItsEffects) {
  if (texts().engine != Engine::mysql) GTEST_SKIP() << "USE is MariaDB's";
  const std::string other = database_ + "_used";
  must_execute(*admin_, "DROP DATABASE IF EXISTS " + other);
  must_execute(*admin_, "CREATE DATABASE " + other);
  must_execute(*admin_, "CREATE TABLE " + other + ".marks (n INT)");
  must_execute(*admin_, "CREATE FUNCTION " + other + ".mark(n INT) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO " +
                            other + ".marks VALUES (n); RETURN n; END");

  ASSERT_EQ(run_to_end("use", "USE " + other).name, "query:done");
  expect_capped(run_to_end("marking", "SELECT mark(seq) FROM seq_1_to_25000"), "a routine of the used database");
  ASSERT_EQ(run_to_end("marked", "SELECT COUNT(*) FROM marks").name, "query:done");
  EXPECT_EQ(integer_of(first_cell("marked")), 25000);
  (void)admin_->execute("DROP DATABASE IF EXISTS " + other);
}

// A login that may not read mysql.proc is answered from information_schema,
// where a routine's effects count as before.
TEST_P(CappedQueries, ALoginWithoutTheSystemTablesStillCompletesAWritingRoutine) {
  if (texts().engine != Engine::mysql) GTEST_SKIP() << "mysql.proc is MariaDB's";
  const std::string user = "'" + database_ + "'@'%'";
  must_execute(*admin_, "DROP USER IF EXISTS " + user);
  must_execute(*admin_, "CREATE USER " + user + " IDENTIFIED BY 'cap-pw'");
  must_execute(*admin_, "GRANT ALL ON " + database_ + ".* TO " + user);
  ConnectParams params = test::service_connect_params(Engine::mysql, database_);
  params.user_name = database_;
  params.password = "cap-pw";
  auto login = connect_mysql(params);
  ASSERT_TRUE(login) << login.error().message;
  registry->remove_live_connection(scoped_key_for_owner("main", "db"));
  connect_driver("db", std::move(*login));

  expect_capped(run_to_end("noting", "SELECT note(seq) FROM seq_1_to_25000"), "a writing routine");
  ASSERT_EQ(run_to_end("noted", "SELECT COUNT(*) FROM seen").name, "query:done");
  EXPECT_EQ(integer_of(first_cell("noted")), 25000);
  registry->remove_live_connection(scoped_key_for_owner("main", "db"));
  (void)admin_->execute("DROP USER IF EXISTS " + user);
}

// The same on PostgreSQL: the tab's session leads a name to a writing
// function or view, the pooled session to a harmless one of the same name,
// whether the tab's text set it or a routine the tab called did, which the
// text never shows.
struct TabsOwnNamesCase {
  std::string_view label;
  std::string_view routine;   // created by another session; may be empty
  std::string_view harmless;  // what the pooled session would find
  std::string_view first;     // what the tab runs first
  std::string_view capped;
};

TEST_P(CappedQueries, AWritingObjectTheTabsNamesLeadToCompletesItsEffects) {
  if (texts().engine != Engine::postgres) GTEST_SKIP() << "search_path is PostgreSQL's";
  constexpr std::string_view kHarmlessMark =
      "CREATE FUNCTION public.mark(n integer) RETURNS integer LANGUAGE sql IMMUTABLE AS 'SELECT n'";
  const TabsOwnNamesCase cases[] = {
      {"a search path the tab set", "", kHarmlessMark, "SET search_path = marking, public",
       "SELECT mark(g) FROM generate_series(1, 25000) g"},
      {"a search path set inside a function",
       "CREATE FUNCTION prepare_marks() RETURNS integer LANGUAGE plpgsql AS "
       "$$ BEGIN PERFORM set_config('search_path', 'marking, public', false); RETURN 1; END $$",
       kHarmlessMark, "SELECT prepare_marks()", "SELECT mark(g) FROM generate_series(1, 25000) g"},
      {"a temporary view made inside a function",
       "CREATE FUNCTION prepare_marks() RETURNS integer LANGUAGE plpgsql AS "
       "$$ BEGIN EXECUTE 'CREATE TEMP VIEW marked AS SELECT marking.mark(g) AS n FROM generate_series(1, 25000) g'; "
       "RETURN 1; END $$",
       "CREATE VIEW public.marked AS SELECT g AS n FROM generate_series(1, 25000) g", "SELECT prepare_marks()",
       "SELECT n FROM marked"},
  };
  for (const TabsOwnNamesCase& each : cases) {
    SCOPED_TRACE(each.label);
    auto owner = must_connect(Engine::postgres, database_);
    ASSERT_TRUE(owner);
    must_execute(*owner, "DROP SCHEMA IF EXISTS marking CASCADE");
    must_execute(*owner, "CREATE SCHEMA marking");
    must_execute(*owner, "CREATE TABLE marking.marks (n integer)");
    must_execute(*owner,
                 "CREATE FUNCTION marking.mark(n integer) RETURNS integer LANGUAGE sql VOLATILE AS "
                 "'INSERT INTO marking.marks VALUES (n) RETURNING n'");
    must_execute(*owner, "DROP FUNCTION IF EXISTS public.mark, prepare_marks");
    must_execute(*owner, "DROP VIEW IF EXISTS public.marked");
    if (!each.routine.empty()) must_execute(*owner, each.routine);
    must_execute(*owner, each.harmless);

    // Each case on a tab session of its own.
    const std::string id(each.label);
    ASSERT_EQ(run_to_end(id + " first", each.first, id).name, "query:done");
    expect_capped(run_to_end(id, each.capped, id), each.label);
    ASSERT_EQ(run_to_end(id + " marked", "SELECT count(*) FROM marking.marks").name, "query:done");
    EXPECT_EQ(integer_of(first_cell(id + " marked")), 25000);
  }
}

// Inside the tab's transaction the read goes on to its end, as before: here
// into the failing rows, which the transaction then reports as it always has.
TEST_P(CappedQueries, ACappedReadInsideATransactionLeavesItUsable) {
  ASSERT_EQ(run_to_end("begin", texts().begin).name, "query:done");
  ASSERT_EQ(run_to_end("insert", "INSERT INTO seen VALUES (7)").name, "query:done");
  // Long enough that the statement still runs at the cap: a cancel then
  // would abort a PostgreSQL transaction.
  const std::string big = texts().engine == Engine::postgres ? "SELECT g FROM generate_series(1, 1000000) g"
                                                             : "SELECT seq FROM seq_1_to_1000000";
  expect_capped(run_to_end("capped", big), "a read inside the transaction");
  ASSERT_EQ(run_to_end("seen", "SELECT count(*) FROM seen").name, "query:done");
  EXPECT_EQ(integer_of(first_cell("seen")), 1) << "the transaction still holds its insert";

  const auto failed = run_to_end("failing", texts().fails_past_row_20000);
  EXPECT_EQ(failed.name, "query:error") << "read to the end inside the transaction";

  ASSERT_EQ(run_to_end("rollback", "ROLLBACK").name, "query:done");
  ASSERT_EQ(run_to_end("after", "SELECT count(*) FROM seen").name, "query:done");
  EXPECT_EQ(integer_of(first_cell("after")), 0) << "the rollback undid the insert";
  EXPECT_TRUE(session_lost_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, CappedQueries, ::testing::Values(&kPostgres, &kMariaDb),
                         [](const ::testing::TestParamInfo<const EngineTexts*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
}  // namespace pelmar::commands_test::capped
