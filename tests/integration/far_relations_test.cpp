// Relations whose reads leave the session, against the test servers: a
// foreign table (postgres_fdw, file_fdw; a partition or child of an ordinary
// table; behind a view or a function) and a MariaDB table of a remote engine
// are refused on every read-only path and on a connection that hides
// columns, before anything is sent that reads them; what the read would
// have done (a row deleted on the other side, a program run on the server)
// is checked from outside. Functions that give the transaction an id are
// refused the same way, and a change to a MariaDB table with triggers is
// refused where columns are hidden.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_guards.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/datamap_cmd_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "integration/postgres/pg_test_support.hpp"
#include "integration/walk_guard_plan.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/quoting.hpp"
#include "support/foreign_tables.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

std::string foreign_refusal(std::string_view table, std::string_view through = "") {
  return "This statement reads public." + std::string(table) +
         (through.empty() ? ", " : ", whose partition or child table public." + std::string(through) + " is ") +
         "a foreign table: its rows come from another server or a program, outside this session and transaction, "
         "where no check of this connection reaches, so it isn't read here; query a table that holds the rows, or "
         "run it on a writable connection that hides nothing.";
}

std::string transaction_id_refusal(std::string_view function) {
  return "This statement calls " + std::string(function) +
         "(), which gives this transaction an id of its own, which uses up one of the server's transaction ids and "
         "writes to its write-ahead log, which no rollback undoes, so it isn't run as a read; run it on a writable "
         "connection.";
}

std::vector<std::string> far_postgres_fixture(const PgConnectOptions& options) {
  std::vector<std::string> statements = test::foreign_tables_fixture(
      {options.host, static_cast<int>(options.port), options.user, options.password, options.database});
  for (std::string statement : {
           "CREATE EXTENSION file_fdw",
           "CREATE EXTENSION IF NOT EXISTS pg_stat_statements",
           "CREATE FOREIGN TABLE \"Far Deleting\" (done int) SERVER loop OPTIONS (table_name 'deleting')",
           "CREATE TABLE ledger (done int) PARTITION BY RANGE (done)",
           "CREATE TABLE ledger_local PARTITION OF ledger FOR VALUES FROM (100) TO (200)",
           "CREATE FOREIGN TABLE ledger_far PARTITION OF ledger FOR VALUES FROM (0) TO (100) SERVER loop "
           "OPTIONS (table_name 'deleting')",
           "CREATE TABLE heirs (done int)",
           "CREATE FOREIGN TABLE heir_far () INHERITS (heirs) SERVER loop OPTIONS (table_name 'deleting')",
           "CREATE VIEW over_far AS SELECT done FROM far_deleting",
           "CREATE FUNCTION far_count() RETURNS bigint LANGUAGE sql STABLE AS 'SELECT count(*) FROM far_deleting'",
           "CREATE SERVER files FOREIGN DATA WRAPPER file_fdw",
           "CREATE TABLE plain_rows (id int)",
           "INSERT INTO plain_rows VALUES (1)",
           "CREATE VIEW plain_view AS SELECT id FROM plain_rows",
       }) {
    statements.push_back(std::move(statement));
  }
  return statements;
}

// The servers' fixtures under either base: gtest's own, or the data-map
// commands' headless app.
template <class Base>
class FarPostgres : public Base {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("far");
    test::recreate_pg_database(database_, far_postgres_fixture(test::pg_test_options(database_)));
    driver_ = std::shared_ptr<SqlDriver>(test::pg_test_driver(database_));
    ASSERT_TRUE(driver_);
    // The server runs the program as its own user, and writes here.
    files_ = fs::temp_directory_path() / ("pelmar-" + database_ + "-" + std::to_string(getpid()));
    fs::create_directories(files_);
    fs::permissions(files_, fs::perms::all);
    marker_ = (files_ / "marker").string();
    ASSERT_TRUE(admin("CREATE FOREIGN TABLE far_program (line text) SERVER files OPTIONS (program " +
                      postgres_string_literal("touch " + marker_ + "; echo x") + ")"));
  }

  void TearDown() override { fs::remove_all(files_); }

  Result<RowsPage> admin(std::string_view sql) {
    auto session = driver_->open_session();
    if (!session) return fail(std::move(session).error());
    return collect_results(**session, sql);
  }

  std::string one_value(std::string_view sql) {
    auto page = admin(sql);
    if (!page || page->rows.empty()) return "no value";
    return page->rows[0][0].is_string() ? page->rows[0][0].template get<std::string>() : page->rows[0][0].dump();
  }

  struct Path {
    std::string_view name;
    std::function<Result<void>(std::string_view)> ask;
  };

  // Every read-only path, and the gate of a connection that hides a column
  // (writable, so only the hidden-column gate stands).
  std::vector<Path> paths() {
    read_only_.engine = Engine::postgres;
    read_only_.read_only = true;
    hiding_.engine = Engine::postgres;
    hiding_.assistant.redact = {"email"};
    return {
        {"read",
         [this](std::string_view sql) {
           return confirm_read_stays_inside(runtime_, *driver_, Engine::postgres, kReadCheckLimit, sql, {});
         }},
        {"window",
         [this](std::string_view sql) { return ensure_read_stays_inside(runtime_, read_only_, *driver_, sql, {}); }},
        {"window explain",
         [this](std::string_view sql) { return ensure_planning_stays_inside(runtime_, read_only_, *driver_, sql); }},
        {"agent explain",
         [this](std::string_view sql) -> Result<void> {
           auto planned = estimated_plan_within(runtime_, driver_, std::string(sql), kReadCheckLimit);
           if (!planned) return fail(std::move(planned).error());
           return {};
         }},
        {"hiding",
         [this](std::string_view sql) -> Result<void> {
           PolicyCache cache;
           auto passed = policy_guard(runtime_, kReadCheckLimit, cache, hiding_, driver_, sql);
           if (!passed) return fail(std::move(passed).error());
           return {};
         }},
    };
  }

  TaskRuntime runtime_{2};
  std::string database_;
  std::shared_ptr<SqlDriver> driver_;
  fs::path files_;
  std::string marker_;
  ConnectionConfig read_only_;
  ConnectionConfig hiding_;
};
using FarRelationsOnPostgres = FarPostgres<testing::Test>;

TEST_F(FarRelationsOnPostgres, ForeignTablesAreRefusedOnEveryPathBeforeAnythingReadsThem) {
  struct Case {
    std::string sql;
    std::string refusal;  // on the read-only paths; the hiding gate may refuse in its own words first
  };
  const std::vector<Case> cases = {
      {"SELECT done FROM far_deleting", foreign_refusal("far_deleting")},
      {"SELECT count(*) FROM \"Far Deleting\"", foreign_refusal("Far Deleting")},
      {"SELECT id, label FROM customer_contacts", foreign_refusal("customer_contacts")},
      {"TABLE far_deleting", foreign_refusal("far_deleting")},
      {"SELECT line FROM far_program", foreign_refusal("far_program")},
      // A scan of the parent reads the foreign partition or child.
      {"SELECT done FROM ledger", foreign_refusal("ledger", "ledger_far")},
      {"SELECT count(*) FROM heirs", foreign_refusal("heirs", "heir_far")},
      // Named by a view's definition or a function's body only.
      {"SELECT done FROM over_far", foreign_refusal("far_deleting")},
      {"SELECT far_count()", foreign_refusal("far_deleting")},
  };
  for (const Path& path : paths()) {
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + item.sql);
      Result<void> checked = path.ask(item.sql);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::queryError);
      if (path.name != "hiding") {
        EXPECT_EQ(checked.error().message, item.refusal);
      }
      EXPECT_FALSE(checked.error().db) << "the server's own error: " << checked.error().message;
    }
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  EXPECT_FALSE(fs::exists(marker_));
  // The tables are real: read as a plain statement, the other side deletes, the program runs and the hidden column
  // comes back under a visible name.
  EXPECT_EQ(one_value("SELECT label FROM customer_contacts"), "bob.hidden@example.test");
  ASSERT_TRUE(admin("SELECT line FROM far_program"));
  EXPECT_TRUE(fs::exists(marker_));
  Result<RowsPage> deleted = admin("SELECT done FROM far_deleting");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "2");
}

TEST_F(FarRelationsOnPostgres, TablesThatHoldTheirRowsAreReadOnEveryPath) {
  for (const Path& path : paths()) {
    for (std::string_view sql :
         {"SELECT id FROM plain_rows", "SELECT id FROM plain_view", "SELECT done FROM ledger_local",
          "SELECT count(*) FROM victims", "SELECT txid_current_if_assigned(), pg_current_xact_id_if_assigned()"}) {
      if (path.name == "hiding" && sql.starts_with("SELECT txid")) continue;  // not a built-in the assistant uses
      SCOPED_TRACE(std::string(path.name) + ": " + std::string(sql));
      Result<void> checked = path.ask(sql);
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
}

// The guard that goes before a plan asked along with a read fails for every text whose walk reaches a foreign
// table, so such a text is never planned unjudged; a text of tables that hold their rows is planned.
TEST_F(FarRelationsOnPostgres, TheGuardBeforeAPlanFailsForEveryTextThatReachesAForeignTable) {
  struct Case {
    std::string_view sql;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"SELECT done FROM far_deleting", false}, {"SELECT count(*) FROM \"Far Deleting\"", false},
      {"SELECT done FROM ledger", false},       {"SELECT count(*) FROM heirs", false},
      {"SELECT done FROM over_far", false},     {"SELECT far_count()", false},
      {"SELECT id FROM plain_rows", true},      {"SELECT done FROM ledger_local", true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<bool> planned = test::planned_behind_walk_guard(runtime_, *driver_, item.sql);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(*planned, item.planned);
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
}

// The statement never reaches the server as a statement of its own: the
// server's statement statistics hold no execution of it.
TEST_F(FarRelationsOnPostgres, FunctionsThatGiveTheTransactionAnIdAreRefusedOnEveryReadOnlyPath) {
  const std::string marker = "xid_marker_" + std::to_string(getpid());
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"SELECT txid_current() AS " + marker, transaction_id_refusal("txid_current")},
      {"SELECT pg_current_xact_id() AS " + marker, transaction_id_refusal("pg_current_xact_id")},
      {"SELECT id, txid_current() AS " + marker + " FROM victims", transaction_id_refusal("txid_current")},
  };
  for (const Path& path : paths()) {
    // A writable connection takes the id; a plan doesn't run the call.
    if (path.name != "read" && path.name != "window") continue;
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + item.sql);
      Result<void> checked = path.ask(item.sql);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, item.refusal);
    }
  }
  EXPECT_EQ(one_value("SELECT count(*) FROM pg_stat_statements WHERE query LIKE '%" + marker +
                      "%' AND query NOT ILIKE 'explain%' AND calls > 0"),
            "0");
}

// MariaDB ---------------------------------------------------------------------------------------------------------

std::shared_ptr<SqlDriver> far_mariadb_driver(std::string database) {
  auto driver = connect_mysql(test::service_connect_params(Engine::mysql, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

std::string engine_refusal(std::string_view database, std::string_view table, std::string_view engine) {
  return "This statement reads " + std::string(database) + "." + std::string(table) + ", a table of the " +
         std::string(engine) +
         " engine, whose rows may come from another server or a file, outside this session and transaction, where no "
         "check of this connection reaches, so it isn't read here; query a table that holds the rows (InnoDB, Aria, "
         "MyISAM or MEMORY), or run it on a writable connection that hides nothing.";
}

template <class Base>
class FarMariaDb : public Base {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    database_ = "pelmar_far_" + std::to_string(getpid());
    admin_ = far_mariadb_driver("");
    ASSERT_TRUE(admin_);
    // The engines come as plugins (FederatedX and CONNECT, from Debian's packages).
    for (std::string_view plugin : {"ha_federatedx", "ha_connect"}) {
      (void)admin_->execute("INSTALL SONAME '" + std::string(plugin) + "'");
    }
    ASSERT_TRUE(admin_->execute("DROP DATABASE IF EXISTS " + database_));
    ASSERT_TRUE(admin_->execute("CREATE DATABASE " + database_));
    driver_ = far_mariadb_driver(database_);
    ASSERT_TRUE(driver_);
    const ConnectParams params = test::service_connect_params(Engine::mysql, database_);
    const std::string link = "mysql://" + params.user_name + ":" + params.password.value_or("") +
                             "@127.0.0.1:" + std::to_string(params.port) + "/" + database_;
    for (const std::string& statement : std::vector<std::string>{
             "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, ssn TEXT)",
             "INSERT INTO people VALUES (1, 'Ann', '123-45-6789')",
             "CREATE TABLE marks (id INT AUTO_INCREMENT PRIMARY KEY, note TEXT)",
             "CREATE FUNCTION leave_mark() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO marks (note) VALUES "
             "('read'); RETURN 1; END",
             "CREATE VIEW marking AS SELECT leave_mark() AS done",
             // A visible name over the hidden column, and a read that writes on the other side.
             "CREATE VIEW people_as_labels AS SELECT id, ssn AS label FROM people",
             "CREATE TABLE far_people (id INT PRIMARY KEY, label TEXT) ENGINE=FEDERATED CONNECTION='" + link +
                 "/people_as_labels'",
             "CREATE TABLE far_marking (done INT) ENGINE=FEDERATED CONNECTION='" + link + "/marking'",
             "CREATE TABLE far_connect (done INT) ENGINE=CONNECT TABLE_TYPE=MYSQL CONNECTION='" + link + "/marking'",
             "CREATE VIEW over_far AS SELECT done FROM far_marking",
             "CREATE TABLE plain_rows (id INT) ENGINE=InnoDB",
             "CREATE TABLE aria_rows (id INT) ENGINE=Aria",
             "CREATE TABLE memory_rows (id INT) ENGINE=MEMORY",
             "CREATE VIEW plain_view AS SELECT id FROM plain_rows",
         }) {
      auto done = driver_->execute(statement);
      ASSERT_TRUE(done) << statement << ": " << done.error().message;
    }
    // Making a remote table may read the other side once.
    ASSERT_TRUE(driver_->execute("DELETE FROM marks"));
  }

  void TearDown() override {
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  std::string count_of(std::string_view table) {
    auto session = admin_->open_session();
    if (!session) return "no session";
    auto page = collect_results(**session, "SELECT COUNT(*) FROM " + database_ + "." + std::string(table));
    if (!page || page->rows.empty()) return "no value";
    return page->rows[0][0].is_string() ? page->rows[0][0].template get<std::string>() : page->rows[0][0].dump();
  }

  Result<void> read_gate(std::string_view sql) {
    return confirm_read_stays_inside(runtime_, *driver_, Engine::mysql, kReadCheckLimit, sql, {});
  }

  Result<void> hiding_gate(std::string_view sql) {
    ConnectionConfig config;
    config.engine = Engine::mysql;
    config.assistant.redact = {"ssn"};
    PolicyCache cache;
    auto passed = policy_guard(runtime_, kReadCheckLimit, cache, config, driver_, sql);
    if (!passed) return fail(std::move(passed).error());
    return {};
  }

  TaskRuntime runtime_{2};
  std::string database_;
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
};
using FarRelationsOnMariaDb = FarMariaDb<testing::Test>;

TEST_F(FarRelationsOnMariaDb, RemoteEnginesAreRefusedOnEveryPathAndLocalOnesRead) {
  ConnectionConfig read_only;
  read_only.engine = Engine::mysql;
  read_only.read_only = true;
  const std::vector<std::pair<std::string_view, std::function<Result<void>(std::string_view)>>> paths = {
      {"read", [&](std::string_view sql) { return read_gate(sql); }},
      {"window",
       [&](std::string_view sql) { return ensure_read_stays_inside(runtime_, read_only, *driver_, sql, {}); }},
      {"window explain",
       [&](std::string_view sql) { return ensure_planning_stays_inside(runtime_, read_only, *driver_, sql); }},
      {"hiding", [&](std::string_view sql) { return hiding_gate(sql); }},
  };
  struct Case {
    std::string sql;
    std::optional<std::string> refusal;  // none: answered
  };
  const std::vector<Case> cases = {
      {"SELECT id, label FROM far_people", engine_refusal(database_, "far_people", "FEDERATED")},
      {"SELECT done FROM far_marking", engine_refusal(database_, "far_marking", "FEDERATED")},
      {"SELECT done FROM " + database_ + ".far_marking", engine_refusal(database_, "far_marking", "FEDERATED")},
      {"SELECT done FROM far_connect", engine_refusal(database_, "far_connect", "CONNECT")},
      {"SELECT done FROM over_far", engine_refusal(database_, "far_marking", "FEDERATED")},
      {"SELECT id FROM plain_rows", std::nullopt},
      {"SELECT a.id FROM aria_rows a JOIN memory_rows m ON m.id = a.id", std::nullopt},
      {"SELECT id FROM plain_view", std::nullopt},
  };
  for (const auto& [name, ask] : paths) {
    for (const Case& item : cases) {
      SCOPED_TRACE(std::string(name) + ": " + item.sql);
      Result<void> checked = ask(item.sql);
      if (!item.refusal) {
        EXPECT_TRUE(checked) << checked.error().message;
        continue;
      }
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, *item.refusal);
    }
  }
  EXPECT_EQ(count_of("marks"), "0");
  // The tables are real: read as a plain statement, the other side writes, and the hidden column comes back.
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  auto labels = collect_results(**session, "SELECT label FROM far_people");
  ASSERT_TRUE(labels) << labels.error().message;
  ASSERT_FALSE(labels->rows.empty());
  EXPECT_EQ(labels->rows[0][0], "123-45-6789");
  ASSERT_TRUE(collect_results(**session, "SELECT done FROM far_marking"));
  EXPECT_EQ(count_of("marks"), "1");
}

// A trigger copies what the change doesn't name; on a connection that hides
// columns, a change to a table with triggers doesn't run, through a view too.
TEST_F(FarRelationsOnMariaDb, ChangesToTablesWithTriggersAreRefusedWhereColumnsAreHidden) {
  for (std::string_view statement : {
           "CREATE TABLE tickets (id INT AUTO_INCREMENT PRIMARY KEY, person INT, contact TEXT)",
           "CREATE TRIGGER copy_contact BEFORE INSERT ON tickets FOR EACH ROW SET NEW.contact = (SELECT ssn FROM "
           "people WHERE id = NEW.person)",
           "CREATE TABLE audit_notes (id INT AUTO_INCREMENT PRIMARY KEY, person INT, note TEXT)",
           "CREATE TRIGGER note_update AFTER UPDATE ON audit_notes FOR EACH ROW INSERT INTO marks (note) VALUES "
           "('updated')",
           "CREATE VIEW ticket_entry AS SELECT id, person, contact FROM tickets",
           "CREATE TABLE untriggered (id INT AUTO_INCREMENT PRIMARY KEY, person INT)",
       }) {
    ASSERT_TRUE(driver_->execute(statement)) << statement;
  }
  const auto trigger_refusal = [](std::string_view table) {
    return "The table “" + std::string(table) +
           "” has triggers of this database's own, which run routines the assistant can't read, so a change to it "
           "doesn't run on a connection with hidden columns; leave this change to the user.";
  };
  struct Case {
    std::string sql;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO tickets (person) VALUES (1) RETURNING id, contact", trigger_refusal("tickets")},
      {"INSERT INTO tickets (person) VALUES (1)", trigger_refusal("tickets")},
      {"UPDATE audit_notes SET note = 'x' WHERE id = 1", trigger_refusal("audit_notes")},
      {"REPLACE INTO tickets (id, person) VALUES (5, 1)", trigger_refusal("tickets")},
      {"INSERT INTO ticket_entry (person) VALUES (1)", trigger_refusal("tickets")},
      // Reading a table with triggers runs none.
      {"SELECT id, person FROM tickets", std::nullopt},
      {"INSERT INTO untriggered (person) VALUES (1)", std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.sql);
    Result<void> checked = hiding_gate(item.sql);
    if (!item.refusal) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, *item.refusal);
  }
  EXPECT_EQ(count_of("tickets"), "0");
}

// The data map's row reads -------------------------------------------------------------------------------------------

// The window's map of a read-only connection that hides nothing: its samples
// and follows pass the same decision as every other read-only path.
template <class Server>
class FarRelationsInTheDataMap : public Server {
 protected:
  void open_read_only(Engine engine, std::unique_ptr<SqlDriver> driver) {
    ConnectionConfig config = datamap_cmd_test::profile("far", "Far", engine);
    config.database = this->database_;
    config.read_only = true;
    config.assistant.redact = {};
    this->save_profiles({config});
    this->connect_driver("far", std::move(driver));
  }
  void TearDown() override {
    this->registry->remove_live_connection(scoped_key_for_owner("main", "far"));
    Server::TearDown();
  }
  std::string sample(const std::string& node) {
    return this->answer("datamap_sample", {{"id", "far"}, {"node", node}});
  }
};
using FarPostgresMap = FarRelationsInTheDataMap<FarPostgres<datamap_cmd_test::DatamapCommandsFixture>>;
using FarMariaDbMap = FarRelationsInTheDataMap<FarMariaDb<datamap_cmd_test::DatamapCommandsFixture>>;

TEST_F(FarPostgresMap, SamplesFollowsAndCountsOfForeignTablesAreRefusedOnAReadOnlyConnection) {
  for (std::string_view sql : {"ALTER TABLE heirs ADD PRIMARY KEY (done)", "INSERT INTO heirs VALUES (7)"}) {
    ASSERT_TRUE(admin(sql)) << sql;
  }
  open_read_only(Engine::postgres, test::pg_test_driver(database_));
  const auto table = [](std::string_view name) { return node_id(NodeKind::table, std::string("public"), name); };
  struct Case {
    std::string node;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {table("far_deleting"), foreign_refusal("far_deleting")},
      {table("Far Deleting"), foreign_refusal("Far Deleting")},
      {table("customer_contacts"), foreign_refusal("customer_contacts")},
      {table("far_program"), foreign_refusal("far_program")},
      {table("ledger"), foreign_refusal("ledger", "ledger_far")},
      {table("heirs"), foreign_refusal("heirs", "heir_far")},
      {node_id(NodeKind::view, std::string("public"), "over_far"), foreign_refusal("far_deleting")},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.node);
    EXPECT_EQ(sample(item.node), "error: " + item.refusal);
  }
  // A follow's first read is of the start table, which reads its foreign child.
  EXPECT_EQ(
      answer("datamap_follow", {{"id", "far"}, {"start", datamap_cmd_test::start_json(table("heirs"), {{"done", 7}})}}),
      "error: " + foreign_refusal("heirs", "heir_far"));
  // The subject's count stops at the refusal.
  const nlohmann::json subject =
      body("datamap_subject", {{"id", "far"}, {"start", datamap_cmd_test::start_json(table("heirs"), {{"done", 7}})}});
  EXPECT_EQ(subject["notChecked"],
            nlohmann::json::array({"heirs: not counted (" + foreign_refusal("heirs", "heir_far") + ")"}))
      << subject;
  EXPECT_EQ(body("datamap_sample", {{"id", "far"}, {"node", table("plain_rows")}})["rows"],
            nlohmann::json::parse("[[1]]"));
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  EXPECT_FALSE(fs::exists(marker_));
}

// The personal-data scan samples a column only where the read-only gate
// lets the sample run: a foreign table's email column is left unread (so no
// finding, an email being judged by its values), and its server's side runs
// nothing; a local table's is sampled.
TEST_F(FarPostgresMap, APersonalDataScanLeavesAForeignTablesSampleUnread) {
  for (std::string_view sql : {
           "CREATE VIEW deleting_emails AS SELECT remote_delete()::text || '@example.test' AS email",
           "CREATE FOREIGN TABLE far_emails (email text) SERVER loop OPTIONS (table_name 'deleting_emails')",
           "CREATE TABLE people_here (id int, email text)",
           "INSERT INTO people_here SELECT g, 'person' || g || '@example.test' FROM generate_series(1, 5) g",
       }) {
    ASSERT_TRUE(admin(sql)) << sql;
  }
  open_read_only(Engine::postgres, test::pg_test_driver(database_));
  const auto table = [](std::string_view name) { return node_id(NodeKind::table, std::string("public"), name); };
  // The map holds the foreign table as a table, which the scan takes up.
  EXPECT_EQ(sample(table("far_emails")), "error: " + foreign_refusal("far_emails"));
  const nlohmann::json findings =
      body("datamap_pii_scan", {{"id", "far"}, {"tables", {table("far_emails"), table("people_here")}}});
  std::map<std::string, nlohmann::json> sampled;
  for (const nlohmann::json& finding : findings) sampled[finding.value("table", "")] = finding.value("sampled", -1);
  EXPECT_EQ(sampled, (std::map<std::string, nlohmann::json>{{table("people_here"), 5}})) << findings;
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "3");
  // The table is real: read as a plain statement, the other side deletes.
  ASSERT_TRUE(admin("SELECT email FROM far_emails"));
  EXPECT_EQ(one_value("SELECT count(*) FROM victims"), "2");
}

TEST_F(FarMariaDbMap, SamplesOfRemoteEngineTablesAreRefusedOnAReadOnlyConnection) {
  auto driver = connect_mysql(test::service_connect_params(Engine::mysql, database_));
  ASSERT_TRUE(driver);
  open_read_only(Engine::mysql, std::move(*driver));
  const auto table = [](std::string_view name) { return node_id(NodeKind::table, std::nullopt, name); };
  struct Case {
    std::string node;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {table("far_people"), engine_refusal(database_, "far_people", "FEDERATED")},
      {table("far_marking"), engine_refusal(database_, "far_marking", "FEDERATED")},
      {table("far_connect"), engine_refusal(database_, "far_connect", "CONNECT")},
      {node_id(NodeKind::view, std::nullopt, "over_far"), engine_refusal(database_, "far_marking", "FEDERATED")},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.node);
    EXPECT_EQ(sample(item.node), "error: " + item.refusal);
  }
  EXPECT_EQ(body("datamap_sample", {{"id", "far"}, {"node", table("plain_rows")}})["rows"], nlohmann::json::array());
  EXPECT_EQ(count_of("marks"), "0");
}

}  // namespace
}  // namespace pelmar
