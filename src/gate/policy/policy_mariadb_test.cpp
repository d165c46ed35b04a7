// The policy catalog and the statement gate on the MariaDB test server, in a
// database of this process's own: a hidden column, a stored column generated
// from it, and a view over it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_guard_test_support.hpp"
#include "gate/policy/policy_kept_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::policy_mariadb_test {
namespace {

constexpr std::string_view kFixture[] = {
    "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, ssn TEXT, ssn_tail TEXT AS (RIGHT(ssn, 4)) STORED)",
    "CREATE TABLE orders (id INT PRIMARY KEY, total DECIMAL(10, 2))",
    "CREATE VIEW v_ids AS SELECT id, name FROM people",
};

std::shared_ptr<SqlDriver> must_connect(std::string database) {
  auto driver = connect_mysql(test::service_connect_params(Engine::mysql, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

NameSet names(std::initializer_list<const char*> list) { return NameSet(list.begin(), list.end()); }

class PolicyOnMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    admin_ = must_connect("");
    ASSERT_TRUE(admin_);
    must_execute(*admin_, "DROP DATABASE IF EXISTS " + database_);
    must_execute(*admin_, "CREATE DATABASE " + database_);
    driver_ = must_connect(database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : kFixture) must_execute(*driver_, statement);
    config_.engine = Engine::mysql;
    config_.assistant.redact = {"SSN"};
  }
  void TearDown() override {
    driver_.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  Result<PolicyCatalog> read(const RedactionPolicy& policy) {
    return read_policy_catalog(runtime_, *driver_, config_, policy, std::chrono::seconds(20));
  }

  std::string database_ = "pelmar_policy_" + std::to_string(::getpid());
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  ConnectionConfig config_;
};

TEST_F(PolicyOnMariaDb, CatalogMarksTheHiddenAndTheGeneratedColumn) {
  const Result<PolicyCatalog> catalog = read(redaction_policy_from_profile(config_.assistant));
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(catalog->hidden_columns, names({"ssn", "ssn_tail"}));
  EXPECT_TRUE(catalog->tables_with_hidden.contains("people"));
  EXPECT_FALSE(catalog->tables_with_hidden.contains("orders"));
  for (const char* relation : {"people", "orders", "v_ids"}) {
    EXPECT_TRUE(catalog->relations.contains(relation)) << relation;
  }
}

TEST_F(PolicyOnMariaDb, GateRefusesTheHiddenColumnsOnly) {
  // Declared NO SQL, one computes from its argument alone; the server holds neither to it.
  must_execute(*driver_, "CREATE FUNCTION add_one(n INT) RETURNS INT NO SQL DETERMINISTIC RETURN n + 1");
  must_execute(*driver_, "CREATE FUNCTION peek() RETURNS TEXT NO SQL RETURN (SELECT ssn FROM people LIMIT 1)");
  must_execute(*driver_, "CREATE SEQUENCE badge_seq");
  must_execute(*driver_, "CREATE FUNCTION take_badge() RETURNS INT NO SQL RETURN NEXT VALUE FOR badge_seq");
  PolicyCache cache;
  struct Case {
    std::string_view sql;
    bool passes;  // false: refused
  };
  const Case cases[] = {
      {"SELECT id, name FROM people", true},
      {"SELECT total FROM orders", true},
      {"SELECT ssn FROM people", false},
      {"SELECT ssn_tail FROM people", false},
      {"SELECT * FROM people", false},
      {"SELECT `SSN` FROM people", false},
      // Builders of named values read what their arguments name.
      {"SELECT JSON_OBJECT('id', id, 'name', name) FROM people", true},
      {"SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR ', ') FROM people", true},
      {"SELECT JSON_OBJECT('id', id, 'tail', ssn_tail) FROM people", false},
      {"SELECT GROUP_CONCAT(p.name) FROM people p WHERE p = 1", false},
      {"SELECT JSON_ARRAYAGG(name) FROM people", true},
      {"SELECT JSON_ARRAYAGG(ssn_tail) FROM people", false},
      {"SELECT add_one(id) FROM people", true},
      {"SELECT add_one(total) FROM orders", true},
      {"SELECT add_one(ssn) FROM people", false},
      {"SELECT peek() FROM orders", false},
      {"SELECT take_badge() FROM orders", false},
  };
  for (const auto& [sql, passes] : cases) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, driver_, sql);
    EXPECT_EQ(verdict.has_value(), passes) << sql << (verdict ? "" : ": " + verdict.error().message);
  }
}

// information_schema.tables by its columns of sizes, counts, times and
// names; its comment, options and next key value, the whole row, and a view
// reading them, refused quoting no value.
TEST_F(PolicyOnMariaDb, TablesOfTheInformationSchemaAreReadByTheirListedColumns) {
  must_execute(*driver_,
               "CREATE TABLE badges (ssn INT AUTO_INCREMENT PRIMARY KEY, holder TEXT) COMMENT = 'spare for "
               "078-05-1120' ROW_FORMAT = DYNAMIC");
  must_execute(*driver_, "INSERT INTO badges (ssn, holder) VALUES (4711, 'ann')");
  must_execute(*driver_,
               "CREATE VIEW v_table_notes AS SELECT table_name, table_comment FROM information_schema.tables");
  const policy_guard_test::GuardCase cases[] = {
      {"SELECT TABLE_NAME, TABLE_TYPE, ENGINE, TABLE_ROWS, DATA_LENGTH, INDEX_LENGTH FROM information_schema.tables "
       "WHERE TABLE_SCHEMA = DATABASE()",
       ""},
      {"SELECT t.table_name, t.create_time, t.update_time, t.table_collation FROM INFORMATION_SCHEMA.TABLES t "
       "ORDER BY t.table_name",
       ""},
      {"SELECT count(*), sum(data_length) FROM information_schema.tables WHERE table_schema = DATABASE()", ""},
      {"SELECT table_name, table_comment FROM information_schema.tables", "TABLE_COMMENT"},
      {"SELECT table_name FROM information_schema.tables WHERE `TABLE_COMMENT` LIKE 'spare%'", "TABLE_COMMENT"},
      {"SELECT create_options FROM information_schema.tables", "CREATE_OPTIONS"},
      {"SELECT auto_increment FROM information_schema.tables WHERE table_name = 'badges'", "AUTO_INCREMENT"},
      {"SELECT * FROM information_schema.tables", "TABLE_SCHEMA, TABLE_NAME"},
      {"SELECT t.* FROM information_schema.tables t", "`*`"},
      {"SELECT table_name FROM v_table_notes", "v_table_notes"},
  };
  policy_guard_test::expect_guarded(runtime_, config_, driver_, cases, {"078-05-1120", "4712"});
}

// The default patterns with no column of the database matching them: a view
// reads only what its definition names, so it is answered; once a column it
// names is hidden, refused.
TEST_F(PolicyOnMariaDb, ViewsAnsweredWhereTheyReadNoHiddenColumn) {
  must_execute(*driver_, "CREATE VIEW v_totals AS SELECT id, total FROM orders WHERE total > 0");
  must_execute(*driver_, "CREATE VIEW v_over_view AS SELECT id FROM v_totals");
  must_execute(*driver_, "CREATE VIEW v_tails AS SELECT id, ssn_tail FROM people");
  struct Case {
    std::string_view sql;
    bool passes_hiding_nothing;
    bool passes_hiding_ssn;
  };
  const Case cases[] = {
      {"SELECT id, total FROM v_totals", true, true},
      {"SELECT count(*) FROM v_over_view", true, true},
      {"SELECT v.id, p.name FROM v_ids v JOIN people p ON p.id = v.id", true, true},
      {"SELECT id FROM v_tails", true, false},
  };
  for (const bool hiding_ssn : {false, true}) {
    // The default profile; without ssn a database with patterns and no column matching them.
    config_.assistant = AssistantProfile{};
    if (!hiding_ssn) std::erase(config_.assistant.redact, "*ssn*");
    PolicyCache cache;
    const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
    const Result<PolicyCatalog> catalog = read(policy);
    ASSERT_TRUE(catalog) << catalog.error().message;
    const Result<HiddenColumns> gate = resolve_hidden_columns(policy, *catalog);
    ASSERT_TRUE(gate) << gate.error().message;
    // The data map samples a view it shows, through the statement gate.
    for (const char* view : {"v_totals", "v_over_view", "v_ids"}) EXPECT_TRUE(is_shown_in_map(*gate, view)) << view;
    EXPECT_EQ(is_shown_in_map(*gate, "v_tails"), !hiding_ssn);
    for (const auto& [sql, hiding_nothing, hiding] : cases) {
      const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, driver_, sql);
      EXPECT_EQ(verdict.has_value(), hiding_ssn ? hiding : hiding_nothing)
          << sql << (hiding_ssn ? " hiding ssn" : "") << (verdict ? "" : ": " + verdict.error().message);
    }
  }
}

TEST_F(PolicyOnMariaDb, KeptCacheFollowsTheSchema) {
  const policy_kept_test::SchemaChange changes[] = {
      {"a table added", "CREATE TABLE notes (id INT, body TEXT)"},
      {"a column renamed", "ALTER TABLE notes RENAME COLUMN body TO text_body"},
      {"a column added", "ALTER TABLE orders ADD COLUMN note TEXT"},
      {"a view redefined", "CREATE OR REPLACE VIEW v_ids AS SELECT id FROM people"},
      {"a routine added", "CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2"},
      // What a trigger or a default feeds into a column is read with the catalog.
      {"a trigger added", "CREATE TRIGGER orders_note BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = 'x'"},
      {"a trigger replaced",
       "CREATE OR REPLACE TRIGGER orders_note BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = 'y'"},
      {"a default set", "ALTER TABLE orders ALTER COLUMN note SET DEFAULT 'n'"},
      {"a table dropped", "DROP TABLE notes"},
  };
  policy_kept_test::expect_kept_cache_follows_schema(runtime_, driver_, config_,
                                                     "INSERT INTO orders (id, total) VALUES (1, 2)", changes);
}

}  // namespace
}  // namespace pelmar::policy_mariadb_test
