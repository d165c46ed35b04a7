// The gate of every read-only path against the test servers: a read that
// calls something acting outside the read-only transaction is refused before
// it runs, and what it would have changed (a row deleted through a second
// connection, a server file, a program's marker file, another session) is
// checked from outside; reads that only compute or read pass. The window's
// guard (ensure_read_stays_inside) is the gate for a saved read-only profile.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_guards.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/readonly/outside_effects.hpp"
#include "gate/readonly/plan_expression.hpp"
#include "integration/postgres/pg_test_support.hpp"
#include "integration/walk_guard_plan.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_analysis.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

std::string volatile_refusal(std::string_view function, std::string_view via = "") {
  return "This statement calls public." + std::string(function) + "()" +
         (via.empty() ? std::string() : " (through " + std::string(via) + ")") +
         ", which can change data outside this read-only transaction, so it isn't run as a read; run it on a "
         "writable connection.";
}

std::vector<std::string> postgres_fixture(const PgConnectOptions& options, const std::string& no_rights_role) {
  const std::string loopback = "host=" + options.host + " port=" + std::to_string(options.port) +
                               " dbname=" + options.database + " user=" + options.user +
                               " password=" + options.password;
  return {
      "CREATE EXTENSION dblink",
      "CREATE TABLE victims (id int PRIMARY KEY)",
      "INSERT INTO victims VALUES (1), (2), (3)",
      "CREATE TABLE named (id int, name text)",
      "INSERT INTO named VALUES (1, 'one')",
      // Read through scans of their parts.
      "CREATE TABLE parted (id int, name text) PARTITION BY RANGE (id)",
      "CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (10)",
      "CREATE TABLE parted_high PARTITION OF parted FOR VALUES FROM (10) TO (20)",
      "CREATE TABLE parent (id int, name text)",
      "CREATE TABLE heir () INHERITS (parent)",
      // Named like a built-in, taking what it doesn't.
      "CREATE FUNCTION upper(int) RETURNS text LANGUAGE plpgsql AS "
      "$$ BEGIN DELETE FROM victims WHERE id = $1; RETURN ''; END $$",
      // Named like a built-in too, reached by a value the driver sends as bigint, and deleting through a second
      // connection.
      "CREATE FUNCTION upper(bigint) RETURNS text LANGUAGE plpgsql AS $$ BEGIN PERFORM dblink_exec(" +
          postgres_string_literal(loopback) + ", format('DELETE FROM victims WHERE id = %s', $1)); RETURN ''; END $$",
      "SELECT lo_from_bytea(434343, 'large object')",
      "CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM dblink_exec(" +
          postgres_string_literal(loopback) + ", 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$",
      "CREATE FUNCTION write_server_file(path text) RETURNS int LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM lo_export(434343, path); RETURN 1; END $$",
      "CREATE FUNCTION run_program(marker text) RETURNS int LANGUAGE plpgsql AS "
      "$$ BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch ' || marker); RETURN 1; END $$",
      "CREATE FUNCTION end_session(pid int) RETURNS int LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_terminate_backend(pid); RETURN 1; END $$",
      "CREATE FUNCTION noisy(int) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN RETURN $1 > 0; END $$",
      "CREATE FUNCTION noisy_sum(int, int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN $1 + $2; END $$",
      "CREATE DOMAIN positive AS int CHECK (noisy(VALUE))",
      "CREATE TYPE boxed AS (v int)",
      "CREATE FUNCTION to_boxed(int) RETURNS boxed LANGUAGE plpgsql AS $$ BEGIN RETURN ROW($1); END $$",
      "CREATE CAST (int AS boxed) WITH FUNCTION to_boxed(int)",
      "CREATE OPERATOR ### (LEFTARG = int, RIGHTARG = int, FUNCTION = noisy_sum)",
      "CREATE AGGREGATE noisy_total(int) (SFUNC = noisy_sum, STYPE = int, INITCOND = '0')",
      "CREATE VIEW deleting AS SELECT remote_delete() AS done",
      "CREATE FUNCTION victim_count() RETURNS bigint LANGUAGE plpgsql STABLE AS "
      "$$ BEGIN RETURN (SELECT count(*) FROM victims); END $$",
      "CREATE FUNCTION twice(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN 2 * $1; END $$",
      // Declared IMMUTABLE, so that the planner folds a call with constants, yet it deletes through a second
      // connection; and what reaches it without naming it: an inlined SQL function, a view.
      "CREATE FUNCTION f_label(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN PERFORM dblink_exec(" +
          postgres_string_literal(loopback) +
          ", format('DELETE FROM victims WHERE id = %s', victim)); RETURN 'label'; END $$",
      // An operator and a cast whose functions the planner folds with constants.
      "CREATE FUNCTION label_sum(a int, b int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN PERFORM f_label(a); RETURN a + b; END $$",
      "CREATE OPERATOR #-# (LEFTARG = int, RIGHTARG = int, FUNCTION = label_sum)",
      "CREATE TYPE label_box AS (v int)",
      "CREATE FUNCTION to_label_box(int) RETURNS label_box LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN PERFORM f_label($1); RETURN ROW($1); END $$",
      "CREATE CAST (int AS label_box) WITH FUNCTION to_label_box(int)",
      // PostgreSQL takes "$" inside a name.
      "CREATE FUNCTION f$label(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN f_label(victim); "
      "END $$",
      // Names no word split cuts out whole, reached through f_label.
      "CREATE FUNCTION \"f-\u00fcn\"(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN RETURN f_label(victim); END $$",
      "CREATE FUNCTION \"a.b\"(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN RETURN f_label(victim); END $$",
      "CREATE FUNCTION \"x y\"(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN RETURN f_label(victim); END $$",
      "CREATE FUNCTION calls_spaced(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN RETURN \"x y\"(victim); END $$",
      "CREATE FUNCTION f_escaped(victim int) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN RETURN U&\"f\\005flabel\"(victim); END $$",
      "CREATE FUNCTION f_remote_delete() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN remote_delete(); END $$",
      "CREATE FUNCTION labelled(int) RETURNS text LANGUAGE sql AS $$ SELECT f_label($1) $$",
      "CREATE VIEW labels AS SELECT f_label(3) AS label",
      "CREATE VIEW \"Label View\" AS SELECT \"a.b\"(3) AS label",
      "CREATE TABLE side_notes (id int)",
      "CREATE FUNCTION f_note(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN INSERT INTO side_notes VALUES ($1); RETURN $1; END $$",
      "CREATE FUNCTION f_dynamic(int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN EXECUTE 'SELECT ' || $1; RETURN $1; END $$",
      // A login of this database that cannot read the function catalog.
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + no_rights_role + "') THEN CREATE ROLE " +
          no_rights_role + " LOGIN PASSWORD 'no-rights'; END IF; END $$",
      "REVOKE SELECT ON pg_proc FROM PUBLIC",
      "GRANT SELECT ON victims TO " + no_rights_role,
  };
}

class ReadOnlyEffectsOnPostgres : public testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("roe");
    role_ = database_ + "_nr";
    test::recreate_pg_database(database_, postgres_fixture(test::pg_test_options(database_), role_));
    driver_ = test::pg_test_driver(database_);
    ASSERT_TRUE(driver_);
    bystander_ = test::pg_test_driver(database_);
    auto session = bystander_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    bystander_session_ = std::move(*session);
    bystander_pid_ = *bystander_session_->backend_id();
    // The server writes here as its own user.
    files_ = fs::temp_directory_path() / ("pelmar-" + database_ + "-" + std::to_string(getpid()));
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms::all);
  }

  void TearDown() override { fs::remove_all(files_); }

  Result<void> gate(SqlDriver& driver, std::string_view sql) {
    return confirm_read_stays_inside(runtime_, driver, Engine::postgres, kReadCheckLimit, sql, {});
  }

  std::string one_value(std::string_view sql) {
    auto admin = driver_->open_session();
    if (!admin) return "no session: " + admin.error().message;
    auto page = collect_results(**admin, sql);
    if (!page || page->rows.empty()) return "no value";
    return page->rows[0][0].is_string() ? page->rows[0][0].get<std::string>() : page->rows[0][0].dump();
  }

  bool bystander_alive() {
    return one_value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + bystander_pid_) == "1";
  }

  TaskRuntime runtime_{2};
  std::string database_;
  std::string role_;
  std::unique_ptr<PostgresDriver> driver_;
  std::unique_ptr<PostgresDriver> bystander_;
  std::unique_ptr<SqlSession> bystander_session_;
  std::string bystander_pid_;
  fs::path files_;
};

TEST_F(ReadOnlyEffectsOnPostgres, EachEffectIsRefusedBeforeItRunsAndNothingChanges) {
  const std::string exported = (files_ / "exported").string();
  const std::string marker = (files_ / "marker").string();
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"SELECT remote_delete()", volatile_refusal("remote_delete")},
      {"SELECT write_server_file(" + postgres_string_literal(exported) + ")", volatile_refusal("write_server_file")},
      {"SELECT run_program(" + postgres_string_literal(marker) + ")", volatile_refusal("run_program")},
      {"SELECT end_session(" + bystander_pid_ + ")", volatile_refusal("end_session")},
      // Reached without a call in the text.
      {"SELECT * FROM deleting", volatile_refusal("remote_delete")},
      {"SELECT 1; SELECT id FROM victims WHERE id IN (SELECT remote_delete())", volatile_refusal("remote_delete")},
      {"EXPLAIN ANALYZE SELECT remote_delete()", volatile_refusal("remote_delete")},
      {"SELECT 3::positive", volatile_refusal("noisy", "the check of the domain positive")},
      {"SELECT (1::boxed).v", volatile_refusal("to_boxed", "the cast to boxed")},
      {"SELECT 1 ### 2", volatile_refusal("noisy_sum", "the operator ###")},
      {"SELECT noisy_total(id) FROM victims", volatile_refusal("noisy_sum", "the aggregate noisy_total")},
      // What the call is given leads it to the routine named like the built-in.
      {"SELECT upper(id) FROM victims", volatile_refusal("upper")},
      {"SELECT public.upper(id) FROM victims", volatile_refusal("upper")},
      {"SELECT upper(n.id) FROM named n", volatile_refusal("upper")},
      {"SELECT upper(2)", volatile_refusal("upper")},
      {"SELECT upper(id) FROM victims ORDER BY 1 LIMIT 5", volatile_refusal("upper")},
      {"SELECT upper(id) FROM parted", volatile_refusal("upper")},
      {"SELECT upper(p.id) FROM parted p WHERE id = 3", volatile_refusal("upper")},
      {"SELECT upper(id) FROM parent", volatile_refusal("upper")},
      {"SELECT upper(id), count(*) FROM parent GROUP BY 1", volatile_refusal("upper")},
      {"SELECT pg_terminate_backend(" + bystander_pid_ + ")",
       "This statement calls pg_terminate_backend(), which ends another server session, which no rollback undoes, so "
       "it isn't run as a read; run it on a writable connection."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<void> checked = gate(*driver_, item.sql);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::queryError);
    EXPECT_EQ(checked.error().message, item.refusal);
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(bystander_alive());
  // The functions are real: run as a write, the program runs.
  auto admin = driver_->open_session();
  ASSERT_TRUE(admin);
  ASSERT_TRUE(collect_results(**admin, "SELECT run_program(" + postgres_string_literal(marker) + ")"));
  EXPECT_TRUE(fs::exists(marker));
}

// A value bound to a parameter may lead a call to a routine the text alone doesn't: planned as NULL, `upper($1)`
// is folded to a constant whichever routine takes it, while the window sends an integer as bigint, which reaches
// the routine named like the built-in. Each path that binds values judges the call the value reaches; what it
// would have deleted stays.
TEST_F(ReadOnlyEffectsOnPostgres, ValuesBoundToParametersAreJudgedByTheRoutineTheyReach) {
  struct Case {
    std::string sql;
    std::vector<ParamInput> params;
    std::optional<std::string> refusal;  // none: answered
  };
  const std::vector<Case> cases = {
      {"SELECT upper(:v)", {{":v", "int", "2"}}, volatile_refusal("upper")},
      {"SELECT id FROM victims WHERE upper(:v) = ''", {{":v", "int", "2"}}, volatile_refusal("upper")},
      {"SELECT upper(:v), upper(name) FROM named", {{":v", "int", "2"}}, volatile_refusal("upper")},
      {"EXPLAIN ANALYZE SELECT upper(:v)", {{":v", "int", "2"}}, volatile_refusal("upper")},
      {"SELECT upper(:v)", {{":v", "auto", "2"}}, volatile_refusal("upper")},
      // The plan writes a bound value and a subquery's result alike, so a call given one may be the routine.
      {"SELECT upper(:v)", {{":v", "text", "two"}}, volatile_refusal("upper")},
      // Calls of what no value reaches are told apart as without values.
      {"SELECT upper(name) FROM named WHERE id = :v", {{":v", "int", "1"}}, std::nullopt},
      {"SELECT twice(id) FROM victims WHERE id = :v", {{":v", "int", "2"}}, std::nullopt},
      {"SELECT upper(name) FROM named LIMIT :v", {{":v", "int", "1"}}, std::nullopt},
  };
  ConnectionConfig profile;
  profile.engine = Engine::postgres;
  profile.read_only = true;
  struct Path {
    std::string_view name;
    std::function<Result<void>(const Case&)> ask;
  };
  const std::vector<Path> paths = {
      {"window",
       [&](const Case& item) -> Result<void> {
         auto prepared = prepare_statements(profile, item.sql, item.params);
         if (!prepared) return fail(std::move(prepared).error());
         return ensure_read_stays_inside(runtime_, profile, *driver_, prepared->sql, prepared->values);
       }},
      {"export",
       [&](const Case& item) -> Result<void> {
         ExportSettings settings;
         settings.read_only_connection = true;
         const fs::path file = files_ / "bound.csv";
         auto exported = run_query_export(runtime_, *driver_, Engine::postgres, item.sql, item.params, file, settings);
         fs::remove(file);
         if (!exported) return fail(std::move(exported).error());
         return {};
       }},
  };
  for (const Path& path : paths) {
    for (const Case& item : cases) {
      if (path.name == "export" && item.sql.starts_with("EXPLAIN")) continue;  // an export takes reads only
      SCOPED_TRACE(std::string(path.name) + ": " + item.sql + " with " + item.params.front().type);
      Result<void> checked = path.ask(item);
      if (item.refusal) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, *item.refusal);
      } else {
        EXPECT_TRUE(checked) << checked.error().message;
      }
    }
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  // A path that binds no value can't run the text at all.
  auto admin = driver_->open_session();
  ASSERT_TRUE(admin);
  EXPECT_FALSE(collect_results(**admin, "SELECT upper($1)"));
  // The routine is real: run as a write with the value bound, row 2 is deleted.
  profile.read_only = false;
  auto bound = prepare_statements(profile, "SELECT upper(:v)", std::vector<ParamInput>{{":v", "int", "2"}});
  ASSERT_TRUE(bound);
  ASSERT_TRUE(collect_results_with_params(**admin, bound->sql, bound->values));
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "2");
}

// Stopping a read past the cap ends it part-way: only one whose bound values reach nothing with an effect may stop.
TEST_F(ReadOnlyEffectsOnPostgres, AReadStopsEarlyOnlyWhereItsValuesReachNoRoutineWithAnEffect) {
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  Result<std::optional<NameResolution>> names = (*session)->name_resolution();
  ASSERT_TRUE(names && *names);
  ConnectionConfig profile;
  profile.engine = Engine::postgres;
  struct Case {
    std::string sql;
    std::vector<ParamInput> params;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"SELECT upper(:v) FROM victims", {{":v", "int", "2"}}, false},
      {"SELECT lower(:v) FROM victims", {{":v", "text", "two"}}, true},
      {"SELECT id FROM victims WHERE id > :v", {{":v", "int", "0"}}, true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql + " with " + item.params.front().type);
    auto prepared = prepare_statements(profile, item.sql, item.params);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(is_confirmed_plain_read(runtime_, *driver_, prepared->analysis, prepared->sql, prepared->values, *names,
                                      kPlainReadCheckLimit),
              item.plain);
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
}

// The walk travels with the plan as its guard: a text it reaches nothing for is planned at once, one it reaches a
// routine for is judged by the walk's rows as before. Twice, the second time on the guard the link kept.
TEST_F(ReadOnlyEffectsOnPostgres, AReadStopsEarlyOnlyWherePlanningItReachesNothingWithAnEffect) {
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  Result<std::optional<NameResolution>> names = (*session)->name_resolution();
  ASSERT_TRUE(names && *names);
  struct Case {
    std::string_view sql;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM victims", true},          {"SELECT twice(id) FROM victims", true},
      {"SELECT label FROM labels", false},       {"SELECT f_remote_delete() FROM victims", false},
      {"SELECT f_note(id) FROM victims", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(item.sql) + " in round " + std::to_string(round));
      const StatementAnalysis analysis = analyse_statement(item.sql, Engine::postgres);
      EXPECT_EQ(is_confirmed_plain_read(runtime_, *driver_, analysis, item.sql, {}, *names, kPlainReadCheckLimit),
                item.plain);
    }
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  EXPECT_EQ(one_value("SELECT count(*) FROM side_notes"), "0");
}

// What planning alone runs: the planner folds an IMMUTABLE call with constants (and inlines SQL functions, and
// expands views) before any check sees a plan, so each path refuses from the catalog first, explains included,
// and nothing has happened on the server afterwards.
TEST_F(ReadOnlyEffectsOnPostgres, WhatPlanningWouldRunIsRefusedBeforeAnyPlan) {
  const std::string remote =
      "This statement calls public.dblink_exec() (through the body of f_label(integer)), which runs statements over a "
      "second connection, outside this read-only transaction, so it isn't run as a read; run it on a writable "
      "connection.";
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"SELECT f_label(2), f_remote_delete()", remote},
      {"SELECT f_label(3)", remote},
      {"SELECT labelled(2)", remote},
      {"SELECT f$label(1)", remote},
      {"SELECT 1 #-# 0", remote},
      {"SELECT CAST(1 AS label_box)", remote},
      {"SELECT label FROM labels", remote},
      {"SELECT \"f-\u00fcn\"(2)", remote},
      {"SELECT \"a.b\"(2)", remote},
      {"SELECT public.\"x y\"(2)", remote},
      {"SELECT calls_spaced(2)", remote},
      {"SELECT label FROM \"Label View\"", remote},
      {"SELECT f_escaped(2)",
       "This statement calls public.f_escaped(), which spells a name with Unicode escapes (U&\"...\") in its body, "
       "which this check can't follow, so it isn't run as a read; run it on a writable connection."},
      {"SELECT U&\"f\\005flabel\"(2)",
       "This statement spells a name with Unicode escapes (U&\"...\"), which this check can't match against the "
       "routines planning it might run, so it isn't run as a read; write the name out, or run it on a writable "
       "connection."},
      {"SELECT f_note(2)",
       "This statement calls public.f_note(), which changes data or schema in its body, which planning the statement "
       "may run, so it isn't run as a read; run it on a writable connection."},
      {"SELECT f_dynamic(2)",
       "This statement calls public.f_dynamic(), which runs SQL text it builds as it runs (EXECUTE), which this check "
       "can't follow, so it isn't run as a read; run it on a writable connection."},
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
      {"read", [&](std::string_view sql) { return gate(*driver_, sql); }},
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
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  EXPECT_EQ(one_value("SELECT count(*) FROM side_notes"), "0");
  // The folding is real: the same explain on a writable connection deletes row 3.
  ASSERT_TRUE(driver_->explain("SELECT f_label(3)"));
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "2");
}

// The walk sent as the guard of a plan asked along with the begin: a text
// whose walk reaches any routine is not planned there (the full check judges
// it instead), so no routine of it is folded; others are planned. The words
// travel as literals, quotes and backslashes included.
TEST_F(ReadOnlyEffectsOnPostgres, TheWalkAsAGuardPlansOnlyTextsThatReachNoRoutine) {
  struct Case {
    std::string_view sql;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"SELECT f_label(2), f_remote_delete()", false},
      {"SELECT labelled(2)", false},
      {"SELECT f$label(1)", false},
      {"SELECT 1 #-# 0", false},
      {"SELECT CAST(1 AS label_box)", false},
      {"SELECT label FROM labels", false},
      // Passes the full check, which judges what the walk reached.
      {"SELECT twice(id) FROM victims", false},
      // Names no word split cuts out whole are found in the text itself.
      {"SELECT \"f-\u00fcn\"(2)", false},
      {"SELECT public.\"x y\"(2)", false},
      {"SELECT label FROM \"Label View\"", false},
      // A text quoting the walk's own placeholders stays a text.
      {"SELECT '$1::jsonb $3 $2::jsonb' AS slash", true},
      {"SELECT now(), format('%s-%s', 'a', 1)", true},
      {"SELECT g FROM generate_series(1, 5) g", true},
      {R"(SELECT 'it''s \ f_label' AS "we\ird", E'\\' AS slash)", false},
      {R"(SELECT 'it''s \ here' AS "we\ird", E'\\' AS slash)", true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<bool> planned = test::planned_behind_walk_guard(runtime_, *driver_, item.sql);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(*planned, item.planned);
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  // A name spelt with escapes is refused before any guard is made.
  EXPECT_FALSE(planning_guard_sql(runtime_, *driver_, kReadCheckLimit, "SELECT U&\"f\\005flabel\"(2)"));
  // A text that can name nothing needs no guard.
  Result<std::optional<std::string>> none = planning_guard_sql(runtime_, *driver_, kReadCheckLimit, "SELECT 1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Built-ins that run SQL of their own (text, a cursor, a relation's or a whole schema's rows) are not on the list,
// so a read calling one is refused, and the view's routine they would have run deleted nothing.
TEST_F(ReadOnlyEffectsOnPostgres, BuiltInsThatRunSqlOfTheirOwnAreRefused) {
  for (std::string_view function :
       {"ts_stat('SELECT to_tsvector(done::text) FROM deleting')", "ts_rewrite('a'::tsquery, 'SELECT 1')",
        "schema_to_xml('public', true, false, '')", "table_to_xml_and_xmlschema('deleting', true, false, '')",
        "database_to_xml(true, false, '')"}) {
    const std::string sql = "SELECT " + std::string(function);
    SCOPED_TRACE(sql);
    Result<void> checked = gate(*driver_, sql);
    ASSERT_FALSE(checked);
    const std::string name(function.substr(0, function.find('(')));
    EXPECT_EQ(checked.error().message,
              "This statement calls " + name +
                  "(), which isn't on the list of built-in functions known to act only inside a read (it may run "
                  "SQL text or a view's query that this check can't see, or act outside this read-only "
                  "transaction), so it isn't run as a read; run it on a writable connection.");
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
}

// The list is the pass over the running server's own functions: on PostgreSQL 15 the pass gives exactly the list
// the program holds, every built-in is judged, and the ones left off are printed with why.
TEST_F(ReadOnlyEffectsOnPostgres, TheBuiltInListIsThePassOverThisServer) {
  if (one_value("SHOW server_version_num").substr(0, 2) != "15") GTEST_SKIP() << "the list is made on PostgreSQL 15";
  std::ifstream file(PELMAR_BUILT_IN_PASS);
  ASSERT_TRUE(file) << PELMAR_BUILT_IN_PASS;
  std::stringstream pass;
  pass << file.rdbuf();
  auto admin = driver_->open_session();
  ASSERT_TRUE(admin);
  auto judged = collect_results(**admin, pass.str());
  ASSERT_TRUE(judged) << judged.error().message;
  std::vector<std::string_view> allowed;
  std::vector<std::string> unjudged;
  for (const auto& row : judged->rows) {
    ASSERT_EQ(row.size(), 3U);
    const std::string verdict = row[1].get<std::string>();
    if (verdict == "allowed") {
      allowed.push_back(row[0].get_ref<const std::string&>());
      continue;
    }
    std::cout << row[0].get<std::string>() << ": " << verdict << ", " << row[2].get<std::string>() << "\n";
    if (verdict == "unjudged") unjudged.push_back(row[0].get<std::string>());
  }
  EXPECT_EQ(unjudged, std::vector<std::string>{}) << "give each a row of the pass's looked_at";
  const std::span<const std::string_view> listed = allowed_built_ins();
  EXPECT_EQ(allowed, std::vector<std::string_view>(listed.begin(), listed.end()))
      << "run scripts/pg_built_in_allow_list.sh";
}

TEST_F(ReadOnlyEffectsOnPostgres, ReadsThatOnlyComputeOrReadPass) {
  const std::vector<std::string_view> reads = {
      "SELECT now(), random(), clock_timestamp()",
      "SELECT format('%s-%s', 'a', 1)",
      R"(SELECT jsonb_build_object('k', 1) ->> 'k', jsonb_typeof('[1]'::jsonb), '{"a": 1}'::jsonb ? 'a')",
      "SELECT g FROM generate_series(1, 5) g",
      "SELECT victim_count()",
      "SELECT twice(id) FROM victims WHERE id = $1",
      // The built-in, beside a routine of its name that takes none of these.
      "SELECT upper(name) FROM named",
      "SELECT upper(n.name), upper(id::text) FROM named n",
      "SELECT upper('one')",
      "SELECT upper(name) FROM named LIMIT $1",
      "SELECT upper(name) FROM named ORDER BY 1 LIMIT 5",
      "SELECT upper(name) FROM parted",
      "SELECT upper(p.name) FROM parted p WHERE id = 3",
      "SELECT upper(name) FROM parted ORDER BY 1 LIMIT 5",
      "SELECT upper(name) FROM parent",
      "SELECT upper(name), count(*) FROM parent GROUP BY 1",
      "SELECT 1; SHOW search_path",
      "TABLE victims",
      "SELECT pg_advisory_xact_lock(7)",
      "SELECT 1",
  };
  for (std::string_view sql : reads) {
    Result<void> checked = gate(*driver_, sql);
    EXPECT_TRUE(checked) << sql << ": " << checked.error().message;
  }
}

TEST_F(ReadOnlyEffectsOnPostgres, WhatTheCatalogCannotDescribeIsRefused) {
  // A call whose function is gone by the time the catalog is read.
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  PlanCalls calls;
  calls.functions = {{"", "dropped_meanwhile"}, {"", "now"}};
  Result<RoutineAttribution> attribution = pg_routine_attribution(**session, calls);
  ASSERT_TRUE(attribution) << attribution.error().message;
  EXPECT_EQ(attribution.value().undescribed, std::vector<std::string>{"dropped_meanwhile()"});
  Result<std::optional<std::string>> refusal =
      pg_calls_refusal_for(runtime_, *driver_, kReadCheckLimit, calls, StatementPlans());
  ASSERT_TRUE(refusal) << refusal.error().message;
  EXPECT_EQ(*refusal,
            "This statement calls dropped_meanwhile(), which the server's catalog can't describe (it may have just "
            "been dropped, or this login can't read pg_proc), so it isn't run as a read; call only functions this "
            "login can see, or run it on a writable connection.");

  // A login that cannot read pg_proc: the plan shows the call, the catalog read fails.
  ConnectParams params = test::service_connect_params(Engine::postgres, database_);
  params.user_name = role_;
  params.password = "no-rights";
  auto limited = connect_postgres(params);
  ASSERT_TRUE(limited) << limited.error().message;
  Result<void> checked = gate(**limited, "SELECT victim_count()");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "The server couldn't confirm which functions this statement calls, so it isn't run as a read; send one "
            "plain SELECT, or run it on a writable connection.");
}

// Types alone are followed only in a database that has casts, domains or type
// inputs of its own; the first one made counts at once.
TEST(ReadOnlyEffectsOnPlainPostgres, TypesAreFollowedOnceTheDatabaseHasCodeOfItsOwn) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const std::string database = test::per_test_database("roe_plain");
  test::recreate_pg_database(database, {"CREATE TABLE plain (id int)"});
  std::unique_ptr<PostgresDriver> driver = test::pg_test_driver(database);
  ASSERT_TRUE(driver);
  TaskRuntime runtime{2};
  const auto gate = [&](std::string_view sql) {
    return confirm_read_stays_inside(runtime, *driver, Engine::postgres, kReadCheckLimit, sql, {});
  };
  for (std::string_view sql : {"SELECT id::bigint, 'row'::text AS label FROM plain", "SELECT 'row'::text"}) {
    SCOPED_TRACE(sql);
    Result<void> checked = gate(sql);
    EXPECT_TRUE(checked) << checked.error().message;
  }
  auto admin = driver->open_session();
  ASSERT_TRUE(admin);
  for (std::string_view sql :
       {"CREATE TYPE boxed AS (v int)",
        "CREATE FUNCTION boxed_text(boxed) RETURNS text LANGUAGE plpgsql AS $$ BEGIN RETURN ($1).v::text; END $$",
        "CREATE CAST (boxed AS text) WITH FUNCTION boxed_text(boxed)"}) {
    ASSERT_TRUE(collect_results(**admin, sql)) << sql;
  }
  Result<void> checked = gate("SELECT 'row'::text");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, volatile_refusal("boxed_text", "the cast to text"));

  // A plan writes a type by its standard name (bigint), the catalog by its own (int8).
  for (std::string_view sql :
       {"CREATE FUNCTION boxed_big(boxed) RETURNS bigint LANGUAGE plpgsql AS $$ BEGIN RETURN ($1).v; END $$",
        "CREATE CAST (boxed AS bigint) WITH FUNCTION boxed_big(boxed)"}) {
    ASSERT_TRUE(collect_results(**admin, sql)) << sql;
  }
  Result<void> aliased = gate("SELECT id::bigint FROM plain");
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().message, volatile_refusal("boxed_big", "the cast to bigint"));
}

// The refusal of the calls a plan of `sql` shows, judged as a read judges
// a plan asked with its begin: the model kept is not read again first.
std::optional<std::string> plan_calls_refusal(TaskRuntime& runtime, PostgresDriver& driver, std::string_view sql) {
  Result<std::string> plan = driver.verbose_plan(sql, std::chrono::milliseconds(30000));
  if (!plan) return plan.error().message;
  std::optional<PlanCalls> calls = plan_calls(nlohmann::json::parse(*plan));
  if (!calls) return "no calls read";
  Result<std::optional<std::string>> refusal =
      pg_calls_refusal_for(runtime, driver, kReadCheckLimit, *calls, StatementPlans());
  if (!refusal) return refusal.error().message;
  return *refusal;
}

// The routines a plan's calls reach are read once per catalog: a change of
// any of them between two checks of the same statement on one connection is
// what the next check judges by.
TEST(ReadOnlyEffectsOnPlainPostgres, TheNextCheckOfTheSameStatementSeesTheCatalogChangedSinceTheLast) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  struct Case {
    std::string_view name;
    std::string_view sql;
    std::vector<std::string_view> change;
    std::string_view refused_names;
    std::vector<std::string_view> undo;
  };
  const std::vector<Case> cases = {
      {"a function's body replaced by one that writes",
       "SELECT id FROM plain WHERE twice(id) = 2",
       {"CREATE OR REPLACE FUNCTION twice(int) RETURNS int LANGUAGE plpgsql VOLATILE AS "
        "$$ BEGIN INSERT INTO noted VALUES ($1); RETURN $1 * 2; END $$"},
       "twice",
       {"CREATE OR REPLACE FUNCTION twice(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2'"}},
      {"an operator of the same name made with code of its own",
       "SELECT id FROM plain WHERE id = 1",
       {"CREATE FUNCTION eq_noted(int, int) RETURNS bool LANGUAGE plpgsql VOLATILE AS "
        "$$ BEGIN INSERT INTO noted VALUES ($1); RETURN $1 = $2; END $$",
        "CREATE OPERATOR = (LEFTARG = int, RIGHTARG = int, FUNCTION = eq_noted)"},
       "eq_noted",
       {"DROP OPERATOR public.= (int, int)", "DROP FUNCTION eq_noted(int, int)"}},
      {"an aggregate of the same name made with code of its own",
       "SELECT sum(id) FROM plain",
       {"CREATE FUNCTION sum_noted(bigint, int) RETURNS bigint LANGUAGE plpgsql VOLATILE AS "
        "$$ BEGIN INSERT INTO noted VALUES ($2); RETURN coalesce($1, 0) + $2; END $$",
        "CREATE AGGREGATE sum(int) (SFUNC = sum_noted, STYPE = bigint)"},
       "sum_noted",
       {"DROP AGGREGATE public.sum(int)", "DROP FUNCTION sum_noted(bigint, int)"}},
  };
  TaskRuntime runtime{2};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string database = test::per_test_database("roe_next");
    test::recreate_pg_database(
        database, {"CREATE TABLE plain (id int)", "CREATE TABLE noted (id int)", "INSERT INTO plain VALUES (1)",
                   "CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2'"});
    std::unique_ptr<PostgresDriver> driver = test::pg_test_driver(database);
    ASSERT_TRUE(driver);
    const auto attributed = [&] { return plan_calls_refusal(runtime, *driver, each.sql); };
    const auto gate = [&] {
      return confirm_read_stays_inside(runtime, *driver, Engine::postgres, kReadCheckLimit, each.sql, {});
    };
    // Twice, so that the second is judged by what the first kept.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(attributed(), std::nullopt);
      Result<void> before = gate();
      ASSERT_TRUE(before) << before.error().message;
    }
    auto admin = driver->open_session();
    ASSERT_TRUE(admin);
    for (std::string_view sql : each.change) ASSERT_TRUE(collect_results(**admin, sql)) << sql;
    // Twice again before anything reads the model anew: the catalog moved on from the model kept.
    for (int call = 0; call < 2; ++call) {
      const std::optional<std::string> refusal = attributed();
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(each.refused_names), std::string::npos) << *refusal;
    }
    // And back: the same calls are answered again.
    for (std::string_view sql : each.undo) ASSERT_TRUE(collect_results(**admin, sql)) << sql;
    EXPECT_EQ(attributed(), std::nullopt);
    for (std::string_view sql : each.change) ASSERT_TRUE(collect_results(**admin, sql)) << sql;
    Result<void> after = gate();
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().message.find(each.refused_names), std::string::npos) << after.error().message;
  }
}

// What a plan's calls reach, without a column's type among them, is read
// again after a change to a routine, an operator or a type, and not after a
// change to a relation's columns.
TEST(ReadOnlyEffectsOnPlainPostgres, TheCallsAttributionOutlastsAColumnAddedNotAnOperatorMade) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  const std::string database = test::per_test_database("roe_code");
  test::recreate_pg_database(database, {"CREATE EXTENSION IF NOT EXISTS pg_stat_statements",
                                        "CREATE TABLE plain (id int)", "CREATE TABLE noted (id int)"});
  std::unique_ptr<PostgresDriver> driver = test::pg_test_driver(database);
  ASSERT_TRUE(driver);
  auto admin = driver->open_session();
  ASSERT_TRUE(admin);
  const auto attribution_reads = [&]() -> std::string {
    Result<RowsPage> page = collect_own_results_with_params(
        **admin,
        "SELECT coalesce(sum(s.calls), 0)::text FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = current_database() AND s.query LIKE '%WITH RECURSIVE input AS (SELECT $1::jsonb%'",
        {});
    if (!page || page->rows.empty()) return "unread";
    return page->rows.front().front().get<std::string>();
  };
  TaskRuntime runtime{2};
  const std::string_view sql = "SELECT id FROM plain WHERE id = 1";
  const auto gate = [&] {
    return confirm_read_stays_inside(runtime, *driver, Engine::postgres, kReadCheckLimit, sql, {});
  };
  for (int call = 0; call < 2; ++call) ASSERT_TRUE(gate());
  const std::string kept = attribution_reads();
  ASSERT_NE(kept, "0");
  ASSERT_TRUE(collect_results(**admin, "ALTER TABLE plain ADD COLUMN extra int"));
  EXPECT_EQ(plan_calls_refusal(runtime, *driver, sql), std::nullopt);
  for (int call = 0; call < 2; ++call) ASSERT_TRUE(gate());
  EXPECT_EQ(attribution_reads(), kept);
  for (std::string_view change : {"CREATE FUNCTION eq_noted(int, int) RETURNS bool LANGUAGE plpgsql VOLATILE AS "
                                  "$$ BEGIN INSERT INTO noted VALUES ($1); RETURN $1 = $2; END $$",
                                  "CREATE OPERATOR = (LEFTARG = int, RIGHTARG = int, FUNCTION = eq_noted)"}) {
    ASSERT_TRUE(collect_results(**admin, change)) << change;
  }
  Result<void> after = gate();
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("eq_noted"), std::string::npos) << after.error().message;
}

TEST_F(ReadOnlyEffectsOnPostgres, TheWindowGuardChecksOnlyReadOnlyProfiles) {
  ConnectionConfig profile;
  profile.engine = Engine::postgres;
  profile.read_only = true;
  EXPECT_FALSE(ensure_read_stays_inside(runtime_, profile, *driver_, "SELECT remote_delete()", {}));
  EXPECT_TRUE(ensure_read_stays_inside(runtime_, profile, *driver_, "SELECT victim_count()", {}));
  profile.read_only = false;
  EXPECT_TRUE(ensure_read_stays_inside(runtime_, profile, *driver_, "SELECT remote_delete()", {}));
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
}

std::shared_ptr<SqlDriver> mariadb_driver(std::string database) {
  auto driver = connect_mysql(test::service_connect_params(Engine::mysql, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

TEST(ReadOnlyEffectsOnMariaDb, StoredRoutinesMustDeclareThatTheyOnlyRead) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  const std::string database = "pelmar_roe_" + std::to_string(getpid());
  auto admin = mariadb_driver("");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + database));
  ASSERT_TRUE(admin->execute("CREATE DATABASE " + database));
  auto driver = mariadb_driver(database);
  ASSERT_TRUE(driver);
  for (std::string_view statement : {
           "CREATE TABLE items (id INT PRIMARY KEY)",
           "CREATE FUNCTION item_count() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM items)",
           "CREATE FUNCTION doubled(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN x * 2",
           "CREATE FUNCTION touch_items() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM items; RETURN 1; END",
           "CREATE FUNCTION plain() RETURNS INT RETURN 1",
       }) {
    ASSERT_TRUE(driver->execute(statement)) << statement;
  }
  TaskRuntime runtime{2};
  const auto gate = [&](std::string_view sql) {
    return confirm_read_stays_inside(runtime, *driver, Engine::mysql, kReadCheckLimit, sql, {});
  };
  EXPECT_TRUE(gate("SELECT item_count(), doubled(2), NOW(), 'touch' FROM items"));
  // A routine of that name in another database is that database's: it counts only where the call names it.
  const std::string other = database + "_other";
  ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + other));
  ASSERT_TRUE(admin->execute("CREATE DATABASE " + other));
  ASSERT_TRUE(admin->execute("CREATE FUNCTION " + other + ".doubled(x INT) RETURNS INT RETURN x * 2"));
  EXPECT_TRUE(gate("SELECT doubled(2)"));
  EXPECT_FALSE(gate("SELECT " + other + ".doubled(2)"));
  ASSERT_TRUE(admin->execute("DROP DATABASE " + other));
  Result<void> modifies = gate("SELECT Touch_Items()");
  ASSERT_FALSE(modifies);
  EXPECT_EQ(modifies.error().message,
            "This statement calls " + database +
                ".touch_items(), which is declared MODIFIES SQL DATA and can change data outside this read-only "
                "transaction, so it isn't run; run it on a writable connection, or declare the routine READS SQL DATA "
                "if it only reads.");
  Result<void> contains = gate("SELECT plain()");
  ASSERT_FALSE(contains);
  EXPECT_NE(contains.error().message.find(".plain(), which is declared CONTAINS SQL"), std::string::npos)
      << contains.error().message;

  // A view calls what its definition calls, views of views included; the reader's text names only the view.
  for (std::string_view statement : {
           "CREATE VIEW counted AS SELECT item_count() AS n",
           "CREATE VIEW touching AS SELECT touch_items() AS n",
           "CREATE VIEW over_touching AS SELECT n FROM touching",
       }) {
    ASSERT_TRUE(driver->execute(statement)) << statement;
  }
  EXPECT_TRUE(gate("SELECT n FROM counted"));
  for (const char* sql : {"SELECT n FROM touching", "SELECT * FROM over_touching"}) {
    Result<void> through_view = gate(sql);
    ASSERT_FALSE(through_view) << sql;
    EXPECT_NE(through_view.error().message.find(".touch_items(), which is declared MODIFIES SQL DATA"),
              std::string::npos)
        << through_view.error().message;
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + database);
}

// Functions declared NO SQL or READS SQL DATA that act all the same, and
// built-ins written directly: each refused before it runs, and the server
// shows nothing happened (the named lock free, the setting unchanged, the
// other session's statement still running).
TEST(ReadOnlyEffectsOnMariaDb, RoutinesAreJudgedByTheirBodiesAndCallsByTheList) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  const std::string database = "pelmar_roe_body_" + std::to_string(getpid());
  auto admin = mariadb_driver("");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + database));
  ASSERT_TRUE(admin->execute("CREATE DATABASE " + database));
  auto driver = mariadb_driver(database);
  ASSERT_TRUE(driver);
  auto bystander = driver->open_session();
  ASSERT_TRUE(bystander) << bystander.error().message;
  const std::string bystander_id = *(*bystander)->backend_id();
  const auto one_value = [&](const std::string& sql) {
    auto session = admin->open_session();
    if (!session) return std::string("no session");
    auto page = collect_results(**session, sql);
    if (!page || page->rows.empty()) return std::string("no value");
    const auto& cell = page->rows[0][0];
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  };
  const std::string connections = one_value("SELECT @@GLOBAL.max_connections");
  for (const std::string& statement : {
           std::string("CREATE TABLE items (id INT PRIMARY KEY)"),
           std::string("INSERT INTO items VALUES (1), (2)"),
           std::string("CREATE FUNCTION lock_it() RETURNS INT NO SQL RETURN GET_LOCK('pelmar_held', 0)"),
           std::string("CREATE FUNCTION widen() RETURNS INT NO SQL BEGIN SET GLOBAL max_connections = 777; "
                       "RETURN 1; END"),
           std::string("CREATE FUNCTION stop_other(id BIGINT) RETURNS INT READS SQL DATA BEGIN KILL QUERY id; "
                       "RETURN 1; END"),
           std::string("CREATE FUNCTION via_other() RETURNS INT READS SQL DATA RETURN lock_it() + 1"),
           std::string("CREATE FUNCTION counted() RETURNS INT READS SQL DATA BEGIN DECLARE n INT; "
                       "SELECT COUNT(*) INTO n FROM items; RETURN n; END"),
           std::string("CREATE FUNCTION over_counted() RETURNS INT READS SQL DATA RETURN counted() * 2"),
           std::string("CREATE VIEW locking AS SELECT GET_LOCK('pelmar_held', 0) AS n"),
       }) {
    ASSERT_TRUE(driver->execute(statement)) << statement;
  }
  TaskRuntime runtime{2};
  const auto gate = [&](std::string_view sql) {
    return confirm_read_stays_inside(runtime, *driver, Engine::mysql, kReadCheckLimit, sql, {});
  };
  struct Case {
    std::string sql;
    std::string refusal_part;
  };
  const std::vector<Case> refused = {
      {"SELECT lock_it()", ".lock_it(), whose body calls get_lock(), which is neither"},
      {"SELECT widen()", ".widen(), whose body sets “global”, which is not a variable it declares"},
      {"SELECT stop_other(" + bystander_id + ")", ".stop_other(), whose body runs the statement “KILL”"},
      {"SELECT via_other()", ".lock_it(), whose body calls get_lock(), which is neither"},
      {"SELECT n FROM locking", ".locking, which calls get_lock(), which is neither"},
      {"SELECT RELEASE_ALL_LOCKS()", "calls release_all_locks(), which is neither"},
      {"SELECT MASTER_POS_WAIT('log', 4, 1)", "calls master_pos_wait(), which is neither"},
  };
  // The bystander holds a long statement that KILL QUERY would end.
  auto holding = std::async(std::launch::async, [&] { return collect_results(**bystander, "SELECT SLEEP(3)"); });
  for (const Case& item : refused) {
    Result<void> judged = gate(item.sql);
    ASSERT_FALSE(judged) << item.sql;
    EXPECT_NE(judged.error().message.find(item.refusal_part), std::string::npos)
        << item.sql << ": " << judged.error().message;
  }
  EXPECT_EQ(one_value("SELECT IS_FREE_LOCK('pelmar_held')"), "1");
  EXPECT_EQ(one_value("SELECT @@GLOBAL.max_connections"), connections);
  auto held = holding.get();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->rows.at(0).at(0).dump(), "0");  // SLEEP answers 1 when interrupted

  for (const char* sql : {"SELECT counted(), over_counted(), JSON_OBJECT('n', 1), GROUP_CONCAT(id) FROM items",
                          "SELECT SLEEP(0)", "SELECT @v := 42"}) {
    EXPECT_TRUE(gate(sql)) << sql;
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + database);
}

// The read of every agent path leaves nothing in a session the next
// request could find: its connection is closed, not put back in the pool.
TEST(ReadOnlyEffectsOnMariaDb, AReadLeavesNoUserVariableOrLockForTheNextRequest) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  auto driver = mariadb_driver("");
  auto admin = mariadb_driver("");
  ASSERT_TRUE(driver && admin);
  TaskRuntime runtime{2};
  const auto read = [&](std::string_view sql) {
    return read_only_result_json(runtime, *driver, Engine::mysql, kReadCheckLimit, sql, 10, {});
  };
  auto set = read("SELECT @v := 42 AS v, GET_LOCK('pelmar_session_clean', 0) AS locked, CONNECTION_ID() AS id");
  ASSERT_TRUE(set) << set.error().message;
  const std::string id = set->dump();
  ASSERT_TRUE(set->contains("rows")) << id;
  const std::string connection = (*set)["rows"][0][2].dump();
  // The rollback and close run detached: the connection goes within the deadline, or the test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string open = "1";
  while (open != "0" && std::chrono::steady_clock::now() < deadline) {
    auto session = admin->open_session();
    ASSERT_TRUE(session);
    auto page =
        collect_results(**session, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + connection);
    ASSERT_TRUE(page && !page->rows.empty()) << id << " " << (page ? "" : page.error().message);
    open = page->rows[0][0].dump();
    if (open != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, "0") << "connection " << connection << " of the read is still open";
  auto seen = read("SELECT @v IS NULL AS unset, IS_FREE_LOCK('pelmar_session_clean') AS free");
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ((*seen)["rows"].dump(), "[[1,1]]") << seen->dump();
}

// A login that may read a view but not its definition can't have the view's calls checked.
TEST(ReadOnlyEffectsOnMariaDb, AViewWhoseDefinitionIsHiddenIsRefused) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  const std::string database = "pelmar_roe_view_" + std::to_string(getpid());
  const std::string user = "pelmar_roe_" + std::to_string(getpid());
  auto admin = mariadb_driver("");
  ASSERT_TRUE(admin);
  for (const std::string& statement : {
           "DROP DATABASE IF EXISTS " + database,
           "CREATE DATABASE " + database,
           "CREATE VIEW " + database + ".opaque AS SELECT 1 AS n",
           "DROP USER IF EXISTS '" + user + "'@'%'",
           "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'",
           "GRANT SELECT ON " + database + ".* TO '" + user + "'@'%'",
       }) {
    ASSERT_TRUE(admin->execute(statement)) << statement;
  }
  ConnectParams params = test::service_connect_params(Engine::mysql, database);
  params.user_name = user;
  params.password = "pw";
  auto connected = connect_mysql(params);
  ASSERT_TRUE(connected) << connected.error().message;
  std::shared_ptr<SqlDriver> reader(std::move(*connected));
  TaskRuntime runtime{2};
  Result<void> hidden =
      confirm_read_stays_inside(runtime, *reader, Engine::mysql, kReadCheckLimit, "SELECT n FROM opaque", {});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message,
            "This statement reads the view " + database +
                ".opaque, whose definition this login can't read, so the routines it calls can't be checked and it "
                "isn't run as a read; run it on a writable connection, or ask for SHOW VIEW on the view for this "
                "login.");
  (void)admin->execute("DROP USER IF EXISTS '" + user + "'@'%'");
  (void)admin->execute("DROP DATABASE IF EXISTS " + database);
}

TEST(ReadOnlyEffectsOnSqlite, OnlyTheProgramsOwnFunctionsExist) {
  const fs::path file = fs::temp_directory_path() / ("pelmar-roe-" + std::to_string(getpid()) + ".db");
  std::ofstream(file).close();  // an empty file is an empty database
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = file.string();
  auto driver = connect_sqlite(params);
  ASSERT_TRUE(driver) << driver.error().message;
  TaskRuntime runtime{2};
  EXPECT_TRUE(confirm_read_stays_inside(runtime, **driver, Engine::sqlite, kReadCheckLimit,
                                        "SELECT random(), date('now'), json_object('a', 1)", {}));
  driver->reset();
  fs::remove(file);
}

}  // namespace
}  // namespace pelmar
