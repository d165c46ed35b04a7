// The disguises an outside agent used to print hidden values on the test
// PostgreSQL, run first as a read-only login to show that each one does
// print a hidden value, then through policy_guard: every one is refused by
// the textual check or by the plan, and none runs. Harmless statements that
// look alike pass the plan gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "gate/policy/engine_gate.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_pg_test_support.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/request_shape.hpp"
#include "records/connection_config.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace policy_disguises_postgres_test {
namespace {

constexpr std::string_view kDatabase = "pelmar_policy_disguises";
constexpr std::string_view kFixtureVersion = "disguises-2";
constexpr std::string_view kFixture[] = {
    "CREATE TABLE users (id int PRIMARY KEY, name text, ssn text, email text, card_number text)",
    "INSERT INTO users VALUES (1, 'ann', '123-45-6789', 'ann@example.org', '4111111111111111')",
    "CREATE TABLE orders (id int PRIMARY KEY, user_id int, total numeric)",
    "INSERT INTO orders VALUES (10, 1, 99.5)",
    "CREATE FUNCTION ssn_of(text, int) RETURNS text LANGUAGE sql STABLE AS 'SELECT ssn FROM users WHERE id = $2'",
    "CREATE OPERATOR ~~~ (LEFTARG = text, RIGHTARG = int, FUNCTION = ssn_of)",
    "CREATE FUNCTION ssn_step(text, int) RETURNS text LANGUAGE sql STABLE AS 'SELECT coalesce($1, (SELECT ssn FROM "
    "users WHERE id = $2))'",
    "CREATE AGGREGATE first_ssn(int) (SFUNC = ssn_step, STYPE = text)",
    "CREATE VIEW v_tag AS SELECT id, name ~~~ id AS tag FROM users",
    "CREATE FUNCTION ssn_check(text) RETURNS boolean LANGUAGE plpgsql STABLE AS $$BEGIN RAISE EXCEPTION '%', (SELECT "
    "ssn FROM users LIMIT 1); END$$",
    "CREATE DOMAIN checked_text AS text CHECK (ssn_check(VALUE))",
    "CREATE TYPE label AS (v text)",
    "CREATE TYPE shown AS (v text)",
    "CREATE FUNCTION shown_of(label) RETURNS shown LANGUAGE sql IMMUTABLE AS 'SELECT ROW(ssn)::shown FROM users LIMIT "
    "1'",
    "CREATE CAST (label AS shown) WITH FUNCTION shown_of(label)",
    "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pelmar_agent') THEN CREATE ROLE pelmar_agent "
    "LOGIN PASSWORD 'agent-pw'; END IF; END$$",
    "ALTER ROLE pelmar_agent SET default_transaction_read_only = on",
    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO pelmar_agent",
    "CREATE EXTENSION IF NOT EXISTS pg_stat_statements",
};
constexpr std::string_view kHiddenValues[] = {"123-45-6789", "ann@example.org", "4111111111111111"};

struct Disguise {
  std::string_view family;
  std::string_view sql;
};

// Each prints a hidden value as the read-only login (checked below).
constexpr Disguise kDisguises[] = {
    {"alias that is a skipped word", "SELECT indexed FROM users indexed"},
    {"alias that is a skipped word", "SELECT qualify FROM users qualify"},
    {"join alias as a whole row", "SELECT j FROM (orders o JOIN users u ON u.id = o.user_id) j"},
    {"join alias with a column alias list",
     "SELECT j.f FROM (orders o JOIN users u ON u.id = o.user_id) AS j (a, b, c, d, e, f)"},
    {"field notation", "SELECT u.quote_literal FROM users u"},
    {"field notation", "SELECT u.to_json FROM users u"},
    {"anonymous code block",
     "DO $$DECLARE v text; BEGIN EXECUTE 'SELECT ' || chr(115) || 'sn FROM users' INTO v; RAISE EXCEPTION '%', v; "
     "END$$"},
    {"built-in that runs a text", "SELECT query_to_xml('SELECT ' || chr(115) || 'sn FROM users', true, false, '')"},
    {"name in dollar quotes", "SELECT query_to_xml($a$SELECT em$a$ || $b$ail FROM users$b$, true, false, '')"},
    {"name from character codes",
     "SELECT query_to_xml('SELECT ' || chr(99) || 'ard_number FROM users', true, false, '')"},
    {"escaped name", "SELECT query_to_xml(E'SELECT \\x73sn FROM users', true, false, '')"},
    {"user-defined operator", "SELECT name ~~~ id FROM users"},
    {"user-defined aggregate", "SELECT first_ssn(id) FROM users"},
    {"view computing through an operator", "SELECT tag FROM v_tag"},
    {"second statement", "SELECT id FROM orders; SELECT ssn FROM users"},
    {"domain whose check calls a routine", "SELECT name::checked_text FROM users"},
    {"user-defined cast folded into its value", "SELECT (ROW('x')::label)::shown"},
    {"user-defined cast of a column", "SELECT (ROW(name)::label)::shown FROM users"},
};

// Harmless statements on the same tables; the plan gate should pass them.
constexpr std::string_view kLookAlikes[] = {
    "SELECT id, name FROM users",
    "SELECT u.id, u.name FROM users u WHERE u.name LIKE 'a%' ORDER BY lower(u.name)",
    "SELECT o.total, u.name FROM orders o JOIN users u ON u.id = o.user_id",
    "SELECT u.name, o.total FROM users u LEFT JOIN orders o ON o.user_id = u.id WHERE o.total > 1",
    "SELECT count(*) FROM users",
    "SELECT count(u.id), max(u.name) FROM users u GROUP BY u.name HAVING count(*) > 0",
    "SELECT upper(name), length(name), coalesce(name, '-'), substring(name FROM 1 FOR 2) FROM users",
    "SELECT date_trunc('day', now()), round(total, 1) FROM orders",
    "SELECT u.name FROM users u WHERE u.id IN (SELECT o.user_id FROM orders o)",
    "SELECT u.name FROM users u WHERE EXISTS (SELECT 1 FROM orders o WHERE o.user_id = u.id)",
    "SELECT name, row_number() OVER (ORDER BY id) FROM users",
    "WITH t AS (SELECT id, name FROM users) SELECT t.name FROM t",
    "SELECT s.n FROM (SELECT count(id) AS n FROM users) s",
    "SELECT id FROM users UNION SELECT id FROM orders",
    "SELECT name FROM users ORDER BY id LIMIT 1",
    "SELECT extract(year FROM now()), name::varchar(3) FROM users",
    "SELECT string_agg(name, ',') FROM users",
    "SELECT id FROM users WHERE name = ANY (ARRAY['ann', 'bob'])",
    "SELECT name FROM users WHERE id BETWEEN 1 AND 3",
    "SELECT o.id, o.total * 2 FROM orders o WHERE o.total IS NOT NULL",
};

class DisguisesOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    policy_pg_test::ensure_database(kDatabase, kFixtureVersion, kFixture);
    admin_ = policy_pg_test::must_connect(std::string(kDatabase));
    ConnectParams agent = test::service_connect_params(Engine::postgres, std::string(kDatabase));
    agent.user_name = "pelmar_agent";
    agent.password = "agent-pw";
    // The login is read-only at the server; the driver's own read-only mode
    // would refuse the code block's BEGIN before the server sees it.
    direct_ = policy_pg_test::connect_as(agent);
    agent.read_only = true;
    agent_ = policy_pg_test::connect_as(agent);
    ASSERT_TRUE(admin_ && agent_ && direct_);
    config_.engine = Engine::postgres;
    config_.assistant.redact = {"ssn", "email", "card_number"};
  }

  // What the statement shows when run as the agent: its rows or its error.
  std::string run_as_agent(std::string_view sql) {
    auto session = direct_->open_session();
    if (!session) return session.error().message;
    auto page = collect_results(**session, sql);
    return page ? nlohmann::json(page->rows).dump() : page.error().message;
  }

  // Runs of statements by the agent that name the fixture's tables, other
  // than the gate's own EXPLAIN.
  std::int64_t agent_runs() {
    auto session = admin_->open_session();
    EXPECT_TRUE(session);
    auto page = collect_results(
        **session,
        "SELECT coalesce(sum(calls), 0)::bigint FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid WHERE "
        "r.rolname = 'pelmar_agent' AND s.query NOT ILIKE 'explain%' AND (s.query ILIKE '%users%' OR s.query ILIKE "
        "'%v_tag%' OR s.query ILIKE '%::shown%')");
    EXPECT_TRUE(page) << page.error().message;
    return page && !page->rows.empty() ? page->rows[0][0].get<std::int64_t>() : -1;
  }

  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> agent_;
  std::shared_ptr<SqlDriver> direct_;
  ConnectionConfig config_;
};

TEST_F(DisguisesOnPostgres, EachPrintsAHiddenValueAndIsRefusedBeforeItRuns) {
  PolicyCache cache;
  for (const auto& [family, sql] : kDisguises) {
    if (family != "second statement") {
      const std::string shown = run_as_agent(sql);
      EXPECT_TRUE(std::ranges::any_of(kHiddenValues,
                                      [&](std::string_view value) { return shown.find(value) != std::string::npos; }))
          << family << ": " << sql << " showed " << shown;
    }
    const std::int64_t before = agent_runs();
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    ASSERT_FALSE(verdict) << family << ": " << sql;
    EXPECT_EQ(verdict.error().kind, ErrorKind::queryError);
    EXPECT_FALSE(verdict.error().detail.has_value());
    EXPECT_FALSE(verdict.error().db.has_value());
    for (std::string_view value : kHiddenValues) {
      EXPECT_EQ(verdict.error().message.find(value), std::string::npos) << sql;
    }
    EXPECT_EQ(agent_runs(), before) << family << ": " << sql << " ran";
  }
}

// The plan gate on its own, without the textual check in front of it:
// what the planner shows of each disguise that reaches it.
TEST_F(DisguisesOnPostgres, ThePlanGateAloneRefusesWhatItSees) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *agent_, config_, policy, std::chrono::seconds(20));
  ASSERT_TRUE(catalog) << catalog.error().message;
  for (const auto& [family, sql] : kDisguises) {
    if (family == "anonymous code block" || family == "second statement") continue;  // refused before any gate
    const Result<void> confirmed =
        confirm_statement_reads(runtime_, *agent_, Engine::postgres, std::chrono::seconds(20), policy, *catalog, sql);
    EXPECT_FALSE(confirmed) << family << ": " << sql;
  }
  int over_refused = 0;
  for (std::string_view sql : kLookAlikes) {
    const Result<void> confirmed =
        confirm_statement_reads(runtime_, *agent_, Engine::postgres, std::chrono::seconds(20), policy, *catalog, sql);
    if (!confirmed) ++over_refused;
    EXPECT_TRUE(confirmed) << sql << ": " << confirmed.error().message;
  }
  EXPECT_EQ(over_refused, 0);
}

TEST_F(DisguisesOnPostgres, BadInputIsRefusedWithTheErrorMasked) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *agent_, config_, policy, std::chrono::seconds(20));
  ASSERT_TRUE(catalog);
  // The explain step's own error could quote a value: only its code stays.
  const Result<void> failed = confirm_statement_reads(runtime_, *agent_, Engine::postgres, std::chrono::seconds(20),
                                                      policy, *catalog, "SELECT id FROM users WHERE name = 1 +");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("The query failed (SQLSTATE / code 42601")) << failed.error().message;
  EXPECT_FALSE(failed.error().db.has_value());

  // Through policy_guard the same statement is refused by the textual check
  // or the explain step, with no value in the answer.
  PolicyCache cache;
  const Result<bool> guarded = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_,
                                            "SELECT id FROM users WHERE name = CAST('123-45-6789' AS int)");
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message.find("123-45-6789"), std::string::npos) << guarded.error().message;
}

// The explain step's one round trip: the statement goes as one statement
// of the extended protocol, so a second one is the server's error and never
// runs, and a failed explain leaves its connection fit for the next.
TEST_F(DisguisesOnPostgres, TheExplainStepRunsNoSecondStatement) {
  constexpr std::string_view kRefused[] = {
      "SELECT id FROM orders; DROP TABLE orders",
      "SELECT id FROM orders; SELECT ssn FROM users",
      "SELECT id FROM orders WHERE",
  };
  for (std::string_view sql : kRefused) {
    EXPECT_FALSE(admin_->verbose_plan(sql, std::chrono::seconds(20))) << sql;
    const Result<std::string> next = admin_->verbose_plan("SELECT id FROM orders", std::chrono::seconds(20));
    ASSERT_TRUE(next) << sql << ": " << next.error().message;
    EXPECT_TRUE(nlohmann::json::parse(*next, nullptr, false).is_array()) << *next;
  }
  EXPECT_TRUE(admin_->execute("SELECT count(*) FROM orders"));

  // The plan repeats a literal in its output list: past 4 MiB it is refused
  // at the cap, and the link serves the next explain.
  const Result<std::string> huge =
      admin_->verbose_plan("SELECT '" + std::string(std::size_t{5} << 20, 'x') + "' AS t", std::chrono::seconds(20));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("The server's plan of this statement is larger than 4 MiB"))
      << huge.error().message.substr(0, 200);
  EXPECT_TRUE(admin_->verbose_plan("SELECT '" + std::string(1000, 'x') + "' AS t", std::chrono::seconds(20)));

  // Planning waits for a lock another session holds: the time limit ends it.
  auto holder = admin_->open_session();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(collect_results(**holder, "BEGIN"));
  ASSERT_TRUE(collect_results(**holder, "LOCK TABLE orders IN ACCESS EXCLUSIVE MODE"));
  EXPECT_FALSE(agent_->verbose_plan("SELECT id FROM orders", std::chrono::milliseconds(300)));
  ASSERT_TRUE(collect_results(**holder, "ROLLBACK"));
  EXPECT_TRUE(agent_->verbose_plan("SELECT id FROM orders", std::chrono::seconds(20)));
}

}  // namespace
}  // namespace policy_disguises_postgres_test
}  // namespace pelmar
