// The policy catalog and the statement gate on a real SQLite database with
// a hidden column, generated columns derived from it, and views.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_kept_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using sqlite_testing::connect_driver;
using sqlite_testing::TestFolder;
using sqlite_testing::write_fixture;

constexpr std::string_view kFixture = R"sql(
CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, SSN TEXT,
  ssn_tail TEXT GENERATED ALWAYS AS (substr(SSN, -4)) VIRTUAL,
  shout TEXT GENERATED ALWAYS AS (upper(name)) STORED);
CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL, tax REAL GENERATED ALWAYS AS (total * 0.2) STORED);
CREATE VIEW v_names AS SELECT id, name FROM people;
CREATE VIEW v_ssn AS SELECT id, ssn FROM people;
CREATE VIEW v_tail AS SELECT p.id FROM people p WHERE p.ssn_tail = '1234';
)sql";

NameSet names(std::initializer_list<const char*> list) { return NameSet(list.begin(), list.end()); }

class PolicyOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fixture(folder_ / "policy.db", kFixture);
    std::unique_ptr<SqlDriver> opened = connect_driver((folder_ / "policy.db").string());
    ASSERT_TRUE(opened);
    driver_ = std::move(opened);
    config_.engine = Engine::sqlite;
    config_.assistant.redact = {" ssn ", ""};
  }

  Result<bool> guard(std::string_view sql) {
    return policy_guard(runtime_, std::chrono::seconds(10), cache_, config_, driver_, sql);
  }

  TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> driver_;
  ConnectionConfig config_;
  PolicyCache cache_;
};

TEST_F(PolicyOnSqlite, CatalogHidesGeneratedColumnsOfTablesWithHiddenColumns) {
  const Result<PolicyCatalog> catalog = read_policy_catalog(
      runtime_, *driver_, config_, redaction_policy_from_profile(config_.assistant), std::chrono::seconds(10));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->hidden_columns, names({"ssn", "ssn_tail", "shout"}));
  EXPECT_EQ(catalog->tables_with_hidden, names({"people", "v_ssn"}));  // views list columns too
  EXPECT_EQ(catalog->relations, names({"people", "orders", "v_names", "v_ssn", "v_tail"}));
  EXPECT_EQ(catalog->views.size(), 3U);
  EXPECT_TRUE(catalog->uncheckable_relations.empty());

  const Result<HiddenColumns> hc = resolve_hidden_columns(redaction_policy_from_profile(config_.assistant), *catalog);
  ASSERT_TRUE(hc);
  EXPECT_FALSE(is_readable_object(*hc, "V_NAMES"));
  EXPECT_TRUE(is_readable_object(*hc, "orders"));
}

TEST_F(PolicyOnSqlite, NoMatchingColumnSkipsTheGeneratedColumnRead) {
  const Result<PolicyCatalog> catalog = read_policy_catalog(
      runtime_, *driver_, config_, RedactionPolicy{{"nothing_here"}, {}, DataMode::full}, std::chrono::seconds(10));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_TRUE(catalog->hidden_columns.empty());
  EXPECT_TRUE(catalog->tables_with_hidden.empty());
}

TEST_F(PolicyOnSqlite, GateFollowsViewsThroughTheirDefinitions) {
  struct Case {
    std::string_view sql;
    std::optional<bool> passes;  // none: refused
  };
  const Case cases[] = {
      {"SELECT id, name FROM people", true},
      {"SELECT total, tax FROM orders", false},
      {"SELECT ssn_tail FROM people", std::nullopt},
      {"SELECT shout FROM people", std::nullopt},
      {"SELECT * FROM people", std::nullopt},
      {"SELECT id FROM v_names", false},
      {"SELECT id FROM v_ssn", std::nullopt},
      {"SELECT id FROM v_tail", std::nullopt},
      // A builder of named values reads what its arguments name, as the prepared statement shows.
      {"SELECT json_object('id', id, 'name', name) FROM people", true},
      {"SELECT json_object('id', id, 'tail', ssn_tail) FROM people", std::nullopt},
      // A table-valued JSON function reads the column it is given.
      {"SELECT j.value FROM people p, json_each(p.name) j", true},
      {"SELECT j.key, count(*) FROM people p, json_each(p.name) j GROUP BY j.key", true},
      {"SELECT j.value FROM people p, json_each(p.ssn) j", std::nullopt},
      {"SELECT t.value FROM people p, json_tree(p.ssn_tail) t", std::nullopt},
  };
  for (const auto& [sql, passes] : cases) {
    const Result<bool> verdict = guard(sql);
    if (!passes) {
      EXPECT_FALSE(verdict) << sql;
    } else {
      ASSERT_TRUE(verdict) << sql << ": " << verdict.error().message;
      EXPECT_EQ(*verdict, *passes) << sql;
    }
  }
  EXPECT_EQ(cache_.view_verdicts.find("v_ssn"), std::optional<bool>(false));
}

TEST_F(PolicyOnSqlite, VerdictsOfAListReadTheCatalogOnce) {
  const auto verdicts = statement_verdicts(
      runtime_, {"SELECT id FROM people", "SELECT ssn FROM people", "SELECT id FROM people", "SELECT 1"},
      std::chrono::seconds(10), cache_, config_, driver_);
  EXPECT_EQ(verdicts.size(), 3U);
  EXPECT_EQ(verdicts.at("SELECT id FROM people"), StatementVerdict::passes_hidden_table);
  EXPECT_EQ(verdicts.at("SELECT ssn FROM people"), StatementVerdict::refused);
  EXPECT_EQ(verdicts.at("SELECT 1"), StatementVerdict::passes);
  const std::shared_ptr<const PolicyCatalog> first = cache_.catalog;
  ASSERT_TRUE(first);
  ASSERT_TRUE(guard("SELECT name FROM people"));
  EXPECT_EQ(cache_.catalog, first);
}

TEST_F(PolicyOnSqlite, KeptCacheFollowsTheSchema) {
  const policy_kept_test::SchemaChange changes[] = {
      {"a table added", "CREATE TABLE notes (id INTEGER, body TEXT)"},
      {"a column renamed", "ALTER TABLE notes RENAME COLUMN body TO text_body"},
      {"a view added", "CREATE VIEW v_notes AS SELECT id FROM notes"},
      {"a table dropped", "DROP TABLE orders"},
  };
  policy_kept_test::expect_kept_cache_follows_schema(runtime_, driver_, config_,
                                                     "INSERT INTO orders (id, total) VALUES (1, 2)", changes);
}

// The gate on a kept cache sees a column that became hidden since it was built.
TEST_F(PolicyOnSqlite, KeptCacheSeesAColumnHiddenSinceTheLastCall) {
  KeptPolicyCaches kept;
  const auto gate = [&](std::string_view sql) -> Result<bool> {
    auto cache = kept.current(runtime_, std::chrono::seconds(10), config_, driver_);
    if (!cache) return fail(std::move(cache).error());
    return policy_guard(runtime_, std::chrono::seconds(10), **cache, config_, driver_, sql);
  };
  const Result<bool> before = gate("SELECT id FROM orders");
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(*before) << "orders hides nothing yet";
  ASSERT_TRUE(driver_->execute("ALTER TABLE orders RENAME COLUMN total TO ssn"));
  const Result<bool> after = gate("SELECT id FROM orders");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(*after) << "orders now has a hidden column";

  // A policy hiding nothing reads nothing; one whose fingerprint can't be read refuses.
  ConnectionConfig open_config = config_;
  open_config.assistant.redact.clear();
  auto plain = kept.current(runtime_, std::chrono::seconds(10), open_config, driver_);
  ASSERT_TRUE(plain);
  ConnectionConfig mismatched = config_;
  mismatched.engine = Engine::postgres;  // its fingerprint statement doesn't run on SQLite
  auto refused = kept.current(runtime_, std::chrono::seconds(10), mismatched, driver_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("The connection's tables and columns couldn't be read ("))
      << refused.error().message;
}

TEST(PiiSampleSql, QuotesPerEngineAndRefusesHiddenColumns) {
  HiddenColumns hc;
  hc.hidden_columns = {"ssn"};
  const TableInfo users{"public", "users", TableKind::table};
  EXPECT_EQ(*pii_sample_sql(Engine::postgres, hc, users, "email"),
            "SELECT CAST(\"email\" AS text) FROM \"public\".\"users\" WHERE \"email\" IS NOT NULL LIMIT 200");
  EXPECT_EQ(*pii_sample_sql(Engine::mssql, hc, TableInfo{"dbo", "users", TableKind::table}, "email"),
            "SELECT TOP (200) [email] FROM [dbo].[users] WHERE [email] IS NOT NULL");
  EXPECT_EQ(*pii_sample_sql(Engine::mysql, hc, TableInfo{std::nullopt, "users", TableKind::table}, "e`x"),
            "SELECT `e``x` FROM `users` WHERE `e``x` IS NOT NULL LIMIT 200");
  const Result<std::string> refused = pii_sample_sql(Engine::postgres, hc, users, "SSN");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This uses a hidden column (hidden by the policy), so it isn't read.");
}

}  // namespace
}  // namespace pelmar
