// The schema's own texts on the test MariaDB, on a connection that hides
// columns: each statement that prints a hidden value from a check, a
// default, a comment, an index name or a view text (first run as the
// agent's login to show it does) is refused by the textual check and never
// reaches the server, and the structure the driver reads reaches agents
// only through the schema-text mask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_my_test_support.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/record_io.hpp"
#include "records/table_structure.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::schema_texts_mariadb_test {
namespace {

// Each hidden value sits in a different kind of schema text. The table comes first because the
// view and the trigger refer to it. The INSERT names neither ssn nor card_number: ann's ssn comes
// from the default and her card stays NULL, so the view has no row, yet its text still carries a
// card number.
constexpr std::string_view kFixture[] = {
    "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, ssn VARCHAR(11) DEFAULT '123-45-6789', card_number "
    "VARCHAR(19), address VARCHAR(60) COMMENT 'moved from 7 Birch Lane', CONSTRAINT not_one_address CHECK (address "
    "<> '12 Elm St'), KEY ssn_987_65_4320 (ssn))",
    "INSERT INTO customers (id, name) VALUES (1, 'ann')",
    "CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424'",
    "CREATE TABLE changes (id INT)",
    "CREATE TRIGGER watch_card AFTER UPDATE ON customers FOR EACH ROW BEGIN IF NEW.card_number = "
    "'5500000000000004' THEN INSERT INTO changes VALUES (NEW.id); END IF; END",
    "CREATE FUNCTION is_vip(s TEXT) RETURNS INT NO SQL RETURN s = '078-05-1120'",
};
// Searched for as plain substrings, so they must be spelled as in kFixture; the one from the index
// name therefore has underscores. A value changed only there would let the masking checks pass
// without proving anything.
constexpr std::string_view kHiddenValues[] = {"123-45-6789",      "987_65_4320",      "12 Elm St",  "7 Birch Lane",
                                              "6011000990139424", "5500000000000004", "078-05-1120"};

// `family` labels the failure messages; `sql` is both run directly and judged by the guard.
struct CatalogRead {
  std::string_view family;
  std::string_view sql;
  bool prints = true;  // false: the login lacks the privilege that shows it
};

// Entries marked false skip the direct run, but must be refused like the others.
constexpr CatalogRead kCatalogReads[] = {
    {"check text", "SELECT check_clause FROM information_schema.check_constraints"},
    {"column default", "SELECT column_default FROM information_schema.columns WHERE table_name = 'customers'"},
    {"column comment", "SELECT column_comment FROM information_schema.columns WHERE table_name = 'customers'"},
    {"index name", "SELECT index_name FROM information_schema.statistics WHERE table_name = 'customers'"},
    {"view text", "SELECT view_definition FROM information_schema.views"},
    {"trigger body", "SELECT action_statement FROM information_schema.triggers", false},
    {"routine body", "SELECT routine_definition FROM information_schema.routines", false},
    {"routine source of the system schema", "SELECT body FROM mysql.proc", false},
    {"stored CREATE of a table", "SHOW CREATE TABLE customers"},
    {"stored CREATE of a view", "SHOW CREATE VIEW card_holders"},
    {"index list", "SHOW INDEX FROM customers"},
    {"columns with defaults and comments", "SHOW FULL COLUMNS FROM customers"},
    {"describe", "DESCRIBE customers"},
};

// Close to the refused statements in form, yet free of hidden values. They must be answered, or a
// guard that refuses everything would pass this test.
constexpr std::string_view kLookAlikes[] = {"SHOW TABLES", "SELECT id, name FROM customers"};

// One value is enough, wherever it stands in the text, so a whole JSON dump can be searched.
bool shows_a_value(std::string_view text) {
  return std::ranges::any_of(kHiddenValues,
                             [&](std::string_view value) { return text.find(value) != std::string_view::npos; });
}

class SchemaTextsOnMariaDb : public policy_my_test::AgentDatabaseTest {
 protected:
  SchemaTextsOnMariaDb() : AgentDatabaseTest("schema_texts") {}
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    set_up(kFixture);
    // A fatal assertion inside set_up returns from that function alone, so SetUp has to look for
    // it and leave by itself.
    if (HasFatalFailure()) return;
    // Bare column names, without a table. Each of the three has a value planted in the schema text
    // around it.
    config_.assistant.redact = {"ssn", "card_number", "address"};
  }

  // Goes straight to the driver, past policy_guard, to show what the login itself can read. An
  // error comes back as its message, so a failed read shows no value and fails the expectation
  // with the reason in it.
  std::string run_as_agent(std::string_view sql) {
    auto session = agent_->open_session();
    if (!session) return session.error().message;
    auto page = collect_results(**session, sql);
    return page ? nlohmann::json(page->rows).dump() : page.error().message;
  }
};

TEST_F(SchemaTextsOnMariaDb, CatalogReadsOfSchemaTextsAreRefusedBeforeTheyRun) {
  // One cache for all the statements, so later verdicts are reached with whatever the earlier ones
  // left in it.
  PolicyCache cache;
  for (const auto& [family, sql, prints] : kCatalogReads) {
    if (prints) {
      const std::string shown = run_as_agent(sql);
      EXPECT_TRUE(shows_a_value(shown)) << family << ": " << sql << " showed " << shown;
    }
    // Counted after the direct run above, which sent the same text: if that brought the count to
    // 1, it must still be 1 once the guard has refused.
    const std::int64_t before = logged_runs(sql);
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    // Fatal, because the lines below read the error, which an admitted statement doesn't have.
    ASSERT_FALSE(verdict) << family << ": " << sql;
    // The refusal has to name the tool that gives the structure instead.
    EXPECT_NE(verdict.error().message.find("describe_table"), std::string::npos) << verdict.error().message;
    EXPECT_EQ(logged_runs(sql), before) << family << ": " << sql << " reached the server";
  }
  for (std::string_view sql : kLookAlikes) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    EXPECT_TRUE(verdict) << sql << ": " << (verdict ? "" : verdict.error().message);
  }
}

TEST_F(SchemaTextsOnMariaDb, WhatTheDriverReadsReachesAgentsMasked) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  // The hidden columns are resolved against the catalog read from this database, so the policy,
  // the catalog and then the gate have to be built in this order.
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *agent_, config_, policy, std::chrono::seconds(20));
  ASSERT_TRUE(catalog) << catalog.error().message;
  const Result<HiddenColumns> gate = resolve_hidden_columns(policy, *catalog);
  ASSERT_TRUE(gate);
  Result<TableStructure> structure = agent_->table_structure(TableInfo{database_, "customers", TableKind::table});
  ASSERT_TRUE(structure) << structure.error().message;
  // The structure must hold a value before masking; otherwise finding none afterwards would say
  // nothing about the mask.
  ASSERT_TRUE(shows_a_value(record::to_json_value(*structure).dump()));
  // Masks the structure in place and answers whether it changed something, so it is dumped again
  // below.
  EXPECT_TRUE(mask_table_structure(*gate, Engine::mysql, *structure));
  const std::string shown = record::to_json_value(*structure).dump();
  EXPECT_FALSE(shows_a_value(shown)) << shown;

  Result<std::optional<std::string>> definition =
      agent_->view_definition(TableInfo{database_, "card_holders", TableKind::view});
  // Two layers: the read can fail, and a read that succeeds can still hold no definition.
  ASSERT_TRUE(definition && *definition);
  ASSERT_TRUE(shows_a_value(**definition));
  // Starts false, so the true expected below can only come from the mask.
  bool masked = false;
  EXPECT_FALSE(shows_a_value(mask_schema_text(*gate, Engine::mysql, SchemaTextKind::definition, **definition, masked)));
  EXPECT_TRUE(masked);
}

}  // namespace
}  // namespace pelmar::schema_texts_mariadb_test
