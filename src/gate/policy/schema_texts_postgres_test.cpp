// The schema's own texts on a connection that hides columns, on the test
// PostgreSQL: the catalog statements that print a hidden value from a
// default, a check, an index, a comment, a policy, a trigger condition or a
// routine body are refused before they run, and the structure and view
// text the driver reads reach agents only through the schema-text mask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "gate/policy/engine_gate.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_pg_test_support.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/connection_config.hpp"
#include "records/record_io.hpp"
#include "records/table_structure.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace schema_texts_postgres_test {
namespace {

constexpr std::string_view kDatabase = "pelmar_schema_texts";
constexpr std::string_view kFixtureVersion = "schema-texts-1";
// Order matters. The trigger needs its function, and the grant on all tables reaches only the
// tables and views that exist when it runs, so it stays last. Roles belong to the server and not
// to a database, so one may be left from an earlier fixture: it is created only if missing. The
// login created here must match the one SetUp connects with. The policy admits ann, whose ssn is
// the column default and not the value it excludes.
constexpr std::string_view kFixture[] = {
    "CREATE TABLE customers (id int PRIMARY KEY, name text, ssn text DEFAULT '123-45-6789', card_number text, "
    "address text, CONSTRAINT not_one_address CHECK (address <> '12 Elm St'))",
    "INSERT INTO customers (id, name, card_number, address) VALUES (1, 'ann', '4000', '3 Oak Rd')",
    "CREATE INDEX one_card ON customers (id) WHERE card_number = '4111111111111111'",
    "CREATE INDEX ssn_987_65_4320 ON customers (ssn)",
    "COMMENT ON COLUMN customers.address IS 'moved from 7 Birch Lane'",
    "ALTER TABLE customers ENABLE ROW LEVEL SECURITY",
    "CREATE POLICY not_one ON customers USING (ssn <> '555-12-3456')",
    "CREATE FUNCTION note_change() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$",
    "CREATE TRIGGER watch_card BEFORE UPDATE ON customers FOR EACH ROW WHEN (NEW.card_number = '5500000000000004') "
    "EXECUTE FUNCTION note_change()",
    "CREATE FUNCTION is_vip(text) RETURNS boolean LANGUAGE sql STABLE AS $$SELECT $1 = '078-05-1120'$$",
    "CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424'",
    "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pelmar_schema_agent') THEN CREATE ROLE "
    "pelmar_schema_agent LOGIN PASSWORD 'agent-pw'; END IF; END$$",
    "ALTER ROLE pelmar_schema_agent SET default_transaction_read_only = on",
    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO pelmar_schema_agent",
};
// Values from schema texts, spelled as in kFixture and found as substrings; the index name gives
// the one with underscores. Ann's own card and address are row data and are not listed. When a
// fixture value changes, this list must follow, or the masking checks pass without proving
// anything.
constexpr std::string_view kHiddenValues[] = {"123-45-6789",      "4111111111111111", "987_65_4320",
                                              "12 Elm St",        "7 Birch Lane",     "555-12-3456",
                                              "5500000000000004", "078-05-1120",      "6011000990139424"};

struct CatalogRead {
  // Only a label for failure messages.
  std::string_view family;
  std::string_view sql;
  bool prints = true;  // false: a node tree, whose constants are bytes, or shown to the table's owner only
};

// Two tests walk this list: one through policy_guard, the other through the plan gate alone. A new
// entry must therefore be refused by both. The cast of an oid to regclass is here because it
// prints an index name without reading a name column.
constexpr CatalogRead kCatalogReads[] = {
    {"node tree of a default", "SELECT adbin::text FROM pg_attrdef", false},
    {"node tree of an index predicate", "SELECT indpred::text FROM pg_index", false},
    {"node tree of a check", "SELECT conbin::text FROM pg_constraint", false},
    {"node tree of a policy", "SELECT polqual::text FROM pg_policy", false},
    {"node tree of a view", "SELECT ev_action::text FROM pg_rewrite", false},
    {"node tree of a trigger condition", "SELECT tgqual::text FROM pg_trigger", false},
    {"comments", "SELECT description FROM pg_description"},
    {"index names", "SELECT indexname FROM pg_indexes"},
    {"index names in the class catalog", "SELECT relname FROM pg_class WHERE relkind = 'i'"},
    {"index names through a cast", "SELECT c.oid::regclass::text FROM pg_class c WHERE c.relkind = 'i'"},
    {"routine body", "SELECT prosrc FROM pg_proc WHERE proname = 'is_vip'"},
    {"view text", "SELECT definition FROM pg_views WHERE viewname = 'card_holders'"},
    {"policy text", "SELECT qual FROM pg_policies"},
    {"defaults in information_schema", "SELECT column_default FROM information_schema.columns"},
    {"checks in information_schema", "SELECT check_clause FROM information_schema.check_constraints", false},
    {"trigger condition in information_schema", "SELECT action_condition FROM information_schema.triggers", false},
};

// What the plan gate refuses by itself, where no name gives it away.
constexpr std::string_view kPlanOnly[] = {
    "SELECT relname FROM pg_class",
    "SELECT c.relpartbound::text FROM pg_class c",
    "SELECT attmissingval::text FROM pg_attribute",
    "SELECT typdefault FROM pg_type",
};

// Catalog reads that carry no schema text: the plan gate answers them.
constexpr std::string_view kReadableCatalog[] = {
    "SELECT nspname FROM pg_namespace",
    "SELECT a.attname, a.attnum FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid WHERE c.relkind = 'r' AND "
    "a.attnum > 0",
    "SELECT c.reltuples FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'",
};

// Connects as a role that owns none of the tables, so that row security applies to it; a table's
// owner would bypass the policy.
class SchemaTextsOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    // Comes before the connection, since the agent's role is itself made by the fixture.
    policy_pg_test::ensure_database(kDatabase, kFixtureVersion, kFixture);
    ConnectParams agent = test::service_connect_params(Engine::postgres, std::string(kDatabase));
    agent.user_name = "pelmar_schema_agent";
    agent.password = "agent-pw";
    // The role also has read-only transactions as its default, set in the fixture.
    agent.read_only = true;
    agent_ = policy_pg_test::connect_as(agent);
    // A fatal failure in SetUp keeps the test body from running, so the tests use `agent_` without
    // checking it again.
    ASSERT_TRUE(agent_);
    config_.engine = Engine::postgres;
    config_.assistant.redact = {"ssn", "card_number", "address"};
  }

  // Runs the text with no guard in front, which shows what the database gives this role by itself.
  // Errors are returned as text, so a failed read counts as showing no value.
  std::string run_as_agent(std::string_view sql) {
    auto session = agent_->open_session();
    if (!session) return session.error().message;
    auto page = collect_results(**session, sql);
    return page ? nlohmann::json(page->rows).dump() : page.error().message;
  }

  // True as soon as one value occurs somewhere in the text; used on dumps, on definitions and on
  // the refusals themselves.
  static bool shows_a_value(std::string_view text) {
    return std::ranges::any_of(kHiddenValues,
                               [&](std::string_view value) { return text.find(value) != std::string_view::npos; });
  }

  // The gate the masks work with, resolved from the live catalog. It returns a value, where ASSERT
  // can't be used, so failures are recorded with EXPECT and empty objects stand in: the test fails
  // without reading a result that isn't there.
  HiddenColumns hidden() {
    const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
    const Result<PolicyCatalog> catalog =
        read_policy_catalog(runtime_, *agent_, config_, policy, std::chrono::seconds(20));
    EXPECT_TRUE(catalog);
    Result<HiddenColumns> gate = resolve_hidden_columns(policy, catalog ? *catalog : PolicyCatalog{});
    EXPECT_TRUE(gate);
    return gate ? *gate : HiddenColumns{};
  }

  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> agent_;
  ConnectionConfig config_;
};

TEST_F(SchemaTextsOnPostgres, CatalogReadsOfSchemaTextsAreRefusedBeforeTheyRun) {
  PolicyCache cache;
  for (const auto& [family, sql, prints] : kCatalogReads) {
    // Proves that the refusal matters: the same text, run directly, does print a value. Entries
    // marked false print nothing recognisable to this role and go straight to the guard.
    if (prints) {
      EXPECT_TRUE(shows_a_value(run_as_agent(sql))) << family << ": " << sql << " showed nothing";
    }
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    // Stops at the first admitted statement, because the checks below read the error.
    ASSERT_FALSE(verdict) << family << ": " << sql;
    EXPECT_EQ(verdict.error().kind, ErrorKind::queryError);
    EXPECT_NE(verdict.error().message.find("describe_table"), std::string::npos) << verdict.error().message;
    // The refusal is shown to the agent too, so it must not quote the schema text it protects.
    EXPECT_FALSE(shows_a_value(verdict.error().message)) << sql;
  }
}

// Calls confirm_statement_reads directly, so the refusals in the first two loops come from the
// plan gate and not from a check of the text. The last loop goes through policy_guard, to show
// that harmless catalog reads get through the whole path.
TEST_F(SchemaTextsOnPostgres, ThePlanGateAdmitsOnlyCatalogColumnsWithoutSchemaText) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  // Read once for both loops that judge by the plan; the guard calls further down get a cache and
  // no catalog.
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *agent_, config_, policy, std::chrono::seconds(20));
  ASSERT_TRUE(catalog) << catalog.error().message;
  for (const auto& [family, sql, prints] : kCatalogReads) {
    EXPECT_FALSE(
        confirm_statement_reads(runtime_, *agent_, Engine::postgres, std::chrono::seconds(20), policy, *catalog, sql))
        << family << ": " << sql;
  }
  // Nothing in these texts looks like a schema text: the first reads just relname, but without a
  // filter that includes the index names, one of which holds a hidden value.
  for (std::string_view sql : kPlanOnly) {
    const Result<void> confirmed =
        confirm_statement_reads(runtime_, *agent_, Engine::postgres, std::chrono::seconds(20), policy, *catalog, sql);
    ASSERT_FALSE(confirmed) << sql;
    EXPECT_NE(confirmed.error().message.find("describe_table"), std::string::npos) << confirmed.error().message;
  }
  PolicyCache cache;
  // The counterpart of kPlanOnly: pg_class and pg_attribute may be read as long as the columns
  // used carry no schema text, such as reltuples or attnum.
  for (std::string_view sql : kReadableCatalog) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    EXPECT_TRUE(verdict) << sql << ": " << (verdict ? "" : verdict.error().message);
  }
}

// The row security policy names a hidden column: its filter is the
// database's, read apart from what the agent's statement adds, which is
// judged as ever.
TEST_F(SchemaTextsOnPostgres, ARowPolicyOverAHiddenColumnIsTheDatabasesOwnFilter) {
  PolicyCache cache;
  struct Case {
    std::string_view sql;
    // Whether the guard lets the statement through; the rows themselves are not looked at.
    bool answered;
  };
  // The first four are answered although the row policy adds a condition on ssn to each scan of
  // customers, twice in the self-join. The last three name a hidden column in their own WHERE.
  // Ann's card is '4000', so answering the fifth would confirm it by returning her id. The last is
  // refused although `id > 0` already holds for her row: naming ssn is enough.
  const Case cases[] = {
      {"SELECT id, name FROM customers", true},
      {"SELECT c.id FROM customers c WHERE c.name <> 'bob' AND c.id > 0", true},
      {"SELECT count(*) FROM customers WHERE id = 1", true},
      {"SELECT a.name, b.id FROM customers a JOIN customers b ON b.id = a.id", true},
      {"SELECT id FROM customers WHERE card_number = '4000'", false},
      {"SELECT c.id FROM customers c WHERE c.ssn <> '1'", false},
      {"SELECT id FROM customers WHERE ssn IS NULL OR id > 0", false},
  };
  for (const auto& [sql, answered] : cases) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    // Compared in both directions, so a wrongly refused read fails as well as a wrongly admitted
    // one.
    EXPECT_EQ(verdict.has_value(), answered) << sql << (verdict ? "" : ": " + verdict.error().message);
    if (!verdict) {
      EXPECT_FALSE(shows_a_value(verdict.error().message)) << sql;
    }
  }
}

TEST_F(SchemaTextsOnPostgres, WhatTheDriverReadsReachesAgentsMasked) {
  // Resolved before the structure is read; the same gate then masks both the table and the view
  // text.
  const HiddenColumns gate = hidden();
  const TableInfo customers{std::string("public"), "customers", TableKind::table};
  Result<TableStructure> structure = agent_->table_structure(customers);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_TRUE(shows_a_value(record::to_json_value(*structure).dump()));  // the fixture holds them
  // Changes `structure` itself and answers whether it did, so the dump below shows the masked
  // state.
  EXPECT_TRUE(mask_table_structure(gate, Engine::postgres, *structure));
  // Searched twice: for hidden values, which must be gone, and for customers_pkey, the name
  // PostgreSQL gives the unnamed primary key on id. A mask that blanked all names would pass the
  // first search and fail the second.
  const std::string shown = record::to_json_value(*structure).dump();
  EXPECT_FALSE(shows_a_value(shown)) << shown;
  // What reads no hidden column keeps its name.
  EXPECT_NE(shown.find("customers_pkey"), std::string::npos) << shown;

  const TableInfo view{std::string("public"), "card_holders", TableKind::view};
  Result<std::optional<std::string>> definition = agent_->view_definition(view);
  // The mask sets this flag when it changes the text; starting from false makes the check below
  // depend on the call.
  ASSERT_TRUE(definition && *definition);
  ASSERT_TRUE(shows_a_value(**definition));
  bool masked = false;
  // The text comes back as a new string, so it is this one that is searched and not `definition`.
  const std::string text = mask_schema_text(gate, Engine::postgres, SchemaTextKind::definition, **definition, masked);
  EXPECT_TRUE(masked);
  EXPECT_FALSE(shows_a_value(text)) << text;
}

}  // namespace
}  // namespace schema_texts_postgres_test
}  // namespace pelmar
