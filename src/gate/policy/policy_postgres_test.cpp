// The policy catalog and the statement gate on the PostgreSQL test server,
// in a database of their own ("pelmar_policy_test", made anew when its
// fixture changes): a hidden column with generated columns, inheritance,
// views over it, a view calling a function and a materialized view.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_guard_test_support.hpp"
#include "gate/policy/policy_kept_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_pg_test_support.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kDatabase = "pelmar_policy_test";
constexpr std::string_view kFixtureVersion = "policy-fixture-2";
constexpr std::string_view kFixture[] = {
    "CREATE TABLE people (id int PRIMARY KEY, name text, ssn text, ssn_tail text GENERATED ALWAYS AS "
    "(right(ssn, 4)) STORED, shout text GENERATED ALWAYS AS (upper(name)) STORED)",
    "CREATE TABLE orders (id int PRIMARY KEY, total numeric, tax numeric GENERATED ALWAYS AS (total * 0.2) STORED)",
    "CREATE TABLE kids (toy text) INHERITS (people)",
    "CREATE TABLE grandkids (game text) INHERITS (kids)",
    "CREATE FUNCTION twice(n int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT n * 2'",
    // Named like built-ins: one taking what the built-in doesn't, one taking the same.
    "CREATE FUNCTION public.upper(n int) RETURNS text LANGUAGE plpgsql AS 'BEGIN RETURN n::text; END'",
    "CREATE FUNCTION public.lower(t text) RETURNS text LANGUAGE plpgsql AS 'BEGIN RETURN t; END'",
    "CREATE VIEW v_ids AS SELECT id, name FROM people",
    "CREATE VIEW v_ssn AS SELECT id, ssn FROM people",
    "CREATE VIEW v_over AS SELECT id FROM v_ssn",
    "CREATE VIEW v_fn AS SELECT twice(id) AS d FROM orders",
    "CREATE VIEW v_builtin AS SELECT abs(total) AS t FROM orders",
    "CREATE MATERIALIZED VIEW mv_people AS SELECT id, ssn FROM people",
    "CREATE MATERIALIZED VIEW mv_orders AS SELECT id, total FROM orders",
};

using policy_pg_test::must_connect;

void ensure_fixture_database() { policy_pg_test::ensure_database(kDatabase, kFixtureVersion, kFixture); }

RedactionPolicy policy_of(const ConnectionConfig& config) { return redaction_policy_from_profile(config.assistant); }

// The one value of a statement, on a session of its own.
std::optional<std::string> read_one_value_now(SqlDriver& driver, std::string_view sql) {
  auto session = driver.open_session();
  if (!session) return std::nullopt;
  auto value = read_one_value(**session, sql);
  return value ? *value : std::nullopt;
}

// Whether a statement of the given shape comes to wait for a lock within ten seconds.
bool comes_to_wait_for_a_lock(SqlDriver& driver, std::string_view query_like) {
  const std::string sql =
      "SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE wait_event_type = 'Lock' AND "
      "query LIKE '" +
      std::string(query_like) + "'";
  for (int tries = 0; tries < 500; ++tries) {
    if (read_one_value_now(driver, sql) == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

NameSet names(std::initializer_list<const char*> list) { return NameSet(list.begin(), list.end()); }

// Runs a statement on a session held open by the test; a failure fails it.
void run_on(SqlSession& session, std::string_view sql) {
  auto done = session.run(sql, make_result_sink([](ResultEvent&&) { return true; }));
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

class PolicyOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    ensure_fixture_database();
    driver_ = must_connect(std::string(kDatabase));
    ASSERT_TRUE(driver_);
    config_.engine = Engine::postgres;
    config_.assistant.redact = {"SSN"};
  }

  Result<PolicyCatalog> read(const RedactionPolicy& policy) {
    return read_policy_catalog(runtime_, *driver_, config_, policy, std::chrono::seconds(20));
  }

  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> driver_;
  ConnectionConfig config_;
};

TEST_F(PolicyOnPostgres, CatalogMarksGeneratedInheritedAndDependentObjects) {
  const Result<PolicyCatalog> catalog = read(redaction_policy_from_profile(config_.assistant));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->hidden_columns, names({"ssn", "ssn_tail", "shout"}));
  for (const char* table : {"people", "kids", "grandkids", "v_ssn", "mv_people"}) {
    EXPECT_TRUE(catalog->tables_with_hidden.contains(table)) << table;
  }
  EXPECT_FALSE(catalog->tables_with_hidden.contains("orders"));
  // A view calling a routine that computes from its arguments alone reads what they read.
  EXPECT_EQ(catalog->views_reading_hidden, names({"v_ssn", "v_over", "mv_people"}));
  // The data map still lists these: their dependencies are visible columns of tables, built-ins aside.
  EXPECT_EQ(catalog->views_reading_visible_only, names({"v_ids", "v_builtin", "mv_orders"}));
  EXPECT_TRUE(catalog->uncheckable_relations.empty());
  EXPECT_TRUE(catalog->routines.contains("twice"));
  // What tells a call of a built-in's name from these routines.
  ASSERT_TRUE(catalog->routine_signatures.contains("upper"));
  EXPECT_EQ(catalog->routine_signatures.at("upper").front().types, std::vector<std::string>{"integer"});
  EXPECT_FALSE(catalog->routine_signatures.at("upper").front().loose);
  EXPECT_EQ(catalog->column_types.at("people.name"), names({"text"}));
  EXPECT_TRUE(catalog->implicit_casts.contains("integer>bigint"));
  // Materialized views are views to the gate: their definitions are read when a statement names one.
  EXPECT_TRUE(catalog->matview_definitions.empty());
  ASSERT_TRUE(catalog->views.contains("mv_people"));
  EXPECT_EQ(catalog->views.at("mv_people").front().kind, TableKind::materializedView);
  ASSERT_TRUE(catalog->views.contains("mv_orders"));
  EXPECT_EQ(catalog->views.at("mv_orders").front().kind, TableKind::materializedView);
  for (const char* relation : {"people", "orders", "v_ids", "mv_orders", "mv_people"}) {
    EXPECT_TRUE(catalog->relations.contains(relation)) << relation;
  }
}

TEST_F(PolicyOnPostgres, PatternsThatMatchNothingLeaveTheSetsEmpty) {
  const Result<PolicyCatalog> catalog = read(RedactionPolicy{{"people.ssn"}, {}, DataMode::full});
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->hidden_columns.empty());
  EXPECT_TRUE(catalog->tables_with_hidden.empty());
  EXPECT_TRUE(catalog->views_reading_hidden.empty());
}

TEST_F(PolicyOnPostgres, GateRefusesEveryPathToTheHiddenColumn) {
  PolicyCache cache;
  struct Case {
    std::string_view sql;
    std::optional<bool> passes;  // none: refused
  };
  const Case cases[] = {
      {"SELECT id, name FROM people", true},
      {"SELECT p.id FROM people p JOIN orders o ON o.id = p.id", true},
      {"SELECT total, tax FROM orders", false},
      {"SELECT id FROM v_ids", false},
      {"SELECT id, total FROM mv_orders", false},
      {"SELECT ssn_tail FROM people", std::nullopt},
      {"SELECT id FROM kids", true},
      {"SELECT * FROM kids", std::nullopt},
      {"SELECT id FROM v_over", std::nullopt},
      {"SELECT d FROM v_fn", false},
      // A SQL function computing from its argument alone is judged by what it is given.
      {"SELECT twice(id) FROM orders", false},
      {"SELECT id FROM mv_people", std::nullopt},
      {"SELECT to_jsonb(p) FROM people p", std::nullopt},
      // A builder of named values reads what its arguments name, as the plan shows.
      {"SELECT jsonb_build_object('id', id, 'name', name) FROM people", true},
      {"SELECT json_build_object('n', p.name) FROM people p", true},
      {"SELECT jsonb_build_object('id', id, 'shout', shout) FROM people", std::nullopt},
      {"SELECT jsonb_build_object('all', people) FROM people", std::nullopt},
      {"SELECT jsonb_build_object('row', row_to_json(p)) FROM people p", std::nullopt},
      // A built-in is told from a routine of the same name by the types its arguments have.
      {"SELECT upper(name) FROM people", true},
      {"SELECT upper(p.name), upper(id::text) FROM people p", true},
      {"SELECT pg_catalog.upper(name) FROM people", true},
      {"SELECT upper(id) FROM people", std::nullopt},
      {"SELECT public.upper(id) FROM people", std::nullopt},
      {"SELECT upper(id + 1) FROM people", std::nullopt},
      // The same types: the plan writes the built-in's call unqualified, as it would the routine's on another path.
      {"SELECT lower(name) FROM people", std::nullopt},
      {"SELECT pg_catalog.lower(name) FROM people", std::nullopt},
      {"SELECT public.lower(name) FROM people", std::nullopt},
      // The statistical aggregates compute from their arguments alone.
      {"SELECT regr_slope(total, id), regr_r2(total, id), regr_count(total, id) FROM orders", false},
      {"SELECT regr_intercept(id, length(name)) FROM people", true},
      {"SELECT regr_slope(id, length(ssn)) FROM people", std::nullopt},
      // A table function's alias names its output, judged by the arguments it is given.
      {"SELECT j.key, j.value FROM people p, jsonb_each_text(jsonb_build_object('n', p.name)) j", true},
      {"SELECT j.value FROM people p, jsonb_each_text(jsonb_build_object('n', p.ssn)) j", std::nullopt},
      {"SELECT j.value FROM people p, jsonb_each_text(to_jsonb(p)) j", std::nullopt},
  };
  for (const auto& [sql, passes] : cases) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, driver_, sql);
    if (!passes) {
      EXPECT_FALSE(verdict) << sql;
    } else {
      ASSERT_TRUE(verdict) << sql << ": " << verdict.error().message;
      EXPECT_EQ(*verdict, *passes) << sql;
    }
  }
}

constexpr std::string_view kStatisticsDatabase = "pelmar_policy_stats_test";
constexpr std::string_view kStatisticsFixture[] = {
    // Extensions defining "=" of their own: the views' built-in comparisons must still be told.
    "CREATE EXTENSION hstore",
    "CREATE EXTENSION citext",
    "CREATE TABLE orders (id int PRIMARY KEY, total numeric, notes text)",
    "INSERT INTO orders SELECT g, g * 10, 'note ' || g FROM generate_series(1, 50) g",
    "CREATE TABLE people (id int PRIMARY KEY, name text, secret_mail text)",
    "INSERT INTO people SELECT g, 'name ' || g, 'mail' || g || '@hushed.example' FROM generate_series(1, 50) g",
    "CREATE INDEX people_mail_lower ON people (lower(secret_mail))",
    // An index of another schema named as a table that hides nothing: its statistics are kept under that name.
    "CREATE TABLE items (id int PRIMARY KEY, label text)",
    "INSERT INTO items SELECT g, 'label ' || g FROM generate_series(1, 50) g",
    "CREATE SCHEMA vault",
    "CREATE TABLE vault.mail_copy (secret_mail text)",
    "INSERT INTO vault.mail_copy SELECT 'mail' || g || '@hushed.example' FROM generate_series(1, 50) g",
    "CREATE INDEX items ON vault.mail_copy (lower(secret_mail))",
    "ANALYZE",
};

// The server's statistics of tables: counters and relation names are
// numbers and names list_tables gives; what names an index, or reads the
// stored values of a hidden column, is refused quoting none of them.
TEST_F(PolicyOnPostgres, StatisticsOfTablesAreReadWithoutHiddenValues) {
  policy_pg_test::ensure_database(kStatisticsDatabase, "policy-stats-3", kStatisticsFixture);
  driver_ = must_connect(std::string(kStatisticsDatabase));
  ASSERT_TRUE(driver_);
  config_.assistant.redact = {"secret_*"};
  const policy_guard_test::GuardCase cases[] = {
      {"SELECT relname, n_live_tup, seq_scan FROM pg_stat_user_tables", ""},
      {"SELECT relname, n_live_tup, n_dead_tup, last_analyze FROM pg_stat_user_tables WHERE relname = 'orders'", ""},
      {"SELECT relname, heap_blks_read, idx_blks_hit FROM pg_statio_user_tables ORDER BY relname", ""},
      {"SELECT relname, reltuples FROM pg_class WHERE relkind = 'r'", ""},
      {"SELECT relname FROM pg_class WHERE relkind = 'i'", "pg_class.relname"},
      {"SELECT indexrelname, idx_scan FROM pg_stat_user_indexes", "pg_class.relname"},
      {"SELECT i.indrelid, i.indisunique FROM pg_index i", ""},
      {"SELECT indexprs FROM pg_index", "pg_index.indexprs"},
      // Stored values of columns, answered where the plan keeps them to tables that hide nothing.
      {"SELECT tablename, attname, null_frac, n_distinct, most_common_vals FROM pg_stats WHERE tablename = 'orders'",
       ""},
      {"SELECT attname, histogram_bounds, correlation FROM pg_stats WHERE tablename IN ('orders', 'orders')", ""},
      // An index's statistics are kept under its name; other rows aren't kept to such tables at all.
      {"SELECT attname, most_common_vals FROM pg_stats WHERE tablename = 'people_mail_lower'", "tablename = 'orders'"},
      {"SELECT attname, most_common_vals FROM pg_stats", "tablename = 'orders'"},
      // The views' privilege tests take numbers from the catalog; given a name, the error would say it exists.
      {"SELECT row_security_active('people_mail_lower')", "row_security_active"},
      {"SELECT c.relname FROM pg_class c WHERE c.relkind = 'r' AND row_security_active(c.relname::text)",
       "row_security_active"},
      {"SELECT attname, most_common_vals FROM pg_stats WHERE tablename = 'items'", "tablename = 'orders'"},
      {"SELECT attname, most_common_vals FROM pg_stats WHERE tablename = 'orders' OR null_frac >= 0",
       "tablename = 'orders'"},
      {"SELECT s.attname, s.most_common_vals FROM pg_stats s LEFT JOIN pg_class c ON c.relname = s.tablename AND "
       "c.relname = 'orders'",
       "tablename = 'orders'"},
      {"SELECT (SELECT max(s.null_frac) FROM pg_stats s WHERE s.tablename = c.relname) FROM pg_class c WHERE "
       "c.relname = 'orders'",
       "tablename = 'orders'"},
  };
  policy_guard_test::expect_guarded(runtime_, config_, driver_, cases, {"hushed", "people_mail_lower"});
}

// In a database of its own: the changes would show in the shared fixture's catalog.
class PolicyOnPostgresKept : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    admin_ = must_connect("postgres");
    ASSERT_TRUE(admin_);
    ASSERT_TRUE(admin_->execute("DROP DATABASE IF EXISTS " + database_));
    ASSERT_TRUE(admin_->execute("CREATE DATABASE " + database_));
    driver_ = must_connect(database_);
    ASSERT_TRUE(driver_);
    ASSERT_TRUE(driver_->execute("CREATE TABLE people (id int, ssn text)"));
  }
  void TearDown() override {
    driver_.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  // A PostgreSQL connection that hides ssn.
  static ConnectionConfig hiding_config(std::string id) {
    ConnectionConfig config;
    config.id = std::move(id);
    config.engine = Engine::postgres;
    config.assistant.redact = {"SSN"};
    return config;
  }

  // A connection to the test database once its transactions default to repeatable read; none on failure.
  std::shared_ptr<SqlDriver> repeatable_read_driver() {
    if (!admin_->execute("ALTER DATABASE " + database_ + " SET default_transaction_isolation = 'repeatable read'"))
      return nullptr;
    return must_connect(database_);
  }

  const std::string database_ = "pelmar_policy_kept_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
};

TEST_F(PolicyOnPostgresKept, KeptCacheFollowsTheSchema) {
  const std::shared_ptr<SqlDriver>& admin = admin_;
  {
    const std::shared_ptr<SqlDriver>& driver = driver_;
    const ConnectionConfig config = hiding_config("kept");
    const policy_kept_test::SchemaChange changes[] = {
        {"a table added", "CREATE TABLE notes (id int, body text)"},
        {"a column renamed", "ALTER TABLE notes RENAME COLUMN body TO text_body"},
        {"a column added", "ALTER TABLE people ADD COLUMN note text"},
        {"a view added", "CREATE VIEW v_people AS SELECT id FROM people"},
        {"a view redefined", "CREATE OR REPLACE VIEW v_people AS SELECT id, note FROM people"},
        {"a routine added", "CREATE FUNCTION twice(n int) RETURNS int LANGUAGE sql AS 'SELECT n * 2'"},
        {"a child table", "CREATE TABLE kids (toy text) INHERITS (people)"},
        {"a schema added", "CREATE SCHEMA other"},
        {"a column dropped", "ALTER TABLE notes DROP COLUMN text_body"},
        {"a column's type changed", "ALTER TABLE people ALTER COLUMN ssn TYPE varchar(40)"},
        {"a routine redefined", "CREATE OR REPLACE FUNCTION twice(n int) RETURNS int LANGUAGE sql AS 'SELECT n + n'"},
        {"a rule added", "CREATE RULE people_log AS ON UPDATE TO people DO ALSO SELECT 1"},
        {"a materialized view", "CREATE MATERIALIZED VIEW m_people AS SELECT id FROM people"},
        {"a referencing table", "CREATE TABLE lines (person int, note text)"},
        {"a key", "ALTER TABLE people ADD PRIMARY KEY (id)"},
        {"a foreign key", "ALTER TABLE lines ADD FOREIGN KEY (person) REFERENCES people"},
        {"a trigger routine", "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'"},
        // The table has the foreign key's triggers already: only pg_trigger changes.
        {"a trigger on a table with triggers",
         "CREATE TRIGGER lines_keep BEFORE INSERT ON lines FOR EACH ROW "
         "EXECUTE FUNCTION keep()"},
        {"a composite type", "CREATE TYPE pair AS (a int, b int)"},
        {"a routine for a cast",
         "CREATE FUNCTION pair_of(int) RETURNS pair LANGUAGE sql AS 'SELECT ROW($1, $1)::pair'"},
        {"a cast", "CREATE CAST (int AS pair) WITH FUNCTION pair_of(int)"},
        {"a domain", "CREATE DOMAIN positive AS int"},
        {"a domain's check", "ALTER DOMAIN positive ADD CHECK (VALUE > 0)"},
        {"a row security policy", "CREATE POLICY open_rows ON people USING (true)"},
        // Only pg_policy changes: the policy applies to other logins.
        {"a policy given to another role", "ALTER POLICY open_rows ON people TO pg_monitor"},
        {"a table dropped", "DROP TABLE notes"},
    };
    TaskRuntime runtime{2, 2};
    policy_kept_test::expect_kept_cache_follows_schema(runtime, driver, config, "INSERT INTO people VALUES (1, 'x')",
                                                       changes);

    {
      // An agent's read asks the snapshot along with its begin.
      KeptPolicyCaches kept;
      const auto current_on_read = [&]() -> std::shared_ptr<PolicyCache> {
        auto cache = run_read_only(
            runtime, *driver, Engine::postgres, std::chrono::seconds(20), {},
            [&](SqlSession& session) { return kept.current_on(session, config, policy_of(config)); },
            RollbackOn::detached, BeginAsks{policy_snapshot_sql(Engine::postgres), {}});
        EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
        return cache ? *cache : nullptr;
      };
      const std::shared_ptr<PolicyCache> before = current_on_read();
      EXPECT_EQ(current_on_read(), before) << "nothing changed";
      ASSERT_TRUE(driver->execute("CREATE TABLE asked_along (id int)"));
      EXPECT_NE(current_on_read(), before) << "a table added";
    }

    // Open at the earlier read, committed before the next, with a later transaction already committed: the
    // snapshot's newest id stays the same, the list of those in progress doesn't.
    KeptPolicyCaches kept;
    const auto current = [&] {
      auto cache = kept.current(runtime, std::chrono::seconds(20), config, driver);
      EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
      return cache ? *cache : nullptr;
    };
    auto holder = driver->open_session();
    ASSERT_TRUE(holder);
    const auto run = [&](std::string_view sql) { run_on(**holder, sql); };
    run("BEGIN");
    run("CREATE TABLE late (id int, note text)");
    ASSERT_TRUE(driver->execute("INSERT INTO people VALUES (2, 'y')"));
    const std::shared_ptr<PolicyCache> before = current();
    EXPECT_EQ(current(), before) << "nothing committed";
    run("COMMIT");
    EXPECT_NE(current(), before) << "a table committed after the earlier read";

    // The connection pointed at another database of the server with nothing committed between: the same
    // snapshot, another catalog.
    const std::shared_ptr<PolicyCache> here = current();
    auto there = kept.current(runtime, std::chrono::seconds(20), config, admin);
    ASSERT_TRUE(there) << there.error().message;
    EXPECT_NE(*there, here) << "another database";
  }
}

// Each call takes the kept model as the catalog is at that call: a change
// made between two calls is in the model the very next call reads, for the
// agent's own login too (a role it is given lets it read another table).
TEST_F(PolicyOnPostgresKept, TheNextCallSeesEachSchemaChange) {
  const std::string login = "pelmar_kept_agent_" + std::to_string(::getpid());
  const std::string readers = login + "_readers";
  ASSERT_TRUE(admin_->execute("DROP ROLE IF EXISTS " + login));
  ASSERT_TRUE(admin_->execute("DROP ROLE IF EXISTS " + readers));
  ASSERT_TRUE(admin_->execute("CREATE ROLE " + readers));
  ASSERT_TRUE(admin_->execute("CREATE ROLE " + login + " LOGIN PASSWORD 'kept-agent'"));
  for (const std::string_view setup : {
           "CREATE TABLE notes (id int, body text)",
           "CREATE FUNCTION shout(text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT upper($1)'",
           "CREATE TABLE cards (id int, holder text)",
           "ALTER TABLE cards ENABLE ROW LEVEL SECURITY",
       }) {
    ASSERT_TRUE(driver_->execute(setup)) << setup;
  }
  ASSERT_TRUE(driver_->execute("GRANT SELECT ON cards TO " + readers));
  ConnectParams params = test::service_connect_params(Engine::postgres, database_);
  params.user_name = login;
  params.password = "kept-agent";
  const std::shared_ptr<SqlDriver> agent = policy_pg_test::connect_as(params);
  ASSERT_TRUE(agent);
  ConnectionConfig config = hiding_config("next-call");
  config.username = login;
  config.assistant.redact = {"*ssn*", "*token*"};

  TaskRuntime runtime{2, 2};
  KeptPolicyCaches kept;
  const auto model = [&]() -> std::shared_ptr<const PolicyCatalog> {
    auto cache = kept.current(runtime, std::chrono::seconds(20), config, agent);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
    if (!cache) return nullptr;
    auto catalog = load_policy_catalog(runtime, std::chrono::seconds(20), **cache, config, agent, policy_of(config));
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message);
    return catalog ? *catalog : nullptr;
  };
  const auto reads_cards = [](const PolicyCatalog& catalog) {
    return std::ranges::any_of(catalog.row_security_tables, [](const auto& table) { return table.second == "cards"; });
  };
  struct Change {
    std::string_view label;
    std::string sql;  // run by the owner; empty for a change of the profile's patterns
    std::function<bool(const PolicyCatalog&)> seen;
  };
  const Change changes[] = {
      {"a column the patterns hide", "ALTER TABLE notes ADD COLUMN api_token text",
       [](const PolicyCatalog& c) {
         return c.hidden_columns.contains("api_token") && c.tables_with_hidden.contains("notes");
       }},
      {"a pattern added to the profile", "", [](const PolicyCatalog& c) { return c.hidden_columns.contains("body"); }},
      {"an index expression calling a routine of the database's own", "CREATE INDEX ON notes (shout(body))",
       [](const PolicyCatalog& c) { return c.coded_relations.contains("notes"); }},
      {"a row policy calling a routine of the database's own",
       "CREATE POLICY loud ON cards USING (shout(holder) IS NOT NULL)",
       [](const PolicyCatalog& c) { return c.coded_relations.contains("cards"); }},
      {"a role the login is given", "GRANT " + readers + " TO " + login, reads_cards},
  };
  for (const Change& change : changes) {
    const std::shared_ptr<const PolicyCatalog> before = model();
    ASSERT_TRUE(before) << change.label;
    EXPECT_FALSE(change.seen(*before)) << change.label << ": seen before it was made";
    if (change.sql.empty()) {
      config.assistant.redact.push_back("body");
    } else {
      ASSERT_TRUE(driver_->execute(change.sql)) << change.sql;
    }
    const std::shared_ptr<const PolicyCatalog> after = model();
    ASSERT_TRUE(after) << change.label;
    EXPECT_TRUE(change.seen(*after)) << change.label << ": not seen by the next call";
  }
  ASSERT_TRUE(admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"));
  EXPECT_TRUE(admin_->execute("DROP ROLE " + login));
  EXPECT_TRUE(admin_->execute("DROP ROLE " + readers));
}

// Each way the catalog ties code of the database's own to a relation marks
// that relation, and only it: planning or writing its rows may run that
// code. The links come from several catalogs, each looked up by its key.
TEST_F(PolicyOnPostgresKept, EachLinkToCodeOfItsOwnMarksItsRelationAlone) {
  for (const std::string_view setup : {
           "CREATE FUNCTION shout(text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT upper($1)'",
           "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'",
           "CREATE TABLE plain_ref (id int PRIMARY KEY)",
       }) {
    ASSERT_TRUE(driver_->execute(setup)) << setup;
  }
  struct Case {
    std::string_view table;
    std::vector<std::string_view> setup;
    bool coded;
    bool triggered = false;
  };
  const Case cases[] = {
      {"by_index", {"CREATE TABLE by_index (b text)", "CREATE INDEX ON by_index (shout(b))"}, true},
      {"by_check", {"CREATE TABLE by_check (b text CHECK (shout(b) <> ''))"}, true},
      {"by_policy",
       {"CREATE TABLE by_policy (b text)", "CREATE POLICY p ON by_policy USING (shout(b) IS NOT NULL)"},
       true},
      {"by_statistics",
       {"CREATE TABLE by_statistics (a int, b text)", "CREATE STATISTICS s ON (shout(b)), a FROM by_statistics"},
       true},
      {"by_trigger",
       {"CREATE TABLE by_trigger (b text)",
        "CREATE TRIGGER t BEFORE INSERT ON by_trigger FOR EACH ROW EXECUTE FUNCTION keep()"},
       false,
       true},
      {"by_constraint_trigger",
       {"CREATE TABLE by_constraint_trigger (b text)",
        "CREATE CONSTRAINT TRIGGER t AFTER INSERT ON by_constraint_trigger FOR EACH ROW EXECUTE FUNCTION keep()"},
       false,
       true},
      // The partition takes its parent's trigger as its own.
      {"by_parent_trigger_1",
       {"CREATE TABLE by_parent_trigger (id int, b text) PARTITION BY RANGE (id)",
        "CREATE TABLE by_parent_trigger_1 PARTITION OF by_parent_trigger FOR VALUES FROM (0) TO (9)",
        "CREATE TRIGGER t BEFORE INSERT ON by_parent_trigger FOR EACH ROW EXECUTE FUNCTION keep()"},
       false,
       true},
      {"inherited", {"CREATE TABLE inherited (b text)", "CREATE TABLE heir (c int) INHERITS (inherited)"}, true},
      {"heir", {}, false},
      {"built_in_only",
       {"CREATE TABLE built_in_only (id int PRIMARY KEY, r int REFERENCES plain_ref, b text CHECK (upper(b) <> ''))",
        "CREATE INDEX ON built_in_only (lower(b))"},
       false},
      {"plain_ref", {}, false},
  };
  for (const Case& c : cases) {
    for (const std::string_view sql : c.setup) ASSERT_TRUE(driver_->execute(sql)) << sql;
  }
  TaskRuntime runtime{2, 2};
  const ConnectionConfig config = hiding_config("coded");
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime, *driver_, config, policy_of(config), std::chrono::seconds(20));
  ASSERT_TRUE(catalog) << catalog.error().message;
  for (const Case& c : cases) {
    EXPECT_EQ(catalog->coded_relations.contains(std::string(c.table)), c.coded) << c.table;
    EXPECT_EQ(catalog->triggered_relations.contains(std::string(c.table)), c.triggered) << c.table;
  }
}

// After a change of tables and columns the next call takes the routines,
// types, casts and operators over from the model before; a change of any
// of those, or another login, reads them again, and the next call sees it.
TEST_F(PolicyOnPostgresKept, TheRoutineCodeIsTakenOverOnlyWhileItsCatalogStays) {
  for (const std::string_view setup : {
           "CREATE FUNCTION twice(n int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT n * 2'",
           "CREATE TYPE pair AS (a int, b int)",
           "CREATE FUNCTION pair_of(int) RETURNS pair LANGUAGE sql AS 'SELECT ROW($1, $1)::pair'",
           "CREATE FUNCTION pair_eq(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT $1.a = $2.a'",
           "CREATE DOMAIN positive AS int",
           "CREATE SEQUENCE counter",
       }) {
    ASSERT_TRUE(driver_->execute(setup)) << setup;
  }
  ConnectionConfig config = hiding_config("parts");
  config.assistant.redact = {"*ssn*"};
  TaskRuntime runtime{2, 2};
  KeptPolicyCaches kept;
  struct Read {
    std::shared_ptr<const PolicyCatalog> catalog;
    std::shared_ptr<const CatalogPart> routine_code;
  };
  const auto read = [&]() -> Read {
    auto cache = kept.current(runtime, std::chrono::seconds(20), config, driver_);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
    if (!cache) return {};
    auto catalog = load_policy_catalog(runtime, std::chrono::seconds(20), **cache, config, driver_, policy_of(config));
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message);
    const std::scoped_lock lock((*cache)->parts_mutex);
    return Read{catalog ? *catalog : nullptr, (*cache)->parts.routine_code};
  };
  struct Change {
    std::string_view label;
    std::string_view sql;
    bool taken_over;
    std::function<bool(const PolicyCatalog&)> seen;
  };
  const Change changes[] = {
      {"a column added", "ALTER TABLE people ADD COLUMN ssn_note text", true,
       [](const PolicyCatalog& c) { return c.hidden_columns.contains("ssn_note"); }},
      {"a table added", "CREATE TABLE cards (id int, holder_ssn text)", false,
       [](const PolicyCatalog& c) { return c.tables_with_hidden.contains("cards"); }},
      {"a column renamed", "ALTER TABLE cards RENAME COLUMN holder_ssn TO holder", true,
       [](const PolicyCatalog& c) { return !c.tables_with_hidden.contains("cards"); }},
      {"a routine redefined",
       "CREATE OR REPLACE FUNCTION twice(n int) RETURNS int LANGUAGE sql AS 'SELECT count(*)::int FROM people'", false,
       [](const PolicyCatalog& c) { return !c.plain_routines.contains("twice"); }},
      {"a domain's check", "ALTER DOMAIN positive ADD CHECK (VALUE > 0)", false,
       [](const PolicyCatalog& c) { return c.type_code; }},
      {"a cast added", "CREATE CAST (int AS pair) WITH FUNCTION pair_of(int) AS IMPLICIT", false,
       [](const PolicyCatalog& c) { return c.implicit_casts.contains("integer>pair"); }},
      {"an operator added", "CREATE OPERATOR === (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_eq)", false,
       [](const PolicyCatalog& c) { return c.operators.contains("==="); }},
      {"an extension added", "CREATE EXTENSION hstore", false,
       [](const PolicyCatalog& c) { return c.routines.contains("akeys"); }},
      {"a hidden column's default taking a sequence",
       "ALTER TABLE people ALTER COLUMN ssn SET DEFAULT nextval('counter')::text", true,
       [](const PolicyCatalog& c) { return c.hidden_sequences.contains("counter"); }},
  };
  for (const Change& change : changes) {
    const Read before = read();
    ASSERT_TRUE(before.catalog && before.routine_code) << change.label;
    EXPECT_FALSE(change.seen(*before.catalog)) << change.label << ": seen before it was made";
    ASSERT_TRUE(driver_->execute(change.sql)) << change.sql;
    const Read after = read();
    ASSERT_TRUE(after.catalog) << change.label;
    EXPECT_NE(after.catalog, before.catalog) << change.label << ": the model was not read again";
    EXPECT_EQ(after.routine_code == before.routine_code, change.taken_over) << change.label;
    EXPECT_TRUE(change.seen(*after.catalog)) << change.label << ": not seen by the next call";
  }
  // Another login under the same connection takes nothing of the other's model.
  const Read before = read();
  config.username = "another_login";
  ASSERT_TRUE(driver_->execute("ALTER TABLE people ADD COLUMN other_ssn text"));
  const Read elsewhere = read();
  ASSERT_TRUE(elsewhere.routine_code);
  EXPECT_NE(elsewhere.routine_code, before.routine_code) << "another login";
}

// The catalog read keeps its statements parsed on its link; where the server
// dropped them since (a pooler's DEALLOCATE ALL or DISCARD ALL on that
// link), the read begins again instead of refusing the call.
TEST_F(PolicyOnPostgresKept, ACatalogReadWhoseKeptStatementsTheServerDroppedReadsAgain) {
  const ConnectionConfig config = hiding_config("dropped");
  TaskRuntime runtime{2, 2};
  for (const std::string_view dropping : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    SCOPED_TRACE(dropping);
    const std::shared_ptr<SqlDriver> driver = must_connect(database_);
    ASSERT_TRUE(driver);
    const auto read = [&] {
      PolicyCache cache;
      return load_policy_catalog(runtime, std::chrono::seconds(20), cache, config, driver, policy_of(config));
    };
    const auto first = read();
    ASSERT_TRUE(first) << first.error().message;
    const auto* pg = dynamic_cast<PostgresDriver*>(driver.get());
    ASSERT_NE(pg, nullptr);
    // Every idle link, the read's among them, held at once so that each is a different one.
    const std::size_t idle = pg->pool()->idle_count();
    ASSERT_GE(idle, 1U);
    std::vector<std::unique_ptr<SqlSession>> links;
    for (std::size_t link = 0; link < idle; ++link) {
      auto between = driver->open_session();
      ASSERT_TRUE(between);
      // Kept parsed, but half of the few a link keeps at most: the gates' statements sent on every call need the rest.
      auto kept = read_one_value(
          **between, "SELECT count(*) FROM pg_catalog.pg_prepared_statements WHERE name LIKE 'pelmar_own_%'");
      ASSERT_TRUE(kept) << kept.error().message;
      const int own = std::stoi(kept->value_or("0"));
      EXPECT_TRUE(own >= 1 && own <= 4) << own << " statements kept parsed";
      run_on(**between, dropping);
      links.push_back(std::move(*between));
    }
    links.clear();
    const auto second = read();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE((*second)->hidden_columns.contains("ssn"));
  }
}

// While the server's snapshot stays, the guard of a plan asked along with
// the begin goes by the snapshot alone: a write elsewhere that moves it
// fails the guard (and the read is begun again, or judged afresh), after
// which the guard sums the catalog too, so writes that change no catalog row
// pass it, until a read finds the snapshot still again.
TEST_F(PolicyOnPostgresKept, TheGuardSumsTheCatalogOnlyOnceTheSnapshotMoved) {
  const ConnectionConfig config = hiding_config("guard");
  TaskRuntime runtime{2, 2};
  KeptPolicyCaches kept;
  // "planned", "guard failed" or the error.
  const auto planned_along = [&](const OwnStatementWithValues& guard) -> std::string {
    const BeginAsks asks{{}, PlanAlong{"SELECT id FROM people", false, guard.sql, false, guard.params}};
    Result<std::string> outcome = run_read_only(
        runtime, *driver_, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<std::string> {
          const std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
          if (!planned) return std::string("no plan asked");
          if (*planned) return std::string("planned");
          return is_plan_guard_failed(planned->error()) ? "guard failed" : planned->error().message;
        },
        RollbackOn::before_answer, asks);
    return outcome ? *outcome : outcome.error().message;
  };
  const auto guard_now = [&](const std::shared_ptr<PolicyCache>& cache) {
    std::optional<KeptCatalogGuard> guard = kept.kept_guard(config, policy_of(config), cache);
    EXPECT_TRUE(guard);
    if (guard) {
      EXPECT_EQ(guard->by_snapshot_alone, guard->statement.sql.find("pg_attribute") == std::string::npos);
    }
    return guard ? guard->statement : OwnStatementWithValues{};
  };
  const auto write_elsewhere = [&] { ASSERT_TRUE(admin_->execute("SELECT txid_current()")); };

  // The snapshot is the server's: a test beside this one may move it too,
  // so a cache read while it stays still is asked for again until one is.
  const auto read_while_still = [&]() -> std::pair<std::shared_ptr<PolicyCache>, OwnStatementWithValues> {
    for (int tries = 0; tries < 20; ++tries) {
      auto cache = kept.current(runtime, std::chrono::seconds(20), config, driver_);
      EXPECT_TRUE(cache) << cache.error().message;
      if (!cache) break;
      OwnStatementWithValues guard = guard_now(*cache);
      // A guard that sums names the catalog's tables.
      if (guard.sql.find("pg_attribute") == std::string::npos && planned_along(guard) == "planned") {
        return {*cache, guard};
      }
    }
    ADD_FAILURE() << "the guard never planned";
    return {};
  };

  const auto [first, still] = read_while_still();
  write_elsewhere();
  EXPECT_EQ(planned_along(still), "guard failed") << "the snapshot moved";

  auto again = kept.current(runtime, std::chrono::seconds(20), config, driver_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, first) << "the catalog is unchanged";
  const OwnStatementWithValues summing = guard_now(*again);
  write_elsewhere();
  EXPECT_EQ(planned_along(summing), "planned") << "the sums are unchanged";
  ASSERT_TRUE(driver_->execute("CREATE TABLE notes (id int)"));
  EXPECT_EQ(planned_along(summing), "guard failed") << "a table added";

  const auto [settled, still_again] = read_while_still();
  EXPECT_NE(settled, first);
  write_elsewhere();
  EXPECT_EQ(planned_along(still_again), "guard failed") << "by the snapshot alone again";
  // The read begun again after that failure: its guard sums, and passes.
  kept.snapshot_moved(config);
  EXPECT_EQ(planned_along(guard_now(settled)), "planned") << "summed once the failure said the snapshot moved";
}

// Once the snapshot moved, the guard before the plan sums the catalog; the
// check after the plan sums it again only where something committed between
// the two: here a column added by another session while the plan waits for
// its table's lock.
TEST_F(PolicyOnPostgresKept, TheCatalogIsSummedAfterThePlanOnlyWhereACommitCameBetween) {
  const ConnectionConfig config = hiding_config("covered");
  TaskRuntime runtime{2, 2};
  KeptPolicyCaches kept;
  const auto write_elsewhere = [&] { ASSERT_TRUE(admin_->execute("SELECT txid_current()")); };
  struct Checked {
    std::shared_ptr<PolicyCache> cache;
    std::string sums;  // how often the read's transaction summed the catalog
  };
  // The sums scan pg_inherits, which nothing else of such a read touches;
  // a link's first count may hold an earlier transaction's.
  const auto read_checked = [&](SqlDriver& driver, const OwnStatementWithValues& guard) -> Checked {
    const BeginAsks asks{policy_snapshot_sql(Engine::postgres),
                         PlanAlong{"SELECT id FROM people", false, guard.sql, false, guard.params}};
    Result<Checked> checked = run_read_only(
        runtime, driver, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<Checked> {
          const std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
          EXPECT_TRUE(planned && *planned) << "planned with the begin";
          auto cache = kept.current_on(session, config, policy_of(config));
          if (!cache) return fail(std::move(cache).error());
          auto scans = read_one_value(session,
                                      "SELECT seq_scan + COALESCE(idx_scan, 0) FROM "
                                      "pg_catalog.pg_stat_xact_sys_tables WHERE relname = 'pg_inherits'");
          if (!scans) return fail(std::move(scans).error());
          // Counts not yet flushed stay in the link's count for its next transaction.
          if (auto flushed = read_one_value(session, "SELECT pg_stat_force_next_flush()"); !flushed) {
            return fail(std::move(flushed).error());
          }
          return Checked{*cache, scans->value_or("none")};
        },
        RollbackOn::before_answer, asks);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    return checked ? *checked : Checked{};
  };
  const auto summing_guard = [&](const std::shared_ptr<PolicyCache>& cache) {
    std::optional<KeptCatalogGuard> guard = kept.kept_guard(config, policy_of(config), cache);
    EXPECT_TRUE(guard && guard->statement.sql.find("pg_inherits") != std::string::npos) << "a guard that sums";
    return guard ? guard->statement : OwnStatementWithValues{};
  };

  auto first = kept.current(runtime, std::chrono::seconds(20), config, driver_);
  ASSERT_TRUE(first) << first.error().message;
  write_elsewhere();
  auto moved = kept.current(runtime, std::chrono::seconds(20), config, driver_);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(*moved, *first);

  // A test beside this one may commit between the guard and the plan too.
  Checked quiet;
  for (int tries = 0; tries < 20 && quiet.sums != "1"; ++tries) {
    write_elsewhere();
    quiet = read_checked(*driver_, summing_guard(*first));
    EXPECT_EQ(quiet.cache.get(), first->get()) << "the catalog is unchanged";
  }
  EXPECT_EQ(quiet.sums, "1") << "the guard's sums cover the plan";

  auto holder = driver_->open_session();
  ASSERT_TRUE(holder);
  const auto run = [&](std::string_view sql) { run_on(**holder, sql); };
  run("BEGIN");
  run("ALTER TABLE people ADD COLUMN ssn_note text");
  // Moves the snapshot past the open change: the guard sums.
  write_elsewhere();
  const OwnStatementWithValues guard = summing_guard(*first);
  Checked altered;
  std::thread reader([&] { altered = read_checked(*driver_, guard); });
  const bool waited = comes_to_wait_for_a_lock(*admin_, "EXPLAIN%SELECT id FROM people");
  run("COMMIT");
  reader.join();
  ASSERT_TRUE(waited) << "the plan waited for the table's lock";
  EXPECT_NE(altered.cache.get(), first->get()) << "a column committed between the guard and the plan";
  EXPECT_EQ(altered.sums, "2");

  // Where the database's transactions keep one snapshot throughout, the
  // read's own takes one a statement all the same: the guard's sums cover
  // its plan there too.
  const std::shared_ptr<SqlDriver> repeatable = repeatable_read_driver();
  ASSERT_TRUE(repeatable);
  Checked kept_through;
  for (int tries = 0; tries < 20 && kept_through.sums != "1"; ++tries) {
    write_elsewhere();
    kept_through = read_checked(*repeatable, summing_guard(altered.cache));
  }
  EXPECT_EQ(kept_through.sums, "1");
}

// On a database whose transactions keep one snapshot throughout, a column
// committed while the read's plan waits for its table's lock is planned
// with and read, so the catalog the read is judged by must hold it too.
TEST_F(PolicyOnPostgresKept, AColumnCommittedWhileThePlanWaitsIsHiddenWhereTransactionsKeepOneSnapshot) {
  constexpr std::string_view kWholeRow = "SELECT to_jsonb(p) FROM places p";
  ASSERT_TRUE(driver_->execute("CREATE TABLE places (id int, city text)"));
  ASSERT_TRUE(driver_->execute("INSERT INTO places VALUES (1, 'Oslo')"));
  const std::shared_ptr<SqlDriver> repeatable = repeatable_read_driver();
  ASSERT_TRUE(repeatable);
  ASSERT_EQ(read_one_value_now(*repeatable, "SHOW transaction_isolation"), "repeatable read");
  const ConnectionConfig config = hiding_config("repeatable");
  TaskRuntime runtime{2, 2};
  KeptPolicyCaches kept;
  const auto write_elsewhere = [&] { ASSERT_TRUE(admin_->execute("SELECT txid_current()")); };

  auto first = kept.current(runtime, std::chrono::seconds(20), config, repeatable);
  ASSERT_TRUE(first) << first.error().message;
  const Result<bool> passed = policy_guard(runtime, std::chrono::seconds(20), **first, config, repeatable, kWholeRow);
  ASSERT_TRUE(passed) << "the whole row hides nothing yet: " << passed.error().message;
  // Once the snapshot moved, the guard before the plan sums the catalog.
  write_elsewhere();
  auto moved = kept.current(runtime, std::chrono::seconds(20), config, repeatable);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(*moved, *first);

  auto holder = driver_->open_session();
  ASSERT_TRUE(holder);
  const auto run = [&](std::string_view sql) { run_on(**holder, sql); };
  run("BEGIN");
  run("ALTER TABLE places ADD COLUMN ssn text DEFAULT '123-45-6789'");
  write_elsewhere();
  const std::optional<KeptCatalogGuard> guard = kept.kept_guard(config, policy_of(config), *first);
  ASSERT_TRUE(guard);

  struct Judged {
    std::shared_ptr<PolicyCache> cache;
    std::optional<std::string> refusal;
    std::string rows;
  };
  Judged judged;
  std::thread reader([&] {
    const BeginAsks asks{policy_snapshot_sql(Engine::postgres),
                         PlanAlong{kWholeRow, false, guard->statement.sql, false, guard->statement.params}};
    Result<Judged> read = run_read_only(
        runtime, *repeatable, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<Judged> {
          const std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
          EXPECT_TRUE(planned && *planned) << "planned with the begin";
          auto cache = kept.current_on(session, config, policy_of(config));
          if (!cache) return fail(std::move(cache).error());
          const Result<bool> verdict =
              policy_guard(runtime, std::chrono::seconds(20), **cache, config, repeatable, kWholeRow);
          auto rows = read_one_value(session, kWholeRow);
          if (!rows) return fail(std::move(rows).error());
          return Judged{*cache, verdict ? std::nullopt : std::optional(verdict.error().message), rows->value_or("")};
        },
        RollbackOn::before_answer, asks);
    EXPECT_TRUE(read) << (read ? "" : read.error().message);
    if (read) judged = std::move(*read);
  });
  const bool waited = comes_to_wait_for_a_lock(*admin_, "EXPLAIN%FROM places p");
  run("COMMIT");
  reader.join();
  ASSERT_TRUE(waited) << "the plan waited for the table's lock";
  EXPECT_NE(judged.rows.find("123-45-6789"), std::string::npos) << "the read sees the new column: " << judged.rows;
  EXPECT_NE(judged.cache.get(), first->get()) << "the catalog changed while the plan waited";
  ASSERT_TRUE(judged.refusal) << "the new column is hidden";
  EXPECT_NE(judged.refusal->find("hidden"), std::string::npos) << *judged.refusal;
}

// The read plans its statement inside its own transaction before the
// catalog's snapshot: the plan's share locks hold a redefinition of a view
// it reads back until the read ends, so the catalog the gates judge by is
// the one the read sees.
TEST_F(PolicyOnPostgresKept, AViewRedefinedDuringAReadWaitsForItsEnd) {
  {
    const std::shared_ptr<SqlDriver>& driver = driver_;
    ASSERT_TRUE(driver->execute("CREATE VIEW v_people AS SELECT id FROM people"));
    const ConnectionConfig config = hiding_config("locks");
    TaskRuntime runtime{2, 2};
    KeptPolicyCaches kept;
    const BeginAsks asks{policy_snapshot_sql(Engine::postgres), PlanAlong{"SELECT * FROM v_people", false}};
    std::shared_ptr<PolicyCache> during;
    std::optional<std::thread> redefine;
    const auto redefinition_waits = [&] {
      return comes_to_wait_for_a_lock(*driver, "CREATE OR REPLACE VIEW v_people%");
    };
    auto read = run_read_only(
        runtime, *driver, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<bool> {
          const std::optional<Result<VerbosePlan>> planned = session.planned_with_begin();
          EXPECT_TRUE(planned && *planned) << "planned with the begin";
          auto before = kept.current_on(session, config, policy_of(config));
          if (!before) return fail(std::move(before).error());
          redefine.emplace(
              [&] { EXPECT_TRUE(driver->execute("CREATE OR REPLACE VIEW v_people AS SELECT id, ssn FROM people")); });
          const bool waits = redefinition_waits();
          auto after = kept.current_on(session, config, policy_of(config));
          if (!after) return fail(std::move(after).error());
          EXPECT_EQ(*after, *before) << "the read's catalog is the one it planned by";
          during = *before;
          return waits;
        },
        RollbackOn::before_answer, asks);
    if (redefine) redefine->join();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read) << "the redefinition went through while the read held its plan";
    auto next = run_read_only(
        runtime, *driver, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) { return kept.current_on(session, config, policy_of(config)); },
        RollbackOn::before_answer, asks);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(*next, during) << "the next read sees the view redefined";
  }
}

// A migration holds a table under a materialized view: the catalog is read from the system tables all the same,
// and a statement on another table is judged, within a limit the old definitions read waited out.
TEST_F(PolicyOnPostgresKept, ALockedTableUnderAMaterializedViewLeavesTheCatalogReadable) {
  ASSERT_TRUE(driver_->execute("CREATE TABLE places (id int, city text)"));
  ASSERT_TRUE(driver_->execute("CREATE MATERIALIZED VIEW mv_people AS SELECT id, ssn FROM people"));
  const ConnectionConfig config = hiding_config("");
  TaskRuntime runtime{2, 2};
  auto holder = driver_->open_session();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(collect_results(**holder, "BEGIN"));
  ASSERT_TRUE(collect_results(**holder, "LOCK TABLE people IN ACCESS EXCLUSIVE MODE"));
  const Result<PolicyCatalog> catalog = read_policy_catalog(
      runtime, *driver_, config, redaction_policy_from_profile(config.assistant), std::chrono::seconds(5));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->tables_with_hidden.contains("people"));
  EXPECT_TRUE(catalog->views_reading_hidden.contains("mv_people"));
  PolicyCache cache;
  const Result<bool> verdict =
      policy_guard(runtime, std::chrono::seconds(5), cache, config, driver_, "SELECT id, city FROM places");
  EXPECT_TRUE(verdict) << verdict.error().message;
  EXPECT_FALSE(policy_guard(runtime, std::chrono::seconds(5), cache, config, driver_, "SELECT id FROM mv_people"));
  ASSERT_TRUE(collect_results(**holder, "ROLLBACK"));
}

// Without a routine of the database's own named like a built-in, the
// catalog reads the columns of hidden names only (the names of the rest once
// each): a name the policy hides in any case, quoted names, generated and
// inherited columns.
constexpr std::string_view kPlainDatabase = "pelmar_policy_plain_test";
constexpr std::string_view kPlainFixture[] = {
    "CREATE TABLE people (id int PRIMARY KEY, name text, \"SSN\" text, ssn_tail text GENERATED ALWAYS AS "
    "(right(\"SSN\", 4)) STORED)",
    "CREATE TABLE kids (toy text) INHERITS (people)",
    "CREATE TABLE \"it's\" (\"o'neil\" text, \"Ssn\" text)",
    "CREATE TABLE orders (id int, total numeric, tax numeric GENERATED ALWAYS AS (total * 0.2) STORED)",
    "CREATE VIEW v_ssn AS SELECT id, \"SSN\" FROM people",
    "CREATE VIEW v_names AS SELECT id, name FROM people",
    "CREATE FUNCTION twice(n int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT n * 2'",
};

TEST_F(PolicyOnPostgres, WithoutRoutinesOnlyHiddenNamesAreReadAndTheGateHoldsTheSame) {
  policy_pg_test::ensure_database(kPlainDatabase, "policy-plain-2", kPlainFixture);
  driver_ = must_connect(std::string(kPlainDatabase));
  ASSERT_TRUE(driver_);
  const Result<PolicyCatalog> catalog = read(redaction_policy_from_profile(config_.assistant));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->hidden_columns, names({"ssn", "ssn_tail"}));
  EXPECT_EQ(catalog->tables_with_hidden, names({"people", "kids", "it's", "v_ssn"}));
  EXPECT_EQ(catalog->views_reading_hidden, names({"v_ssn"}));
  EXPECT_EQ(catalog->views_reading_visible_only, names({"v_names"}));
  EXPECT_TRUE(catalog->uncheckable_relations.empty());
  for (const char* column : {"id", "name", "toy", "o'neil", "total", "tax"}) {
    EXPECT_TRUE(catalog->column_names.contains(column)) << column;
  }
  for (const char* relation : {"people", "kids", "it's", "orders", "v_ssn", "v_names"}) {
    EXPECT_TRUE(catalog->relations.contains(relation)) << relation;
  }
  // No routine of the database's own can take a call of a built-in's name:
  // the visible columns are not read one by one.
  EXPECT_TRUE(catalog->routines.contains("twice"));
  EXPECT_FALSE(catalog->column_types.contains("people.name"));
  EXPECT_TRUE(catalog->column_types.contains("people.ssn"));

  PolicyCache cache;
  const std::pair<std::string_view, bool> cases[] = {
      {"SELECT id, name FROM people", true},     {"SELECT upper(name) FROM kids", true},
      {"SELECT \"o'neil\" FROM \"it's\"", true}, {"SELECT id FROM v_names", true},
      {"SELECT total, tax FROM orders", true},   {"SELECT \"SSN\" FROM people", false},
      {"SELECT ssn_tail FROM kids", false},      {"SELECT * FROM \"it's\"", false},
      {"SELECT id FROM v_ssn", false},           {"SELECT twice(id) FROM people", true},
  };
  for (const auto& [sql, passes] : cases) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, driver_, sql);
    EXPECT_EQ(verdict.has_value(), passes) << sql << (verdict ? "" : ": " + verdict.error().message);
  }
}

// In a database of its own: the extension would be seen by the shared fixture's catalog tests.
class PolicyOnOwnPostgres : public PolicyOnPostgresKept {};

// A read planned with the begin runs the statement that pipeline parsed
// beside the plan: rows, values and types as the same read not planned
// along (which the server reads through a binary COPY), with no COPY of the
// text parsed and planned once more; an error after rows, and the row cap,
// as there.
TEST_F(PolicyOnOwnPostgres, AReadPlannedWithTheBeginRunsTheStatementItParsed) {
  TaskRuntime runtime{2, 2};
  ASSERT_TRUE(driver_->execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
  // A name no other run sends, so the server's statement counts are this run's.
  const std::string mark = "planned_" + std::to_string(::getpid()) + "_" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::vector<std::string> reads = {
      "SELECT 1::int2 AS a, 2::int4 AS b, 3::int8 AS c, 1.50::numeric AS d, 2.5::float8 AS e, true AS f, "
      "'é \"x\"'::text AS g, NULL::text AS h, '\\x00ff'::bytea AS i, '{\"k\": [1, null]}'::jsonb AS j, "
      "'{\"k\": 1}'::json AS k, DATE '2024-02-29' AS l, TIMESTAMP '2024-02-29 12:34:56.789' AS m, "
      "ARRAY[1, NULL, 3] AS n, INTERVAL '1 day 2 hours' AS o, 0 AS " +
          mark,
      "SELECT g AS " + mark + ", 'row ' || g AS label FROM generate_series(1, 50) g",
      "SELECT 10 / (3 - g) AS " + mark + " FROM generate_series(1, 5) g",
  };
  const auto read = [&](const std::string& sql, bool planned) -> Result<RowsPage> {
    const BeginAsks asks{{}, planned ? PlanAlong{sql, false} : PlanAlong{}};
    return run_read_only(
        runtime, *driver_, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<RowsPage> {
          const std::optional<Result<VerbosePlan>> plan = session.planned_with_begin();
          EXPECT_EQ(plan && *plan, planned) << sql;
          return collect_results(session, sql);
        },
        RollbackOn::before_answer, asks);
  };
  std::size_t copied = 0;
  for (const std::string& sql : reads) {
    SCOPED_TRACE(sql);
    const Result<RowsPage> planned = read(sql, true);
    const Result<RowsPage> plain = read(sql, false);
    ASSERT_EQ(static_cast<bool>(planned), static_cast<bool>(plain));
    if (!plain) {
      EXPECT_EQ(planned.error().message, plain.error().message);
      EXPECT_NE(plain.error().message.find("division by zero"), std::string::npos) << plain.error().message;
      continue;
    }
    EXPECT_EQ(planned->columns, plain->columns);
    EXPECT_EQ(planned->rows, plain->rows);
    ++copied;  // the server counts only those that ended
  }
  const auto copies = read_one_value_now(
      *driver_, "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query LIKE 'COPY (%" + mark + "%'");
  EXPECT_EQ(copies, std::to_string(copied)) << "only the reads not planned along went through a COPY";

  // The cap stops a long read on either path: one read to its end would
  // pass the time limit. In the select list the series comes row by row
  // (in FROM the server makes all of it first).
  const std::string endless = "SELECT generate_series(1, 1000000000) AS " + mark;
  for (const bool planned : {true, false}) {
    const BeginAsks asks{{}, planned ? PlanAlong{endless, false} : PlanAlong{}};
    auto json = run_read_only(
        runtime, *driver_, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) { return read_result_json_on(session, *driver_, Engine::postgres, endless, 5); },
        RollbackOn::before_answer, asks);
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_NE(json->dump().find("\"truncated\":true"), std::string::npos) << json->dump();
  }
}

// A read that is its transaction's last takes the ROLLBACK along where it
// runs the statement parsed with the plan: nothing more runs in it, and its
// connection goes back to the pool idle. A read that fails or is cut at the
// cap ended nothing: its transaction is rolled back as before. Not planned
// along, it reads through a COPY and the transaction stays open after it.
TEST_F(PolicyOnPostgres, TheLastReadOfATransactionTakesItsRollbackAlong) {
  struct Case {
    const char* sql;
    bool planned;
    const char* answer;  // a part of the answer or of its error
    bool ended_along;
  };
  const Case cases[] = {
      {"SELECT 41 + 1 AS n", true, "42", true},
      {"SELECT 10 / (3 - g) FROM generate_series(1, 5) g", true, "division by zero", false},
      {"SELECT generate_series(1, 1000000000) AS n", true, "\"truncated\":true", false},
      {"SELECT 41 + 1 AS n", false, "42", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.sql) + (test.planned ? ", planned along" : ""));
    const BeginAsks asks{{}, test.planned ? PlanAlong{test.sql, false} : PlanAlong{}};
    std::optional<std::string> backend;
    std::optional<std::string> refused_after;  // the next statement's error, empty when it ran
    auto json = run_read_only(
        runtime_, *driver_, Engine::postgres, std::chrono::seconds(20), {},
        [&](SqlSession& session) -> Result<nlohmann::json> {
          backend = session.backend_id();
          auto answer =
              read_result_json_on(session, *driver_, Engine::postgres, test.sql, 5, nullptr, LastInTransaction::yes);
          if (answer) {
            auto next = read_one_value(session, "SELECT 1");
            refused_after = next ? "" : next.error().message;
          }
          return answer;
        },
        RollbackOn::detached, asks);
    const std::string shown = json ? json->dump() : json.error().message;
    EXPECT_NE(shown.find(test.answer), std::string::npos) << shown;
    if (refused_after) {
      EXPECT_EQ(refused_after->find("transaction has ended") != std::string::npos, test.ended_along) << *refused_after;
    }
    // The read's own link is kept, out of its transaction (handed out
    // again, it is the one asking).
    ASSERT_TRUE(backend);
    const std::string state_sql =
        "SELECT CASE WHEN pid = pg_backend_pid() THEN 'idle' ELSE state END FROM pg_catalog.pg_stat_activity "
        "WHERE pid = " +
        *backend;
    std::optional<std::string> state;
    for (int tries = 0; tries < 500 && state != "idle"; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state = read_one_value_now(*driver_, state_sql);
    }
    EXPECT_EQ(state, "idle");
  }
}

// The read-only begin sets the time limit for its own transaction: inside
// it the server holds the limit, on the same connection afterwards its own
// setting again; planned along or not.
TEST_F(PolicyOnPostgres, TheBeginsTimeLimitHoldsForItsTransactionOnly) {
  for (const bool planned : {true, false}) {
    SCOPED_TRACE(planned ? "planned along" : "not planned");
    const std::string sql = "SELECT current_setting('statement_timeout')";
    const BeginAsks asks{{}, planned ? PlanAlong{sql, false} : PlanAlong{}};
    std::optional<std::string> backend;
    auto inside = run_read_only(
        runtime_, *driver_, Engine::postgres, std::chrono::seconds(17), {},
        [&](SqlSession& session) {
          backend = session.backend_id();
          return read_one_value(session, sql);
        },
        RollbackOn::before_answer, asks);
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_EQ(*inside, "17s");
    auto after = driver_->open_session();
    ASSERT_TRUE(after) << after.error().message;
    ASSERT_EQ((*after)->backend_id(), backend) << "the idle connection handed out again";
    auto own = read_one_value(**after, sql);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(*own, "0");
  }
}

constexpr std::string_view kExtensionsDatabase = "pelmar_policy_ext_test";
constexpr std::string_view kExtensionsFixture[] = {
    "CREATE EXTENSION postgis",
    "CREATE EXTENSION hstore",
    "CREATE EXTENSION pg_trgm",
    "CREATE EXTENSION ltree",
    "CREATE EXTENSION fuzzystrmatch",
    "CREATE EXTENSION unaccent",
    // A hand-made overload beside an extension's routines: no call of the name is known to be theirs.
    "CREATE FUNCTION public.st_area(n int) RETURNS float8 LANGUAGE plpgsql AS 'BEGIN RETURN n; END'",
    "CREATE TABLE places (id int PRIMARY KEY, name text, geom geometry(Point, 4326), secret_home geometry(Point, "
    "4326))",
    "INSERT INTO places VALUES (1, 'harbour', ST_SetSRID(ST_MakePoint(10.75, 59.91), 4326), "
    "ST_SetSRID(ST_MakePoint(12.34567, 55.4321), 4326))",
    "CREATE TABLE bookings (id int PRIMARY KEY, during tstzrange, seats int4range, secret_stay daterange)",
    "INSERT INTO bookings VALUES (1, '[2026-01-01 10:00+00,2026-01-01 14:00+00)', '[1,5)', "
    "'[2031-07-14,2031-07-20)')",
    "CREATE TABLE docs (id int PRIMARY KEY, body text, secret_body text)",
    "INSERT INTO docs VALUES (1, 'the quick brown fox', 'moonlight cipher')",
    "CREATE TABLE categories (id int PRIMARY KEY, path ltree, secret_path ltree)",
    "INSERT INTO categories VALUES (1, 'top.science.astro', 'vault.alpha')",
    "CREATE TABLE attrs (id int PRIMARY KEY, props hstore, secret_props hstore)",
    "INSERT INTO attrs VALUES (1, 'color=>red, size=>m', 'pin=>zq4242')",
    "CREATE TABLE events (id int PRIMARY KEY, starts timestamptz, secret_day date)",
    "INSERT INTO events VALUES (1, '2026-01-01 10:00+00', '2031-07-14')",
};

// With the extensions real databases carry: a routine of an extension on
// the list of those computing from their arguments alone is judged by
// what it is given, as a built-in is; over a hidden column, or where a
// hand-made routine shares its name, it is refused, quoting no value.
TEST_F(PolicyOnPostgres, ListedExtensionRoutinesAreJudgedByTheirArguments) {
  policy_pg_test::ensure_database(kExtensionsDatabase, "policy-ext-1", kExtensionsFixture);
  driver_ = must_connect(std::string(kExtensionsDatabase));
  ASSERT_TRUE(driver_);
  config_.assistant.redact = {"secret_*"};
  const policy_guard_test::GuardCase cases[] = {
      {"SELECT ST_Distance(geom, ST_SetSRID(ST_MakePoint(10, 60), 4326)) FROM places", ""},
      {"SELECT ST_AsText(geom), ST_X(geom) FROM places", ""},
      {"SELECT ST_Distance(geom::geography, ST_MakePoint(10, 60)::geography) FROM places", ""},
      {"SELECT name FROM places WHERE ST_DWithin(geom, ST_SetSRID(ST_MakePoint(10.7, 59.9), 4326), 1)", ""},
      {"SELECT ST_AsGeoJSON(geom), ST_Y(geom), ST_SRID(geom) FROM places", ""},
      {"SELECT ST_Extent(geom) FROM places", ""},
      {"SELECT ST_AsText(secret_home) FROM places", "hidden"},
      {"SELECT ST_Extent(secret_home) FROM places", "hidden"},
      {"SELECT ST_Distance(geom, secret_home) FROM places", "hidden"},
      {"SELECT ST_Distance(secret_home::geography, ST_MakePoint(10, 60)::geography) FROM places", "hidden"},
      {"SELECT name FROM places WHERE ST_DWithin(secret_home, ST_SetSRID(ST_MakePoint(12.3, 55.4), 4326), 1)",
       "hidden"},
      {"SELECT ST_Area(geom) FROM places", "st_area"},
      {"SELECT id FROM bookings WHERE during @> timestamptz '2026-01-01 12:00+00'", ""},
      {"SELECT id FROM bookings WHERE during && tstzrange('2026-01-01', '2026-01-02')", ""},
      {"SELECT upper(seats), lower(during) FROM bookings", ""},
      {"SELECT upper(during) - lower(during) FROM bookings WHERE seats @> 3", ""},
      {"SELECT upper(secret_stay) FROM bookings", "hidden"},
      {"SELECT id FROM bookings WHERE secret_stay @> date '2031-07-15'", "hidden"},
      {"SELECT id FROM bookings WHERE secret_stay && daterange('2031-07-01', '2031-08-01')", "hidden"},
      {"SELECT similarity(body, 'quick'), levenshtein(body, 'fox'), unaccent(body) FROM docs", ""},
      {"SELECT id FROM docs WHERE body % 'the quick'", ""},
      {"SELECT word_similarity('quik', body) FROM docs", ""},
      {"SELECT word_similarity('moon', secret_body) FROM docs", "hidden"},
      {"SELECT similarity(secret_body, 'moon') FROM docs", "hidden"},
      {"SELECT id FROM docs WHERE secret_body % 'moonlight'", "hidden"},
      {"SELECT id FROM categories WHERE path <@ 'top.science'", ""},
      {"SELECT id FROM categories WHERE secret_path <@ 'vault'", "hidden"},
      {"SELECT props -> 'color' FROM attrs", ""},
      {"SELECT secret_props -> 'pin' FROM attrs", "hidden"},
      // A calendar's days are typed by the built-in that makes them.
      {"SELECT d, count(e.id) FROM generate_series(timestamptz '2026-01-01', timestamptz '2026-01-03', interval "
       "'1 day') AS d LEFT JOIN events e ON date_trunc('day', e.starts) = d GROUP BY d ORDER BY d",
       ""},
      {"SELECT d, count(e.id) FROM generate_series(date '2031-07-01', date '2031-07-31', interval '1 day') AS d "
       "LEFT JOIN events e ON e.secret_day = d GROUP BY d",
       "hidden"},
  };
  policy_guard_test::expect_guarded(runtime_, config_, driver_, cases,
                                    {"12.34567", "2031-07-2", "moonlight", "vault.alpha", "zq4242"});
}

}  // namespace
}  // namespace pelmar
