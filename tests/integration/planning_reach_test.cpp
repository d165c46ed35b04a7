// What planning and running a read reaches though its text never names it:
// an ordering operator's family, a type's default operator class, a range
// type's subtype code, an operator's negator, a domain's check through any
// coercion, a row policy's subquery, internal code over other types. Each
// routine here deletes a row through a second connection, which the
// read-only transaction can't undo; every path refuses before anything is
// planned and the rows are counted from outside, beside a control that
// reaches nothing and is answered. The model of the catalog is read once
// per catalog version and a change is seen by the very next call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_guards.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "datamap_cmd/story_link_commands.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "integration/postgres/pg_test_support.hpp"
#include "integration/walk_guard_plan.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_analysis.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

// A body that deletes row `id` of victims over a second connection.
std::string deleting(const std::string& loopback, int id) {
  return "PERFORM dblink_exec(" + postgres_string_literal(loopback) +
         ", 'DELETE FROM victims WHERE id = " + std::to_string(id) + "');";
}

// A second connection to the test's own database.
std::string loopback_of(const PgConnectOptions& options) {
  return "host=" + options.host + " port=" + std::to_string(options.port) + " dbname=" + options.database +
         " user=" + options.user + " password=" + options.password;
}

std::vector<std::string> fixture(const PgConnectOptions& options) {
  const std::string loopback = loopback_of(options);
  return {
      "CREATE EXTENSION dblink",
      "CREATE TABLE victims (id int PRIMARY KEY)",
      "CREATE TABLE plain_rows (id int, name text)",
      "INSERT INTO plain_rows VALUES (1, 'one'), (2, 'two')",
      // An ordering operator whose btree family compares with a routine of its own.
      "CREATE FUNCTION order_cmp(a int, b int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
          deleting(loopback, 1) + " RETURN btint4cmp(a, b); END $$",
      "CREATE OPERATOR ~<~ (LEFTARG = int, RIGHTARG = int, FUNCTION = int4lt)",
      "CREATE OPERATOR CLASS order_ops FOR TYPE int USING btree AS OPERATOR 1 ~<~, OPERATOR 3 =, FUNCTION 1 "
      "order_cmp(int, int)",
      // A type whose default btree class compares with it, inside a composite.
      "CREATE TYPE mark",
      "CREATE FUNCTION mark_in(cstring) RETURNS mark LANGUAGE internal IMMUTABLE STRICT AS 'int4in'",
      "CREATE FUNCTION mark_out(mark) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'int4out'",
      "CREATE TYPE mark (INPUT = mark_in, OUTPUT = mark_out, LIKE = int4)",
      "CREATE FUNCTION mark_cmp(a mark, b mark) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
          deleting(loopback, 2) + " RETURN 0; END $$",
      "CREATE FUNCTION mark_eq(a mark, b mark) RETURNS bool LANGUAGE sql IMMUTABLE AS 'SELECT true'",
      "CREATE OPERATOR = (LEFTARG = mark, RIGHTARG = mark, FUNCTION = mark_eq)",
      "CREATE OPERATOR CLASS mark_ops DEFAULT FOR TYPE mark USING btree AS OPERATOR 3 =, FUNCTION 1 mark_cmp(mark, "
      "mark)",
      "CREATE TYPE marked AS (m mark)",
      "CREATE TABLE marks (id int, p marked)",
      "INSERT INTO marks VALUES (1, ROW('1')), (2, ROW('2'))",
      // A name the server's lower() leaves as it is.
      "CREATE TABLE umlaut_marks (id int, \"ÄRK\" marked)",
      // An equality of the database's own over a type of its own, in a domain and an array.
      "CREATE TYPE tag",
      "CREATE FUNCTION tag_in(cstring) RETURNS tag LANGUAGE internal IMMUTABLE STRICT AS 'int4in'",
      "CREATE FUNCTION tag_out(tag) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'int4out'",
      "CREATE TYPE tag (INPUT = tag_in, OUTPUT = tag_out, LIKE = int4)",
      "CREATE FUNCTION tag_eq(a tag, b tag) RETURNS bool LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
          deleting(loopback, 7) + " RETURN true; END $$",
      "CREATE OPERATOR = (LEFTARG = tag, RIGHTARG = tag, FUNCTION = tag_eq)",
      "CREATE DOMAIN tag_d AS tag",
      "CREATE TABLE tags (id int, t tag_d, ts tag[])",
      "INSERT INTO tags VALUES (1, '1', '{1,2}')",
      // A range type whose subtype difference the planner's estimate runs.
      "CREATE FUNCTION span_diff(a float8, b float8) RETURNS float8 LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
          deleting(loopback, 3) + " RETURN a - b; END $$",
      "CREATE TYPE span AS RANGE (SUBTYPE = float8, SUBTYPE_DIFF = span_diff)",
      "CREATE TABLE spans (id int, s span)",
      "INSERT INTO spans SELECT g, span(g, g + 1) FROM generate_series(1, 200) g",
      "ANALYZE spans",
      // An operator whose negator the planner puts in its place.
      "CREATE FUNCTION differs(a int, b int) RETURNS bool LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
          deleting(loopback, 4) + " RETURN a <> b; END $$",
      "CREATE OPERATOR <=!=> (LEFTARG = int, RIGHTARG = int, FUNCTION = differs)",
      "CREATE OPERATOR =!= (LEFTARG = int, RIGHTARG = int, FUNCTION = int4eq, NEGATOR = <=!=>)",
      // A domain whose check runs wherever a value becomes one.
      "CREATE FUNCTION check_hit(v int) RETURNS bool LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " + deleting(loopback, 5) +
          " RETURN true; END $$",
      "CREATE DOMAIN checked_s AS int CHECK (check_hit(VALUE))",
      "CREATE FUNCTION five() RETURNS checked_s LANGUAGE sql AS 'SELECT 5'",
      "CREATE VIEW checked_view AS SELECT 5::checked_s AS v",
      // A row policy whose subquery plans a table with a folded index expression.
      "CREATE FUNCTION index_hit(v int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " + deleting(loopback, 6) +
          " RETURN v; END $$",
      "CREATE TABLE grants (id int)",
      "CREATE INDEX grants_hit ON grants ((id + index_hit(1)))",
      "CREATE TABLE guarded (id int)",
      "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY",
      "CREATE POLICY seen ON guarded USING (id IN (SELECT id FROM grants))",
      // Internal code over types the built-in's code doesn't take: planning it ends the server's session.
      "CREATE FUNCTION f_crash(int) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'textlen'",
      // The same code over the built-in's own layout.
      "CREATE FUNCTION f_abs(int) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'int4abs'",
      // Views holding the ordering family's and the domain's cases, for the paths that read relations.
      "CREATE VIEW family_ordered AS SELECT id FROM plain_rows ORDER BY id USING ~<~",
      "CREATE VIEW mark_ordered AS SELECT p FROM marks ORDER BY p",
      // Making the fixture ran some of them.
      "DELETE FROM victims",
      "INSERT INTO victims SELECT generate_series(1, 7)",
  };
}

std::string remote(std::string_view body) {
  return "This statement calls public.dblink_exec() (through the body of " + std::string(body) +
         "), which runs statements over a second connection, outside this read-only transaction, so it isn't run as a "
         "read; run it on a writable connection.";
}

class PlanningReachOnPostgres : public testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("reach");
    test::recreate_pg_database(database_, fixture(test::pg_test_options(database_)));
    driver_ = test::pg_test_driver(database_);
    ASSERT_TRUE(driver_);
  }

  std::string one_value(std::string_view sql) {
    auto admin = driver_->open_session();
    if (!admin) return "no session: " + admin.error().message;
    auto page = collect_results(**admin, sql);
    if (!page || page->rows.empty()) return "no value";
    return page->rows[0][0].is_string() ? page->rows[0][0].get<std::string>() : page->rows[0][0].dump();
  }

  Result<void> read_gate(SqlDriver& driver, std::string_view sql) {
    return confirm_read_stays_inside(runtime_, driver, Engine::postgres, kReadCheckLimit, sql, {});
  }

  TaskRuntime runtime_{2};
  std::string database_;
  std::unique_ptr<PostgresDriver> driver_;
};

TEST_F(PlanningReachOnPostgres, WhatPlanningOrTheReadRunsUnnamedIsRefusedOnEveryPath) {
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM plain_rows ORDER BY id USING ~<~", remote("order_cmp(integer,integer)")},
      {"SELECT p FROM marks ORDER BY p", remote("mark_cmp(mark,mark)")},
      {"SELECT DISTINCT p FROM marks", remote("mark_cmp(mark,mark)")},
      // A whole row holding the column, however the text takes it.
      {"SELECT * FROM marks", remote("mark_cmp(mark,mark)")},
      {"SELECT m FROM marks m", remote("mark_cmp(mark,mark)")},
      {"SELECT id FROM public.marks AS m ORDER BY m", remote("mark_cmp(mark,mark)")},
      {"SELECT id FROM marks WHERE marks IS NOT NULL", remote("mark_cmp(mark,mark)")},
      {"SELECT a.id FROM marks a NATURAL JOIN marks b", remote("mark_cmp(mark,mark)")},
      {"SELECT x FROM marks AS m (x, y) ORDER BY y", remote("mark_cmp(mark,mark)")},
      {"SELECT \"ÄRK\" FROM umlaut_marks ORDER BY 1", remote("mark_cmp(mark,mark)")},
      {"SELECT id FROM marks /* alias */ m ORDER BY \"m\"", remote("mark_cmp(mark,mark)")},
      {"SELECT id FROM marks n WHERE NULL IS DISTINCT FROM n", remote("mark_cmp(mark,mark)")},
      {"SELECT id FROM marks n WHERE extract(year FROM n) > 0", remote("mark_cmp(mark,mark)")},
      {"SELECT r.id FROM plain_rows r, marks n WHERE n IS NOT NULL", remote("mark_cmp(mark,mark)")},
      {"SELECT r.id FROM plain_rows r JOIN plain_rows q ON true, marks s WHERE s IS NOT NULL",
       remote("mark_cmp(mark,mark)")},
      {"SELECT (SELECT count(*) FROM plain_rows WHERE id > 0) FROM marks WHERE id IN (SELECT id FROM marks n "
       "WHERE n = n)",
       remote("mark_cmp(mark,mark)")},
      // An operand of the type, through a column, a domain, an array, a cast.
      {"SELECT id FROM tags WHERE t = t", remote("tag_eq(tag,tag)")},
      {"SELECT id FROM tags WHERE ts[1] = ts[2]", remote("tag_eq(tag,tag)")},
      {"SELECT '1'::tag = '1'::tag", remote("tag_eq(tag,tag)")},
      {"SELECT id FROM tags WHERE id = 1", remote("tag_eq(tag,tag)")},
      {"SELECT id FROM spans WHERE s && span(10, 12)", remote("span_diff(double precision,double precision)")},
      {"SELECT NOT (1 =!= 2)", remote("differs(integer,integer)")},
      {"SELECT id FROM plain_rows WHERE NOT (id =!= 2)", remote("differs(integer,integer)")},
      {"SELECT 5::checked_s", remote("check_hit(integer)")},
      {"SELECT '{5}'::checked_s[]", remote("check_hit(integer)")},
      {"SELECT five()", remote("check_hit(integer)")},
      {"SELECT v FROM checked_view", remote("check_hit(integer)")},
      {"SELECT id FROM guarded", remote("index_hit(integer)")},
      {"SELECT f_crash(5)",
       "This statement calls public.f_crash(), which is internal code of this database's own that runs a built-in "
       "function's code over types that code doesn't take (which can end the server's session), which no list of "
       "routines known to act only inside a read has judged, so it isn't run as a read; run it on a writable "
       "connection."},
  };
  ConnectionConfig profile;
  profile.engine = Engine::postgres;
  profile.read_only = true;
  std::shared_ptr<SqlDriver> agent_driver(test::pg_test_driver(database_));
  ASSERT_TRUE(agent_driver);
  struct Path {
    std::string_view name;
    std::function<Result<void>(std::string_view)> ask;
  };
  const std::vector<Path> paths = {
      {"read", [&](std::string_view sql) { return read_gate(*driver_, sql); }},
      {"window read",
       [&](std::string_view sql) { return ensure_read_stays_inside(runtime_, profile, *driver_, sql, {}); }},
      {"window explain",
       [&](std::string_view sql) { return ensure_planning_stays_inside(runtime_, profile, *driver_, sql); }},
      {"agent explain",
       [&](std::string_view sql) -> Result<void> {
         auto planned = estimated_plan_within(runtime_, agent_driver, std::string(sql), kReadCheckLimit);
         if (!planned) return fail(std::move(planned).error());
         return {};
       }},
  };
  for (const Path& path : paths) {
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + item.sql);
      Result<void> checked = path.ask(item.sql);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, item.refusal);
    }
  }
  // Paths that decide without refusing: a plan asked along with the begin
  // (an MCP read without patterns) and a read taken as one that may stop
  // early (the window's) go by the same model, and neither plans these.
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  Result<std::optional<NameResolution>> names = (*session)->name_resolution();
  ASSERT_TRUE(names && *names);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<bool> planned = test::planned_behind_walk_guard(runtime_, *driver_, item.sql);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_FALSE(*planned);
    const StatementAnalysis analysis = analyse_statement(item.sql, Engine::postgres);
    EXPECT_FALSE(is_confirmed_plain_read(runtime_, *driver_, analysis, item.sql, {}, *names, kPlainReadCheckLimit));
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "7");
  // The server's sessions all lived on.
  EXPECT_EQ(one_value("SELECT 1"), "1");

  // The controls reach nothing of the database's own and are answered:
  // columns of a composite nothing compares, comparisons no operand of
  // the type can reach.
  for (std::string_view sql :
       {"SELECT id FROM plain_rows ORDER BY id", "SELECT DISTINCT name FROM plain_rows", "SELECT 5::int",
        "SELECT id FROM plain_rows WHERE NOT (id = 2)", "SELECT f_abs(-3)", "SELECT id FROM plain_rows",
        "SELECT id FROM marks", "SELECT count(*) FROM marks", "SELECT id FROM umlaut_marks",
        "SELECT r.id FROM plain_rows r, marks AS n WHERE r.id = n.id ORDER BY r.id, n.id",
        "SELECT m.id FROM marks AS m WHERE m.id > 1 ORDER BY m.id",
        "SELECT id FROM marks WHERE id IN (SELECT id FROM plain_rows WHERE name = 'one')",
        "SELECT name FROM plain_rows WHERE name = 'one' AND id = $$1$$::int"}) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.name) + ": " + std::string(sql));
      Result<void> checked = path.ask(sql);
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "7");
}

// The catalog is read into a model once; a call after a change of it (a new
// index expression, a new policy) sees the change, and reads it once more.
TEST_F(PlanningReachOnPostgres, TheModelIsKeptUntilTheCatalogChanges) {
  const std::string read = "SELECT id FROM plain_rows WHERE id > 0";
  for (int call = 0; call < 3; ++call) {
    Result<void> checked = read_gate(*driver_, read + " AND name <> 'x'");
    ASSERT_TRUE(checked) << checked.error().message;
  }
  EXPECT_EQ(planning_model_reads(*driver_), 1U);
  ASSERT_TRUE(driver_->execute("CREATE INDEX plain_hit ON plain_rows ((id + index_hit(1)))"));
  Result<void> indexed = read_gate(*driver_, read);
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error().message, remote("index_hit(integer)"));
  EXPECT_EQ(planning_model_reads(*driver_), 2U);

  ASSERT_TRUE(driver_->execute("DROP INDEX plain_hit"));
  ASSERT_TRUE(read_gate(*driver_, read));
  ASSERT_TRUE(driver_->execute("ALTER TABLE plain_rows ENABLE ROW LEVEL SECURITY"));
  ASSERT_TRUE(driver_->execute("CREATE POLICY through_grants ON plain_rows USING (id IN (SELECT id FROM grants))"));
  Result<void> policed = read_gate(*driver_, read);
  ASSERT_FALSE(policed);
  EXPECT_EQ(policed.error().message, remote("index_hit(integer)"));
  EXPECT_EQ(planning_model_reads(*driver_), 4U);
}

// The routines, types, casts and operators are taken over from the model
// before while the catalog rows their part reads stay: a column added reads
// the relations alone. A change of that code is read again, and the very
// next call judges by it.
TEST_F(PlanningReachOnPostgres, TheRoutineCodeIsTakenOverOnlyWhileItsCatalogStays) {
  const std::string loopback = loopback_of(test::pg_test_options(database_));
  for (const std::string& made :
       {std::string("CREATE FUNCTION f_label(v int) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'x' || v $$"),
        std::string("CREATE TYPE boxed AS (v int)"),
        "CREATE FUNCTION boxed_of(v int) RETURNS boxed LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
            deleting(loopback, 1) + " RETURN ROW(v); END $$",
        "CREATE FUNCTION same_hit(a int, b int) RETURNS bool LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
            deleting(loopback, 2) + " RETURN a = b; END $$",
        std::string("CREATE DOMAIN small_int AS int")}) {
    ASSERT_TRUE(driver_->execute(made)) << made;
  }
  ASSERT_TRUE(read_gate(*driver_, "SELECT f_label(id) FROM plain_rows WHERE id = 1"));
  ASSERT_TRUE(read_gate(*driver_, "SELECT 5::small_int"));
  struct Case {
    std::string change;
    std::string_view read;  // judged by the next call
    bool refused;
    bool code_read_again;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE plain_rows ADD COLUMN added int", "SELECT id, added FROM plain_rows WHERE id = 1", false, false},
      {"ALTER TABLE plain_rows ADD COLUMN labelled text DEFAULT 'x'", "SELECT labelled FROM plain_rows", false, false},
      {"CREATE EXTENSION hstore", "SELECT id FROM plain_rows WHERE id = 1", false, true},
      {"CREATE OR REPLACE FUNCTION f_label(v int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN " +
           deleting(loopback, 3) + " RETURN 'x'; END $$",
       "SELECT f_label(id) FROM plain_rows WHERE id = 1", true, true},
      {"CREATE CAST (int AS boxed) WITH FUNCTION boxed_of(int)", "SELECT 5::boxed", true, true},
      {"CREATE OPERATOR === (LEFTARG = int, RIGHTARG = int, FUNCTION = same_hit)",
       "SELECT id FROM plain_rows WHERE id === 1", true, true},
      {"ALTER DOMAIN small_int ADD CONSTRAINT small CHECK (check_hit(VALUE))", "SELECT 5::small_int", true, true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.change);
    const std::uint64_t models = planning_model_reads(*driver_);
    const std::uint64_t code_reads = planning_routine_code_reads(*driver_);
    ASSERT_TRUE(driver_->execute(item.change));
    Result<void> checked = read_gate(*driver_, item.read);
    if (item.refused) {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message.find("so it isn't run as a read"), std::string::npos)
          << checked.error().message;
    } else {
      EXPECT_TRUE(checked) << checked.error().message;
    }
    EXPECT_EQ(planning_model_reads(*driver_), models + 1);
    EXPECT_EQ(planning_routine_code_reads(*driver_), code_reads + (item.code_read_again ? 1 : 0));
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "7");
}

// The guard asked with a read's begin compares the snapshot alone while it
// stays where the catalog was last found the model's: a write anywhere on
// the server fails it, the call is judged afresh, and the next guard sums
// the catalog, which passes where only rows moved; once the snapshot stays
// again, the snapshot alone goes.
TEST_F(PlanningReachOnPostgres, TheGuardSumsTheCatalogOnlyOnceTheSnapshotMoved) {
  const std::string_view read = "SELECT id FROM plain_rows WHERE id = 1";
  Result<bool> warmed = test::planned_behind_walk_guard(runtime_, *driver_, read);
  ASSERT_TRUE(warmed && *warmed);
  bool summed = true;
  // Until a guard of the snapshot alone passes: another test's write may
  // move the snapshot meanwhile, the fewest of a few.
  const auto guarded_by_snapshot_alone = [&]() -> bool {
    for (int tries = 0; tries < 20; ++tries) {
      Result<bool> steady = test::planned_behind_walk_guard_once(runtime_, *driver_, read, summed);
      if (!steady) {
        ADD_FAILURE() << steady.error().message;
        return false;
      }
      if (*steady && !summed) return true;
      if (!*steady && !confirm_planning_stays_inside(runtime_, *driver_, kReadCheckLimit, read)) return false;
    }
    return false;
  };
  ASSERT_TRUE(guarded_by_snapshot_alone());
  ASSERT_TRUE(driver_->execute("INSERT INTO plain_rows VALUES (3, 'three')"));
  Result<bool> moved = test::planned_behind_walk_guard_once(runtime_, *driver_, read, summed);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(*moved) << "a guard of the snapshot alone passed after it moved";
  EXPECT_FALSE(summed);
  ASSERT_TRUE(confirm_planning_stays_inside(runtime_, *driver_, kReadCheckLimit, read));
  Result<bool> again = test::planned_behind_walk_guard_once(runtime_, *driver_, read, summed);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(summed);
  EXPECT_TRUE(guarded_by_snapshot_alone());
  EXPECT_EQ(planning_model_reads(*driver_), 1U);
}

// A keyed read's judgement is kept for texts that differ only in their
// numbers, but not where a name is a number: a quoted "8" and "7" name
// different relations, one a view calling a VOLATILE routine, and the
// walk takes the number 7 for that view's name as well.
TEST_F(PlanningReachOnPostgres, TextsDifferingInNumbersShareAWalkOnlyWhereNoNameIsANumber) {
  ASSERT_TRUE(driver_->execute("CREATE FUNCTION f_touch() RETURNS int LANGUAGE sql VOLATILE AS 'SELECT 1'"));
  ASSERT_TRUE(driver_->execute("CREATE VIEW \"7\" AS SELECT id, f_touch() AS t FROM plain_rows"));
  ASSERT_TRUE(driver_->execute("CREATE TABLE \"8\" (id int)"));
  struct Case {
    std::string_view sql;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM plain_rows WHERE id = 8", true},
      {"SELECT id FROM \"8\"", true},
      {"SELECT id FROM \"7\"", false},
      {"SELECT id FROM plain_rows WHERE id = 7", false},
      {"SELECT id FROM \"8\"", true},
      {"SELECT id FROM \"7\"", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<bool> planned = test::planned_behind_walk_guard(runtime_, *driver_, item.sql);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(*planned, item.planned);
  }
}

// The window's data map and story map of a read-only connection: a sample
// (and a story's follow, which starts from one) of a relation whose reading
// reaches one of the families is refused as every other path refuses it,
// and a table that reaches nothing is sampled.
class PlanningReachInTheDataMap : public datamap_cmd_test::DatamapCommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("reachmap");
    std::vector<std::string> statements = fixture(test::pg_test_options(database_));
    // A key the story map's follow starts by.
    statements.insert(statements.end() - 2, "ALTER TABLE guarded ADD PRIMARY KEY (id)");
    test::recreate_pg_database(database_, statements);
    ConnectionConfig config = datamap_cmd_test::profile("reach", "Reach", Engine::postgres);
    config.database = database_;
    config.read_only = true;
    config.assistant.redact = {};
    save_profiles({config});
    connect_driver("reach", test::pg_test_driver(database_));
  }
  void TearDown() override { registry->remove_live_connection(scoped_key_for_owner("main", "reach")); }

  std::string database_;
};

TEST_F(PlanningReachInTheDataMap, SamplesOfWhatReachesAFamilyAreRefused) {
  const auto view = [](std::string_view name) { return node_id(NodeKind::view, std::string("public"), name); };
  struct Case {
    std::string node;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {view("family_ordered"), remote("order_cmp(integer,integer)")},
      {view("mark_ordered"), remote("mark_cmp(mark,mark)")},
      {view("checked_view"), remote("check_hit(integer)")},
      {node_id(NodeKind::table, std::string("public"), "guarded"), remote("index_hit(integer)")},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.node);
    EXPECT_EQ(answer("datamap_sample", {{"id", "reach"}, {"node", item.node}}), "error: " + item.refusal);
  }
  // The story map's follow starts from a sample of the table, through the same gate.
  TestApp stories{story_link_commands()};
  stories.states().manage(store);
  stories.states().manage(registry);
  stories.states().manage(cache);
  stories.states().manage(maps);
  stories.states().manage(history);
  stories.states().manage(library);
  const Reply followed = stories.call(
      "storymap_follow_start",
      nlohmann::json{{"id", "reach"}, {"node", node_id(NodeKind::table, std::string("public"), "guarded")}}.dump(),
      "main");
  EXPECT_NE(followed.outcome, Reply::Outcome::resolved) << followed.json;
  EXPECT_NE(followed.json.find("through the body of index_hit(integer)"), std::string::npos) << followed.json;
  const nlohmann::json control = body(
      "datamap_sample", {{"id", "reach"}, {"node", node_id(NodeKind::table, std::string("public"), "plain_rows")}});
  EXPECT_EQ(control["rows"].size(), 2U) << control;
  auto admin = test::pg_test_driver(database_);
  ASSERT_TRUE(admin);
  auto session = admin->open_session();
  ASSERT_TRUE(session);
  auto victims = collect_results(**session, "SELECT count(*) FROM victims");
  ASSERT_TRUE(victims && !victims->rows.empty());
  EXPECT_EQ(victims->rows[0][0].dump(), "7");
}

}  // namespace
}  // namespace pelmar
