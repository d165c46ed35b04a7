// The schema's own texts of a SQLite database on a connection that hides
// columns: the statements that print a hidden value from a stored CREATE
// text or a pragma are refused, and the structure the driver reads reaches
// agents only through the schema-text mask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_sqlite_test_support.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/record_io.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace schema_texts_sqlite_test {
namespace {

// Each value sits in a different kind of stored text: a column default, a CHECK, a partial index's
// condition, an index's name, a view and a trigger's WHEN. The one row leaves address NULL, which
// its CHECK lets pass.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT DEFAULT '123-45-6789', card_number TEXT,
  address TEXT CHECK (address <> '12 Elm St'));
INSERT INTO customers (id, name) VALUES (1, 'ann');
CREATE INDEX one_card ON customers (id) WHERE card_number = '4111111111111111';
CREATE INDEX ssn_987_65_4320 ON customers (ssn);
CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424';
CREATE TABLE changes (id INTEGER);
CREATE TRIGGER watch_card AFTER UPDATE ON customers WHEN NEW.card_number = '5500000000000004'
  BEGIN INSERT INTO changes VALUES (NEW.id); END;
)sql";
// These are matched as plain substrings, so each is spelt as the schema holds it: 987_65_4320 has
// underscores because it is part of an unquoted index name.
constexpr std::string_view kHiddenValues[] = {"123-45-6789", "4111111111111111", "987_65_4320",
                                              "12 Elm St",   "6011000990139424", "5500000000000004"};

// Each read must show at least one hidden value when run directly, or the test fails before the
// guard is asked. The index list, for example, returns the name ssn_987_65_4320.
constexpr std::string_view kCatalogReads[] = {
    "SELECT sql FROM sqlite_master",
    "SELECT sql FROM sqlite_schema WHERE type = 'index'",
    "SELECT name FROM sqlite_master WHERE type = 'index'",
    "SELECT dflt_value FROM pragma_table_info('customers')",
    "SELECT name FROM pragma_index_list('customers')",
};

// True once a single value is found, so a false result rules out all six.
bool shows_a_value(std::string_view text) {
  return std::ranges::any_of(kHiddenValues,
                             [&](std::string_view value) { return text.find(value) != std::string_view::npos; });
}

class SchemaTextsOnSqlite : public policy_sqlite_test::AgentFileTest {
 protected:
  void SetUp() override { set_up("texts.db", kFixture, {"ssn", "card_number", "address"}); }
};

TEST_F(SchemaTextsOnSqlite, StoredTextsAndPragmasAreRefused) {
  // One cache serves all the statements, so each refusal must also hold after the earlier ones
  // have been judged.
  PolicyCache cache;
  for (std::string_view sql : kCatalogReads) {
    // Run past the guard first: refusing a read that shows nothing would prove nothing.
    EXPECT_TRUE(shows_a_value(run_directly(sql))) << sql << " showed nothing";
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(10), cache, config_, driver_, sql);
    ASSERT_FALSE(verdict) << sql;
    // The refusal has to name describe_table, so that an agent learns where to get the structure
    // instead.
    EXPECT_NE(verdict.error().message.find("describe_table"), std::string::npos) << verdict.error().message;
  }
}

TEST_F(SchemaTextsOnSqlite, WhatTheDriverReadsReachesAgentsMasked) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *driver_, config_, policy, std::chrono::seconds(10));
  ASSERT_TRUE(catalog) << catalog.error().message;
  const Result<HiddenColumns> gate = resolve_hidden_columns(policy, *catalog);
  ASSERT_TRUE(gate);
  Result<TableStructure> structure = driver_->table_structure(TableInfo{std::nullopt, "customers", TableKind::table});
  ASSERT_TRUE(structure) << structure.error().message;
  // This has to come before the mask, which changes the structure in place. If the driver's
  // structure held no hidden value, the check after masking would pass without testing anything.
  ASSERT_TRUE(shows_a_value(record::to_json_value(*structure).dump()));
  EXPECT_TRUE(mask_table_structure(*gate, Engine::sqlite, *structure));
  const std::string shown = record::to_json_value(*structure).dump();
  EXPECT_FALSE(shows_a_value(shown)) << shown;
  // The fixture's view and trigger, written out here and given to the mask directly, since the
  // structure read above is that of the customers table.
  for (std::string_view text :
       {"CREATE VIEW card_holders AS SELECT id FROM customers WHERE card_number = '6011000990139424'",
        "CREATE TRIGGER watch_card AFTER UPDATE ON customers WHEN NEW.card_number = '5500000000000004' BEGIN INSERT "
        "INTO changes VALUES (NEW.id); END"}) {
    // Set anew for each text, so a true left by the view can't pass for the trigger.
    bool masked = false;
    EXPECT_FALSE(shows_a_value(mask_schema_text(*gate, Engine::sqlite, SchemaTextKind::definition, text, masked)));
    EXPECT_TRUE(masked);
  }
}

}  // namespace
}  // namespace schema_texts_sqlite_test
}  // namespace pelmar
