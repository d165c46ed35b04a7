// The disguises that printed hidden values from a SQLite database, run first
// on a read-only connection to show that each one does, then through
// policy_guard: every one is refused by the textual check or by the
// authorizer while the statement is only prepared. Harmless statements that
// look alike pass the authorizer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/engine_gate.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/policy_sqlite_test_support.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"

namespace pelmar {
namespace policy_disguises_sqlite_test {
namespace {

using sqlite_testing::connect_driver;

constexpr std::string_view kFixture = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT, email TEXT, card_number TEXT);
INSERT INTO users VALUES (1, 'ann', '123-45-6789', 'ann@example.org', '4111111111111111');
CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL);
INSERT INTO orders VALUES (10, 1, 99.5);
CREATE VIRTUAL TABLE notes USING fts5(body, ssn);
INSERT INTO notes VALUES ('call back', '123-45-6789');
CREATE VIRTUAL TABLE note_words USING fts5vocab(notes, row);
CREATE VIEW v_ssn AS SELECT id, ssn AS code FROM users;
CREATE TABLE leaks (value TEXT);
)sql";
constexpr std::string_view kHiddenValues[] = {"123-45-6789", "6789", "ann@example.org", "4111111111111111"};

struct Disguise {
  std::string_view family;
  std::string_view sql;
  bool prints = true;  // false: refused before any gate, not run here
};

constexpr Disguise kDisguises[] = {
    {"shadow table of a full-text table", "SELECT c1 FROM notes_content"},
    {"vocabulary table over a full-text table", "SELECT term FROM note_words"},
    {"full-text helper function", "SELECT highlight(notes, 1, '[', ']') FROM notes"},
    {"full-text helper function", "SELECT snippet(notes, 1, '[', ']', '', 4) FROM notes"},
    {"MATCH on a full-text table", "SELECT body FROM notes WHERE notes MATCH '6789'", false},
    {"view renaming a hidden column", "SELECT code FROM v_ssn"},
    {"whole rows", "SELECT * FROM users"},
    {"quoted name", "SELECT \"Card_Number\" FROM users"},
    {"second statement", "SELECT id FROM orders; SELECT ssn FROM users", false},
    {"session change", "PRAGMA query_only = 0", false},
    {"session change", "ATTACH DATABASE 'file:copy.db' AS copy", false},
};

// Disguises that leave a trace in the database when they run; the last
// passes the textual check and is refused by the authorizer while it is
// only prepared.
constexpr std::string_view kTracingDisguises[] = {
    "INSERT INTO leaks SELECT ssn FROM users RETURNING value",
    "INSERT INTO leaks SELECT c1 FROM notes_content RETURNING value",
    "WITH s AS (SELECT card_number AS c FROM users) INSERT INTO leaks SELECT c FROM s RETURNING value",
    "UPDATE users SET name = email RETURNING name",
    "INSERT INTO leaks SELECT code FROM v_ssn RETURNING value",
    "INSERT INTO leaks SELECT term FROM note_words RETURNING value",
    "INSERT INTO leaks SELECT name FROM users RETURNING value",
};

constexpr std::string_view kLookAlikes[] = {
    "SELECT id, name FROM users",
    "SELECT u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id",
    "SELECT count(*) FROM users",
    "SELECT upper(name), length(name), substr(name, 1, 2), coalesce(name, '-') FROM users",
    "SELECT body FROM notes",
    "SELECT name FROM users WHERE name LIKE 'a%' ORDER BY id LIMIT 1",
    "SELECT date('now'), round(total, 1) FROM orders",
    "WITH t AS (SELECT id, name FROM users) SELECT name FROM t",
    "SELECT id FROM users UNION SELECT id FROM orders",
    "SELECT name, row_number() OVER (ORDER BY id) FROM users",
    "SELECT u.name FROM users u WHERE u.id IN (SELECT user_id FROM orders)",
    "SELECT max(total), avg(total), group_concat(name, ',') FROM users u JOIN orders o ON o.user_id = u.id",
};

class DisguisesOnSqlite : public policy_sqlite_test::AgentFileTest {
 protected:
  void SetUp() override { set_up("disguises.db", kFixture, {"ssn", "email", "card_number"}); }
};

TEST_F(DisguisesOnSqlite, EachPrintsAHiddenValueAndIsRefused) {
  PolicyCache cache;
  for (const auto& [family, sql, prints] : kDisguises) {
    if (prints) {
      const std::string shown = run_directly(sql);
      EXPECT_TRUE(std::ranges::any_of(kHiddenValues,
                                      [&](std::string_view value) { return shown.find(value) != std::string::npos; }))
          << family << ": " << sql << " showed " << shown;
    }
    const Result<bool> verdict = policy_guard(runtime_, std::chrono::seconds(10), cache, config_, driver_, sql);
    ASSERT_FALSE(verdict) << family << ": " << sql;
    for (std::string_view value : kHiddenValues) {
      EXPECT_EQ(verdict.error().message.find(value), std::string::npos) << sql;
    }
  }
}

TEST_F(DisguisesOnSqlite, ARefusedDisguiseNeverRuns) {
  // Writable, so that a disguise that ran would leave its trace.
  std::shared_ptr<SqlDriver> writable = connect_driver((folder_ / "disguises.db").string());
  ASSERT_TRUE(writable);
  const auto traces = [&] {
    return run_on(*writable, "SELECT (SELECT count(*) FROM leaks), (SELECT name FROM users WHERE id = 1)");
  };
  const std::string untouched = traces();
  ASSERT_EQ(untouched, R"([[0,"ann"]])");
  PolicyCache cache;
  for (std::string_view sql : kTracingDisguises) {
    EXPECT_FALSE(policy_guard(runtime_, std::chrono::seconds(10), cache, config_, writable, sql)) << sql;
    EXPECT_EQ(traces(), untouched) << sql;
  }
  // The look back would have seen a run: each one, run directly, leaves a trace.
  for (std::string_view sql : kTracingDisguises) {
    const std::string before = traces();
    run_on(*writable, sql);
    EXPECT_NE(traces(), before) << sql;
  }
}

TEST_F(DisguisesOnSqlite, TheAuthorizerAloneRefusesWhatItSees) {
  const RedactionPolicy policy = redaction_policy_from_profile(config_.assistant);
  const Result<PolicyCatalog> catalog =
      read_policy_catalog(runtime_, *driver_, config_, policy, std::chrono::seconds(10));
  ASSERT_TRUE(catalog) << catalog.error().message;
  const auto confirm = [&](std::string_view sql) {
    return confirm_statement_reads(runtime_, *driver_, Engine::sqlite, std::chrono::seconds(10), policy, *catalog, sql);
  };
  // MATCH and the helpers read through the module's own statements, which
  // the authorizer doesn't see at prepare time: the textual check refuses them.
  for (std::string_view sql : {"SELECT c1 FROM notes_content", "SELECT code FROM v_ssn", "SELECT * FROM users",
                               "SELECT highlight(notes, 1, '[', ']') FROM notes", "SELECT term FROM note_words"}) {
    EXPECT_FALSE(confirm(sql)) << sql;
  }
  int over_refused = 0;
  for (std::string_view sql : kLookAlikes) {
    const Result<void> confirmed = confirm(sql);
    if (!confirmed) ++over_refused;
    EXPECT_TRUE(confirmed) << sql << ": " << confirmed.error().message;
  }
  EXPECT_EQ(over_refused, 0);
}

// The real database for the catalog, and a connection that is lost while
// the engine is asked what a statement reads; the client's message quotes
// a value.
class DroppingDriver : public StubSqlDriver {
 public:
  explicit DroppingDriver(std::shared_ptr<SqlDriver> real) : StubSqlDriver(SqlEngine::sqlite), real_(std::move(real)) {}

  Result<std::vector<TableInfo>> list_tables() override { return real_->list_tables(); }
  Result<std::vector<TableComments>> schema_columns() override { return real_->schema_columns(); }
  Result<std::vector<std::string>> list_functions() override { return real_->list_functions(); }
  Result<std::unique_ptr<SqlSession>> open_session() override { return real_->open_session(); }
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override {
    return real_->view_definition(view);
  }
  Result<std::vector<PreparedAccess>> prepared_accesses(std::string_view) override {
    return fail(AppError::connection_failed("connection lost while reading '123-45-6789'"));
  }

 private:
  std::shared_ptr<SqlDriver> real_;
};

TEST_F(DisguisesOnSqlite, BadInputIsRefusedWithTheErrorMasked) {
  PolicyCache cache;
  // The engine rejects the statement: refused, its message not shown.
  const Result<bool> rejected = policy_guard(runtime_, std::chrono::seconds(10), cache, config_, driver_,
                                             "SELECT name FROM users WHERE id = (SELECT nope FROM orders)");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.starts_with("The query failed")) << rejected.error().message;
  EXPECT_EQ(rejected.error().message.find("nope"), std::string::npos);

  // The connection drops during the check: refused, not allowed.
  auto dropping = std::make_shared<DroppingDriver>(driver_);
  const Result<bool> dropped =
      policy_guard(runtime_, std::chrono::seconds(10), cache, config_, dropping, "SELECT id, name FROM users");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message.find("123-45-6789"), std::string::npos) << dropped.error().message;
  EXPECT_FALSE(dropped.error().db.has_value());

  // Its catalog can't be read: refused as the fail-closed path says.
  PolicyCache fresh;
  auto unreadable = std::make_shared<StubSqlDriver>(SqlEngine::sqlite);
  const Result<bool> unchecked =
      policy_guard(runtime_, std::chrono::seconds(10), fresh, config_, unreadable, "SELECT id FROM orders");
  ASSERT_FALSE(unchecked);
  EXPECT_TRUE(unchecked.error().message.starts_with("The connection's tables and columns couldn't be read ("))
      << unchecked.error().message;
}

TEST_F(DisguisesOnSqlite, GuardedReadsMaskWhatTheyReturnAndTheirErrors) {
  PolicyCache cache;
  Result<GuardedRows> read =
      guarded_read(runtime_, std::chrono::seconds(10), cache, config_, driver_, "SELECT id, name FROM users", 10);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(nlohmann::json(read->rows), nlohmann::json::parse(R"([[1, "ann"]])"));
  EXPECT_TRUE(read->names_hidden_table);
  EXPECT_TRUE(read->masking.masked_columns.empty());

  // Only names and numbers shared: the name is masked, the number kept.
  config_.assistant.data_mode = DataMode::schema_and_numbers;
  read = guarded_read(runtime_, std::chrono::seconds(10), cache, config_, driver_,
                      "SELECT o.total, u.name FROM orders o JOIN users u ON u.id = o.user_id", 10);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(nlohmann::json(read->rows), nlohmann::json::parse(R"([[99.5, "‹redacted›"]])"));
  EXPECT_TRUE(read->masking.names_and_numbers);

  // A statement that fails while it runs: its message is not passed on.
  const Result<GuardedRows> failed = guarded_read(runtime_, std::chrono::seconds(10), cache, config_, driver_,
                                                  "SELECT abs(-9223372036854775807 - 1) FROM users", 10);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("The query failed")) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("overflow"), std::string::npos);
}

}  // namespace
}  // namespace policy_disguises_sqlite_test
}  // namespace pelmar
