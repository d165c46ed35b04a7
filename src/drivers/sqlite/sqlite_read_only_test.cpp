/*
 * Checks read-only mode at two levels. The first tests call the three functions directly on
 * in-memory connections, record the statements SQLite starts through its trace hook, and use an
 * authorizer to make the switch fail silently. The later ones go through a whole driver and its
 * sessions, and check both what is refused and what still reads. One list of write attempts runs
 * against a file opened read-only and against an in-memory database switched later, so both ways
 * into the mode meet the same demands.
 */
#include "drivers/sqlite/sqlite_read_only.hpp"

#include <gtest/gtest.h>

#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/catalog_details.hpp"
#include "records/definition_match.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

using namespace sqlite_testing;

// The statements SQLite starts on a connection, in order.
class StatementLog {
 public:
  // The connection keeps this object's address as the callback's context, so the log has to stay
  // in place for as long as statements run on the connection.
  explicit StatementLog(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::record, this); }
  // Leaves the log empty, so the next call returns just the statements started since this one.
  std::vector<std::string> take() { return std::exchange(statements_, {}); }

 private:
  // For this trace event SQLite passes the SQL text as the last argument. The text is copied
  // because it belongs to SQLite.
  static int record(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->statements_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  std::vector<std::string> statements_;
};

// Makes every "PRAGMA query_only = ..." a silent no-op, as if it did not take.
int ignore_query_only_switch(void*, int action, const char* first, const char* second, const char*, const char*) {
  const bool switch_query_only =
      action == SQLITE_PRAGMA && second != nullptr && std::string_view(first) == "query_only";
  return switch_query_only ? SQLITE_IGNORE : SQLITE_OK;
}

// An in-memory connection opened with a flag the test also holds, so a test changes the mode by
// writing the flag. The flag starts writable.
struct OpenConnection {
  std::shared_ptr<ReadOnlyFlag> flag = new_read_only_flag(false);
  std::unique_ptr<SqliteConnection> connection;

  OpenConnection() {
    Result<std::unique_ptr<SqliteConnection>> opened = SqliteConnection::open(sqlite_memory_options(), flag);
    EXPECT_TRUE(opened);
    if (opened) connection = std::move(*opened);
  }
  std::optional<std::int64_t> query_only() { return *connection->query_i64("PRAGMA query_only"); }
};

TEST(SqliteReadOnlyHook, SwitchesQueryOnlyOnAndProvesIt) {
  OpenConnection open;
  ASSERT_TRUE(set_read_only_session_sqlite(*open.connection));
  EXPECT_EQ(open.query_only(), 1);

  OpenConnection stubborn;
  // A connection has one authorizer, so this replaces any that was set before. The switch now
  // reports success without effect, and only the read back can expose it.
  sqlite3_set_authorizer(stubborn.connection->handle(), ignore_query_only_switch, nullptr);
  Result<void> failed = set_read_only_session_sqlite(*stubborn.connection);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::queryError);
  EXPECT_EQ(failed.error().message, kQueryOnlyDidNotStick);
}

TEST(SqliteEnforceReadOnly, SendsOnlyWhatTheModeNeeds) {
  // `starts_query_only` is the real state of the connection and `query_only_off` is the session's
  // memory of it. They are separate inputs because the function reads the first from SQLite and
  // trusts the second.
  struct Case {
    std::string name;
    bool read_only;
    bool ever_read_only;
    bool starts_query_only;
    bool query_only_off;
    std::vector<std::string> statements;
    bool query_only_off_after;
  };
  // In the second case the first read gives 0, ON is sent and the second read gives 1: three
  // statements, and the memory goes from true to false. In the fourth case the memory is already
  // true, so nothing is sent.
  const std::vector<Case> cases = {
      {"read-only, already on", true, true, true, false, {"PRAGMA query_only"}, false},
      {"read-only, off",
       true,
       true,
       false,
       true,
       {"PRAGMA query_only", "PRAGMA query_only = ON", "PRAGMA query_only"},
       false},
      {"writable again, first text", false, true, true, false, {"PRAGMA query_only = OFF"}, true},
      {"writable again, later text", false, true, false, true, {}, true},
      {"never read-only", false, false, false, false, {}, false},
  };
  for (const Case& mode : cases) {
    OpenConnection open;
    if (mode.starts_query_only) {
      ASSERT_TRUE(open.connection->execute("PRAGMA query_only = ON"));
    }
    // Both fields are written directly, so that each row gets exactly the pair it names.
    open.flag->read_only = mode.read_only;
    open.flag->ever_read_only = mode.ever_read_only;
    // Attached after the setup, so the ON that prepares a case is not counted among the statements
    // of the call.
    StatementLog log(open.connection->handle());
    bool query_only_off = mode.query_only_off;
    ASSERT_TRUE(sqlite_enforce_read_only(*open.connection, *open.flag, query_only_off)) << mode.name;
    EXPECT_EQ(log.take(), mode.statements) << mode.name;
    EXPECT_EQ(query_only_off, mode.query_only_off_after) << mode.name;
  }
}

// One memory variable runs through all the calls here, as it does in a session, so each
// expectation depends on the calls before it.
TEST(SqliteEnforceReadOnly, SwitchesOffAgainOnlyAfterBeingSwitchedOn) {
  OpenConnection open;
  open.flag->set(true);
  bool query_only_off = false;
  StatementLog log(open.connection->handle());
  auto enforce = [&] {
    EXPECT_TRUE(sqlite_enforce_read_only(*open.connection, *open.flag, query_only_off));
    return log.take();
  };
  const std::vector<std::string> none;
  const std::vector<std::string> off{"PRAGMA query_only = OFF"};

  // Read 0, send ON, read 1: three statements.
  EXPECT_EQ(enforce().size(), 3U);
  open.flag->set(false);
  // This call sends OFF and sets the memory to true, which is why the next one sends nothing.
  EXPECT_EQ(enforce(), off);
  EXPECT_EQ(enforce(), none);
  // The mode goes on and off between two calls, so the connection never left its writable state
  // and the memory of the last OFF still holds.
  open.flag->set(true);
  open.flag->set(false);
  EXPECT_EQ(enforce(), none);  // no text ran while read-only
  open.flag->set(true);
  // Switching on clears the memory, so the next writable call owes an OFF again.
  EXPECT_EQ(enforce().size(), 3U);
  open.flag->set(false);
  EXPECT_EQ(enforce(), off);
}

TEST(SqliteEnforceReadOnly, ASessionThatStaysWritableIsRefused) {
  OpenConnection open;
  open.flag->set(true);
  sqlite3_set_authorizer(open.connection->handle(), ignore_query_only_switch, nullptr);
  // Starts like a session that was writable until now. The first read gives 0, the ignored ON
  // changes nothing, and the second read gives 0 again, which ends in the refusal.
  bool query_only_off = true;
  Result<void> refused = sqlite_enforce_read_only(*open.connection, *open.flag, query_only_off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message, kSessionNotReadOnly);
}

TEST(SqliteWritableConnection, RefusesWithoutTakingAConnectionAndSwitchesBackOn) {
  auto flag = new_read_only_flag(true);
  const SqliteOpenOptions options = sqlite_memory_options();
  PoolHooks<SqliteConnection> hooks;
  // This hook opens the connection and does not switch `query_only`, so the test turns it on by
  // hand below.
  hooks.connect = [options, flag](auto) { return SqliteConnection::open(options, flag); };
  Result<std::shared_ptr<SqlitePool>> pool = SqlitePool::open(PoolOptions{.max_connections = 4}, hooks);
  ASSERT_TRUE(pool);
  {
    // The inner scope hands the connection back at its closing brace with `query_only` still on,
    // as a read-only period would leave it.
    Result<PooledSqlite> keep = (*pool)->acquire();  // the one idle connection, now lent out
    ASSERT_TRUE(keep);
    ASSERT_TRUE((*keep)->execute("PRAGMA query_only = ON"));
  }

  Result<PooledSqlite> refused = sqlite_writable_connection(**pool, *flag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kReadOnlyRefusal);
  // Still 1, because the mode is tested before the pool is asked for a connection.
  EXPECT_EQ((*pool)->idle_count(), 1U);

  flag->set(false);
  // The flag is writable now but remembers that it was read-only, so OFF is sent before the
  // connection is handed out. Without it the read below would give the 1 left by the inner scope.
  Result<PooledSqlite> writable = sqlite_writable_connection(**pool, *flag);
  ASSERT_TRUE(writable);
  EXPECT_EQ(*(*writable)->query_i64("PRAGMA query_only"), 0);
}

// ------------------------------------------------------ through the driver --

constexpr std::string_view kItems =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
    "CREATE INDEX items_by_name ON items (name);"
    "CREATE VIEW items_view AS SELECT id, name FROM items;"
    "CREATE TRIGGER items_view_insert INSTEAD OF INSERT ON items_view BEGIN INSERT INTO items VALUES (new.id, "
    "new.name); END;";

struct WriteAttempt {
  std::string sql;
  // When false, any query error is accepted and its message is not compared.
  bool refused_by_driver;  // the read-only refusal rather than SQLite's own
};

// VACUUM INTO and ATTACH name files inside the test folder, so one that got through would show up
// there as a new file.
std::vector<WriteAttempt> write_attempts(const std::filesystem::path& folder) {
  return {
      {"INSERT INTO items VALUES (99, 'x')", false},
      {"UPDATE items SET name = 'y'", false},
      {"DELETE FROM items", false},
      {"REPLACE INTO items VALUES (1, 'z')", false},
      {"WITH c AS (SELECT 1) INSERT INTO items SELECT 100, 'w' FROM c", false},
      {"INSERT INTO items_view VALUES (5, 'through a trigger')", false},
      {"CREATE TABLE extra (a)", false},
      {"CREATE TEMP TABLE scratch (a)", false},
      {"DROP TABLE items", false},
      {"ALTER TABLE items ADD COLUMN extra", false},
      {"CREATE INDEX items_name ON items (name)", false},
      {"CREATE TRIGGER items_audit AFTER INSERT ON items BEGIN SELECT 1; END", false},
      {"CREATE TEMP TRIGGER items_temp AFTER INSERT ON items BEGIN SELECT 1; END", false},
      {"CREATE VIEW more_items AS SELECT 1", false},
      {"REINDEX", false},
      {"ANALYZE", false},
      {"BEGIN IMMEDIATE", false},
      {"VACUUM", true},
      {"VACUUM INTO '" + (folder / "copy.db").string() + "'", true},
      {"ATTACH '" + (folder / "attached.db").string() + "' AS other", true},
      {"PRAGMA user_version = 7", true},
      {"PRAGMA journal_mode = WAL", true},
      {"PRAGMA writable_schema = ON", true},
      {"PRAGMA query_only = OFF; INSERT INTO items VALUES (98, 'x')", true},
  };
}

void expect_every_write_refused(SqlDriver& driver, const TestFolder& folder) {
  // Taken before the attempts and compared after them. With an in-memory database the folder
  // starts empty, so the count has to stay 0.
  const auto files_before = std::distance(std::filesystem::directory_iterator(folder.path()), {});
  std::unique_ptr<SqlSession> session = open_session(driver);
  ASSERT_TRUE(session);
  for (const WriteAttempt& attempt : write_attempts(folder.path())) {
    // All attempts share one session, so a refusal must also leave the session able to run the
    // next text.
    RunOutcome outcome = run_text(*session, attempt.sql);
    ASSERT_FALSE(outcome.result) << attempt.sql;
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::queryError) << attempt.sql;
    if (attempt.refused_by_driver) {
      EXPECT_EQ(outcome.result.error().message, kReadOnlyRefusal) << attempt.sql;
    }
  }
  // The stored data is checked apart from the errors, since a statement could report a failure and
  // still have changed something. Rows 98, 99 or 100 would appear here if an insert had run.
  EXPECT_EQ(must_query(*session, "SELECT id, name FROM items ORDER BY id").rows,
            (std::vector<ResultRow>{{1, "one"}, {2, "two"}}));
  // The four are the table, its index, the view and the trigger. An INTEGER PRIMARY KEY adds no
  // index of its own.
  EXPECT_EQ(must_query(*session, "SELECT count(*) FROM sqlite_master").rows, (std::vector<ResultRow>{{4}}));
  EXPECT_EQ(must_query(*session, "PRAGMA user_version").rows, (std::vector<ResultRow>{{0}}));
  // Compared with "wal" alone, because the normal mode differs: a file reports "delete" and an
  // in-memory database "memory".
  EXPECT_NE(must_query(*session, "PRAGMA journal_mode").rows, (std::vector<ResultRow>{{"wal"}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), files_before);

  const TableInfo items{std::nullopt, "items", TableKind::table};
  // From here on the writes do not come as session texts: the driver's own execute, a changeset
  // and a prepared write connection must give the same refusal.
  EXPECT_EQ(error_message(driver.execute("DELETE FROM items")), kReadOnlyRefusal);
  Changeset changeset;
  changeset.deletes.push_back(RowDelete{{{"id", 1}}});
  Result<ChangeCounts> applied = driver.apply_changeset(items, changeset);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, kReadOnlyRefusal);
  Result<WriteConnection> write = session->prepare_write();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, kReadOnlyRefusal);
  ASSERT_TRUE(driver.read_only_error());
  EXPECT_EQ(driver.read_only_error()->message, kReadOnlyRefusal);

  // The plan of a write is shown; the write itself does not run.
  Result<RowsPage> plan = driver.explain("DELETE FROM items");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->query, "EXPLAIN QUERY PLAN DELETE FROM items");
  EXPECT_EQ(must_query(*session, "SELECT count(*) FROM items").rows, (std::vector<ResultRow>{{2}}));
}

TEST(SqliteReadOnlyConnection, AReadOnlyFileRefusesEveryWrite) {
  TestFolder folder;
  // Written before the driver connects, because the connection is read-only from the start and
  // could not create the table itself.
  write_fixture(folder / "shop.db", kItems);
  std::unique_ptr<SqlDriver> driver = connect_driver((folder / "shop.db").string(), true);
  ASSERT_TRUE(driver);
  expect_every_write_refused(*driver, folder);
}

TEST(SqliteReadOnlyConnection, AConnectionSwitchedToReadOnlyRefusesEveryWrite) {
  TestFolder folder;
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  // An in-memory database has no file to fill beforehand, so the items are created while the
  // driver is still writable, and the mode changes afterwards.
  ASSERT_TRUE(driver->execute(kItems));
  driver->set_read_only(true);
  expect_every_write_refused(*driver, folder);
}

// Catalog reads must pass the same checks that refuse the writes above. Success is tested here,
// not the content of the answers.
TEST(SqliteReadOnlyConnection, CatalogReadsStillWork) {
  TestFolder folder;
  write_fixture(folder / "shop.db", kItems);
  std::unique_ptr<SqlDriver> driver = connect_driver((folder / "shop.db").string(), true);
  ASSERT_TRUE(driver);
  std::unique_ptr<SqlSession> session = open_session(*driver);
  ASSERT_TRUE(session);
  const TableInfo items{std::nullopt, "items", TableKind::table};
  EXPECT_TRUE(session->server_info());
  EXPECT_TRUE(session->table_stats("items"));
  EXPECT_TRUE(session->list_objects());
  EXPECT_TRUE(session->search_definitions("items", 5));
  EXPECT_TRUE(session->object_dependencies(DbObject{std::nullopt, "items", ObjectKind::table}));
  EXPECT_TRUE(driver->table_structure(items));
  EXPECT_TRUE(driver->incoming_foreign_keys(items));
  EXPECT_TRUE(driver->schema_columns());
  EXPECT_TRUE(driver->fetch_rows(items, FetchOptions{}));
  EXPECT_TRUE(session->explain("SELECT * FROM items WHERE name = 'one'"));
}

TEST(SqliteReadOnlyConnection, EverySessionOfAReadOnlyProfileReadsQueryOnly) {
  TestFolder folder;
  write_fixture(folder / "shop.db", kItems);
  for (const std::string& database : {(folder / "shop.db").string(), std::string(":memory:")}) {
    std::unique_ptr<SqlDriver> driver = connect_driver(database, true);
    ASSERT_TRUE(driver);
    std::unique_ptr<SqlSession> first = open_session(*driver);
    // Opened while the first session is still alive, so the second can't simply take over the
    // connection that the first one has finished with.
    std::unique_ptr<SqlSession> second = open_session(*driver);
    ASSERT_TRUE(first && second);
    for (SqlSession* session : {first.get(), second.get()}) {
      EXPECT_EQ(must_query(*session, "PRAGMA query_only").rows, (std::vector<ResultRow>{{1}})) << database;
    }
  }
}

TEST(SqliteReadOnlyConnection, OpenSessionsFollowTheModeOfTheConnection) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  std::unique_ptr<SqlSession> session = open_session(*driver);
  ASSERT_TRUE(session);
  must_run(*session, "CREATE TABLE notes (text TEXT)");

  driver->set_read_only(true);
  EXPECT_EQ(must_query(*session, "PRAGMA query_only").rows, (std::vector<ResultRow>{{1}}));
  EXPECT_FALSE(run_text(*session, "INSERT INTO notes VALUES ('refused')").result);

  driver->set_read_only(false);
  // Reads 0 because OFF goes out ahead of this very text.
  EXPECT_EQ(must_query(*session, "PRAGMA query_only").rows, (std::vector<ResultRow>{{0}}));
  must_run(*session, "INSERT INTO notes VALUES ('kept')");
  ASSERT_TRUE(session->prepare_write());
  EXPECT_TRUE(driver->execute("INSERT INTO notes VALUES ('also kept')"));
  // The two are 'kept' and 'also kept'; a third row would mean that the refused insert had run.
  EXPECT_EQ(must_query(*session, "SELECT count(*) FROM notes").rows, (std::vector<ResultRow>{{2}}));
}

}  // namespace
}  // namespace pelmar
