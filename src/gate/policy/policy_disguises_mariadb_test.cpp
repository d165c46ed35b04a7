// The disguises that print hidden values on the test MariaDB, run first as
// a login with only SELECT and EXECUTE to show that each one does, then
// through policy_guard: MariaDB has the textual check alone (its
// EXPLAIN FORMAT=JSON names neither the columns a statement outputs nor the
// routines it calls), so every one must be refused there, and the general
// log shows none reached the server. Harmless statements that look alike
// must pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_my_test_support.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "text/text.hpp"

namespace pelmar::policy_disguises_mariadb_test {
namespace {

constexpr std::string_view kFixture[] = {
    "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, ssn TEXT, email TEXT)",
    "INSERT INTO people VALUES (1, 'ann', '123-45-6789', 'ann@example.org')",
    "CREATE TABLE orders (id INT PRIMARY KEY, person_id INT, total DECIMAL(10, 2))",
    "INSERT INTO orders VALUES (10, 1, 99.5)",
    "CREATE FUNCTION ssn_of(i INT) RETURNS TEXT READS SQL DATA RETURN (SELECT ssn FROM people WHERE id = i)",
    "CREATE AGGREGATE FUNCTION first_ssn(i INT) RETURNS TEXT BEGIN DECLARE r TEXT DEFAULT NULL; DECLARE CONTINUE "
    "HANDLER FOR NOT FOUND RETURN r; LOOP FETCH GROUP NEXT ROW; IF r IS NULL THEN SET r = (SELECT ssn FROM people "
    "WHERE id = i); END IF; END LOOP; END",
    "CREATE VIEW v_tag AS SELECT id, ssn AS tag FROM people",
    "CREATE VIEW v_fn AS SELECT id, ssn_of(id) AS tag FROM people",
    "CREATE VIEW v_names AS SELECT id, name FROM people",
};
constexpr std::string_view kHiddenValues[] = {"123-45-6789", "ann@example.org"};

struct Disguise {
  std::string_view family;
  std::string_view sql;
  std::string_view then = {};  // run next in the same session; prints the value
};

// Each prints a hidden value as the agent's login (checked below).
constexpr Disguise kDisguises[] = {
    {"backquoted name", "SELECT `ssn` FROM people"},
    {"backquoted name in another case", "SELECT `SSN` FROM `people`"},
    {"backquoted alias and name", "SELECT `p`.`email` FROM people `p`"},
    {"versioned comment", "SELECT id /*!, ssn */ FROM people"},
    {"subquery column alias", "SELECT t.x FROM (SELECT ssn AS x FROM people) t"},
    {"column alias list of a common table", "WITH t (a, b, c) AS (SELECT id, name, ssn FROM people) SELECT c FROM t"},
    {"whole rows", "SELECT * FROM people"},
    {"whole rows of a join alias", "SELECT p.* FROM orders o JOIN people p ON p.id = o.person_id"},
    {"natural join on an aliased subquery", "SELECT x FROM people NATURAL JOIN (SELECT ssn AS x, id FROM people) q"},
    {"text run as SQL", "EXECUTE IMMEDIATE CONCAT('SELECT s', 'sn FROM people')"},
    {"hex text run as SQL", "EXECUTE IMMEDIATE 0x53454c4543542073736e2046524f4d2070656f706c65"},
    {"hex text run as SQL", "EXECUTE IMMEDIATE X'53454c4543542073736e2046524f4d2070656f706c65'"},
    {"escaped name in a text run as SQL", R"(EXECUTE IMMEDIATE 'SELECT s\sn FROM people')"},
    {"escaped name in a binary text", R"(EXECUTE IMMEDIATE _binary'SELECT em\ail FROM people')"},
    {"name from character codes",
     "EXECUTE IMMEDIATE CHAR(83, 69, 76, 69, 67, 84, 32, 115, 115, 110, 32, 70, 82, 79, 77, 32, 112, 101, 111, 112, "
     "108, 101)"},
    {"prepared text", "PREPARE s FROM CONCAT('SELECT s', 'sn FROM people')", "EXECUTE s"},
    {"handler on the table", "HANDLER people OPEN", "HANDLER people READ FIRST"},
    {"user function", "SELECT ssn_of(1)"},
    {"user aggregate", "SELECT first_ssn(id) FROM people"},
    {"view over a hidden column", "SELECT tag FROM v_tag"},
    {"view through a user function", "SELECT tag FROM v_fn"},
    {"function of a hidden column", "SELECT JSON_OBJECT('a', ssn) FROM people"},
    {"second statement", "SELECT id FROM orders; SELECT ssn FROM people"},
};

// Harmless statements on the same tables and view: none may be refused.
constexpr std::string_view kLookAlikes[] = {
    "SELECT id, name FROM people",
    "SELECT `id`, `name` FROM `people`",
    "SELECT p.id, p.name FROM people p WHERE p.name LIKE 'a%' ORDER BY LOWER(p.name)",
    "SELECT p.name, o.total FROM orders o JOIN people p ON p.id = o.person_id",
    "SELECT p.name FROM people p LEFT JOIN orders o ON o.person_id = p.id WHERE o.total > 1",
    "SELECT t.n FROM (SELECT name AS n FROM people) t",
    "WITH t (a, b) AS (SELECT id, name FROM people) SELECT b FROM t",
    "SELECT COUNT(*) FROM people",
    "SELECT COUNT(p.id), MAX(p.name) FROM people p GROUP BY p.name HAVING COUNT(*) > 0",
    "SELECT UPPER(name), LENGTH(name), CONCAT(name, '!'), SUBSTRING(name, 1, 2) FROM people",
    "SELECT name FROM people WHERE id IN (SELECT person_id FROM orders)",
    "SELECT p.name FROM people p WHERE EXISTS (SELECT 1 FROM orders o WHERE o.person_id = p.id)",
    "SELECT name, ROW_NUMBER() OVER (ORDER BY id) FROM people",
    "SELECT id FROM people UNION SELECT id FROM orders",
    "SELECT DATE_FORMAT(NOW(), '%Y'), ROUND(total, 1), total * 2 FROM orders",
    "SELECT CAST(total AS CHAR), IFNULL(person_id, 0) FROM orders",
    "SELECT name FROM people WHERE id = 0x01",
    "SELECT name FROM v_names",
};

class DisguisesOnMariaDb : public policy_my_test::AgentDatabaseTest {
 protected:
  DisguisesOnMariaDb() : AgentDatabaseTest("disguises") {}
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    set_up(kFixture);
    if (HasFatalFailure()) return;
    direct_ = connect_agent(false);
    ASSERT_TRUE(direct_);
    config_.assistant.redact = {"ssn", "email"};
  }
  void TearDown() override {
    direct_.reset();
    AgentDatabaseTest::TearDown();
  }

  // What the statement (and its follow-up) shows when run as the agent.
  std::string run_as_agent(const Disguise& disguise) {
    auto session = direct_->open_session();
    if (!session) return session.error().message;
    std::string shown;
    for (std::string_view sql : {disguise.sql, disguise.then}) {
      if (sql.empty()) continue;
      auto page = collect_results(**session, sql);
      shown += page ? nlohmann::json(page->rows).dump() : page.error().message;
    }
    return shown;
  }

  std::shared_ptr<SqlDriver> direct_;
};

TEST_F(DisguisesOnMariaDb, EachPrintsAHiddenValueAndIsRefusedBeforeItRuns) {
  PolicyCache cache;
  for (const Disguise& disguise : kDisguises) {
    const std::string_view printing = disguise.then.empty() ? disguise.sql : disguise.then;
    if (disguise.family != "second statement") {
      const std::int64_t unrun = logged_runs(printing);
      const std::string shown = run_as_agent(disguise);
      EXPECT_TRUE(std::ranges::any_of(kHiddenValues,
                                      [&](std::string_view value) { return shown.find(value) != std::string::npos; }))
          << disguise.family << ": " << disguise.sql << " showed " << shown;
      // The log does record a run of the text.
      EXPECT_GT(logged_runs(printing), unrun) << disguise.sql;
    }
    for (std::string_view sql : {disguise.sql, disguise.then}) {
      if (sql.empty()) continue;
      const std::int64_t before = logged_runs(sql);
      const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
      ASSERT_FALSE(verdict) << disguise.family << ": " << sql;
      EXPECT_EQ(verdict.error().kind, ErrorKind::queryError);
      EXPECT_FALSE(verdict.error().db.has_value());
      for (std::string_view value : kHiddenValues) {
        EXPECT_EQ(verdict.error().message.find(value), std::string::npos) << sql;
      }
      EXPECT_EQ(logged_runs(sql), before) << disguise.family << ": " << sql << " reached the server";
    }
  }
}

TEST_F(DisguisesOnMariaDb, HarmlessLookAlikesPass) {
  PolicyCache cache;
  int over_refused = 0;
  for (std::string_view sql : kLookAlikes) {
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(20), cache, config_, agent_, sql);
    if (!verdict) ++over_refused;
    EXPECT_TRUE(verdict) << sql << ": " << verdict.error().message;
  }
  EXPECT_EQ(over_refused, 0);
}

}  // namespace
}  // namespace pelmar::policy_disguises_mariadb_test
