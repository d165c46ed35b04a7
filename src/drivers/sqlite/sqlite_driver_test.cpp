#include "drivers/sqlite/sqlite_driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "drivers/sqlite/sqlite_session.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/grid_edits.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using namespace sqlite_testing;

// The kind is always table, even where a test passes a view's name, so view_definition has to find
// big_orders by its name and not by this kind.
TableInfo table_named(std::string name) { return TableInfo{std::nullopt, std::move(name), TableKind::table}; }

// Only the limit is set; offset, filters and sorting keep their defaults, which the paging test
// sees as "OFFSET 0" and an order by the primary key.
FetchOptions first_rows(std::int64_t limit) {
  FetchOptions options;
  options.limit = limit;
  return options;
}

// The code is compared as text because it is stored that way. ASSERT_TRUE leaves only this helper
// when db is absent, which is enough to keep the next line from reading an empty value.
void expect_db_error(const AppError& error, std::string_view message, std::string_view code) {
  EXPECT_EQ(error.kind, ErrorKind::queryError);
  EXPECT_EQ(error.message, message);
  ASSERT_TRUE(error.db);
  EXPECT_EQ(error.db->code, code);
}

// ------------------------------------------------------------- connect --

TEST(SqliteConnect, AMissingFileFailsAndIsNotCreated) {
  TestFolder folder;
  // One path lacks only the file, the other its folder too. SQLite would create the first by
  // default, so the check that nothing exists afterwards matters most there. Code 14 is
  // SQLITE_CANTOPEN.
  for (const std::filesystem::path& path : {folder / "missing.db", folder / "no-such-folder" / "x.db"}) {
    for (const bool read_only : {false, true}) {
      Result<std::unique_ptr<SqlDriver>> driver = connect_sqlite(sqlite_params(path.string(), read_only));
      ASSERT_FALSE(driver) << path;
      expect_db_error(driver.error(), "unable to open database file", "14");
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  }
  // A folder is no database file either.
  Result<std::unique_ptr<SqlDriver>> folder_open = connect_sqlite(sqlite_params(folder.path().string()));
  ASSERT_FALSE(folder_open);
  expect_db_error(folder_open.error(), "unable to open database file", "14");
  // Only the exact text ":memory:" names the in-memory database.
  for (const std::string name : {":MEMORY:", " :memory:"}) {
    EXPECT_FALSE(connect_sqlite(sqlite_params((folder / name).string()))) << name;
    EXPECT_FALSE(std::filesystem::exists(folder / name));
  }
  // Counts the entries left in the folder; zero means that none of the failed opens above left
  // anything behind, under whatever name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
}

// SQLite reads a file's contents only when a statement needs them. Connecting to a damaged file
// therefore succeeds, and the error appears at the first read: code 26 (SQLITE_NOTADB) for a text
// file, code 11 (SQLITE_CORRUPT) for broken pages.
TEST(SqliteConnect, BadFilesGiveSqlitesMessagesNeverACrash) {
  TestFolder folder;
  write_bytes(folder / "notes.txt", std::string(4096, 'x'));
  std::unique_ptr<SqlDriver> text_file = connect_driver((folder / "notes.txt").string());
  ASSERT_TRUE(text_file);
  Result<std::vector<TableInfo>> listed = text_file->list_tables();
  ASSERT_FALSE(listed);
  expect_db_error(listed.error(), "file is not a database", "26");

  // A table whose pages were overwritten.
  write_fixture(
      folder / "corrupt.db",
      "CREATE TABLE filler (a); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000)"
      " INSERT INTO filler SELECT printf('%0100d', n) FROM c;");
  std::string bytes = read_bytes(folder / "corrupt.db");
  // The fill below writes up to byte 3 * 4096 = 12288, so the file must be longer than that. 2000
  // rows of 100 characters give about 200 KB.
  ASSERT_GT(bytes.size(), 3 * 4096U);
  // With 4096-byte pages this overwrites from byte 100 of page 2 to the end of page 3. Page 1,
  // which holds the file header and the schema, stays whole, so the table is still known and the
  // failure comes from reading its rows.
  std::fill(bytes.begin() + 4096 + 100, bytes.begin() + 3 * 4096, '\xA5');
  write_bytes(folder / "corrupt.db", bytes);
  std::unique_ptr<SqlDriver> corrupt = connect_driver((folder / "corrupt.db").string());
  ASSERT_TRUE(corrupt);
  std::unique_ptr<SqlSession> session = open_session(*corrupt);
  ASSERT_TRUE(session);
  RunOutcome read = run_text(*session, "SELECT count(*), max(a) FROM filler");
  ASSERT_FALSE(read.result);
  EXPECT_EQ(read.result.error().message, "database disk image is malformed");
  ASSERT_TRUE(read.result.error().db);
  EXPECT_EQ(read.result.error().db->code, "11");
}

// A second, raw connection holds an exclusive lock, so the driver's write waits out the busy
// timeout and then fails with code 5 (SQLITE_BUSY). Connecting while the lock is held must still
// succeed.
TEST(SqliteConnect, ALockedFileRefusesWritesAfterTheBusyTimeout) {
  TestFolder folder;
  write_fixture(folder / "busy.db", "CREATE TABLE t (a);");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "busy.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::unique_ptr<SqlDriver> driver = connect_driver((folder / "busy.db").string());
  ASSERT_TRUE(driver);
  Result<void> written = driver->execute("INSERT INTO t VALUES (1)");
  // The lock is released before the first assertion on the result, because a failing ASSERT
  // returns at once and would leave the raw handle open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(written);
  expect_db_error(written.error(), "database is locked", "5");
  // The same driver writes without reconnecting: a busy error does not spoil the pooled
  // connection.
  EXPECT_TRUE(driver->execute("INSERT INTO t VALUES (1)"));
}

// A plain ":memory:" open gives each SQLite connection a private database, so the pool's
// connections have to share one. Both sessions are open together and thus hold different
// connections; the reader sees the writer's table only if the database is shared.
TEST(SqliteConnect, TheInMemoryDatabaseIsSharedByThePoolAndNoOtherPool) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  std::unique_ptr<SqlDriver> other = connect_driver(":memory:");
  ASSERT_TRUE(driver && other);
  std::unique_ptr<SqlSession> writer = open_session(*driver);
  std::unique_ptr<SqlSession> reader = open_session(*driver);
  ASSERT_TRUE(writer && reader);
  must_run(*writer, "CREATE TABLE shared (a); INSERT INTO shared VALUES (1)");
  EXPECT_EQ(must_query(*reader, "SELECT a FROM shared").rows, (std::vector<ResultRow>{{1}}));
  EXPECT_EQ(driver->list_tables()->size(), 1U);
  // The second driver was opened with the same text, yet its database has no tables: sharing ends
  // at the pool.
  EXPECT_TRUE(other->list_tables()->empty());
}

// Four open sessions hold the four connections the pool may lend. The fifth request must wait
// instead of failing, and must succeed once a session is destroyed and its connection goes back.
TEST(SqliteConnect, ThePoolLendsAtMostFourConnections) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  std::vector<std::unique_ptr<SqlSession>> sessions;
  for (int count = 0; count < 4; ++count) sessions.push_back(open_session(*driver));
  // Runs on its own thread because open_session blocks its caller until a connection is free;
  // called here directly, it would keep the test from ever reaching pop_back.
  std::future<Result<std::unique_ptr<SqlSession>>> fifth =
      std::async(std::launch::async, [&driver] { return driver->open_session(); });
  // A timeout means that the call is still waiting, neither answered nor refused. 200 ms is far
  // below the pool's 8 second wait, so the request is still alive when the connection comes back.
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  sessions.pop_back();
  Result<std::unique_ptr<SqlSession>> opened = fifth.get();
  EXPECT_TRUE(opened);
}

// ------------------------------------------------------------ operations --

constexpr std::string_view kShop =
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE orders (region TEXT, number INTEGER, customer_id INTEGER REFERENCES customers (id), total REAL,"
    " PRIMARY KEY (number, region)) WITHOUT ROWID;"
    "CREATE TABLE notes (text TEXT);"
    "CREATE TABLE sqlitedata (a); CREATE TABLE SQLiteX1 (a); CREATE TABLE counters (id INTEGER PRIMARY KEY "
    "AUTOINCREMENT);"
    "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
    "INSERT INTO customers VALUES (1, 'Ada'), (2, 'Grace'), (3, 'Linus'), (4, 'Ken');"
    "INSERT INTO orders VALUES ('north', 2, 1, 50.0), ('south', 1, 2, 150.0), ('north', 1, 3, 250.0);"
    "INSERT INTO counters DEFAULT VALUES;";

// Each test gets its own folder and a fresh shop.db, so the writes of one test are not seen by the
// next.
class SqliteDriverOperations : public ::testing::Test {
 protected:
  // The file has to be written before connecting, as connecting to a missing file fails.
  void SetUp() override {
    write_fixture(folder_ / "shop.db", kShop);
    driver_ = connect_driver((folder_ / "shop.db").string());
    ASSERT_TRUE(driver_);
  }

  // Declared before driver_ so that it is destroyed after it: the driver is gone before the folder
  // object is.
  TestFolder folder_;
  std::unique_ptr<SqlDriver> driver_;
};

TEST_F(SqliteDriverOperations, ListsTablesAndViewsWithoutInternalNames) {
  Result<std::vector<TableInfo>> tables = driver_->list_tables();
  ASSERT_TRUE(tables);
  // AUTOINCREMENT makes SQLite create sqlite_sequence, which must not be listed. The fixture's
  // sqlitedata and SQLiteX1 are left out as well. The rest comes sorted by name, with the view
  // among the tables.
  EXPECT_EQ(*tables, (std::vector<TableInfo>{{std::nullopt, "big_orders", TableKind::view},
                                             {std::nullopt, "counters", TableKind::table},
                                             {std::nullopt, "customers", TableKind::table},
                                             {std::nullopt, "notes", TableKind::table},
                                             {std::nullopt, "orders", TableKind::table}}));
}

// The key is declared as (number, region), in another order than the columns, and the paging must
// follow the key. The rows sort as (1, north), (1, south), (2, north), so a limit of 2 returns the
// first two, while the estimate counts 3 rows.
TEST_F(SqliteDriverOperations, FetchesPagesOrderedByTheKey) {
  FetchOptions options = first_rows(2);
  Result<RowsPage> page = driver_->fetch_rows(table_named("orders"), options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->columns,
            (std::vector<ColumnBrief>{
                {"region", "TEXT"}, {"number", "INTEGER"}, {"customer_id", "INTEGER"}, {"total", "REAL"}}));
  EXPECT_EQ(page->rows, (std::vector<ResultRow>{{"north", 1, 3, 250.0}, {"south", 1, 2, 150.0}}));
  EXPECT_EQ(page->total_estimate, 3);
  EXPECT_NE(page->query.find("ORDER BY \"number\", \"region\""), std::string::npos) << page->query;
  EXPECT_NE(page->query.find("LIMIT 2 OFFSET 0"), std::string::npos) << page->query;

  // The count ignores the filters.
  options.filters.push_back(RowFilter{"region", FilterOp::contains, "sou"});
  page = driver_->fetch_rows(table_named("orders"), options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows, (std::vector<ResultRow>{{"south", 1, 2, 150.0}}));
  EXPECT_EQ(page->total_estimate, 3);

  // No key and no sort: no ORDER BY.
  page = driver_->fetch_rows(table_named("notes"), first_rows(10));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->query.find("ORDER BY"), std::string::npos) << page->query;
  // An empty table: the declared types of table_info.
  EXPECT_EQ(page->columns, (std::vector<ColumnBrief>{{"text", "TEXT"}}));
  EXPECT_TRUE(page->rows.empty());
  EXPECT_EQ(page->total_estimate, 0);
}

// A blank operand for a greater-than filter fails the whole fetch. Dropping the filter instead
// would show unfiltered rows as if they matched.
TEST_F(SqliteDriverOperations, AnInvalidFilterIsTheAnswer) {
  FetchOptions options = first_rows(2);
  options.filters.push_back(RowFilter{"total", FilterOp::gt, "   "});
  Result<RowsPage> page = driver_->fetch_rows(table_named("orders"), options);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::queryError);
}

// An update carries the old value of the cell in its WHERE clause. If someone else changed that
// cell, the statement matches no row, and this is how a conflict is noticed.
TEST_F(SqliteDriverOperations, AppliesChangesetsInOneTransaction) {
  const TableInfo customers = table_named("customers");
  Changeset changeset;
  changeset.updates.push_back(RowUpdate{{{"id", 1}}, {CellChange{"name", "Ada", "Ada L."}}});
  changeset.deletes.push_back(RowDelete{{{"id", 4}}});
  changeset.inserts.push_back(RowValues{{"id", 5}, {"name", "Barbara"}});
  // changeset_sql only builds the texts, with literals in place of parameters, in the order
  // updates, deletes, inserts. Had it run them, the apply below would no longer find name = 'Ada'
  // and would end in a conflict.
  EXPECT_EQ(driver_->changeset_sql(customers, changeset),
            (std::vector<std::string>{R"(UPDATE "customers" SET "name" = 'Ada L.' WHERE "id" = 1 AND "name" = 'Ada')",
                                      R"(DELETE FROM "customers" WHERE "id" = 4)",
                                      R"(INSERT INTO "customers" ("id", "name") VALUES (5, 'Barbara'))"}));
  Result<ChangeCounts> counts = driver_->apply_changeset(customers, changeset);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{1, 1, 1}));

  // The second update meets a row changed meanwhile: nothing stays.
  Changeset stale;
  // This update fits, as row 2 still reads 'Grace'. The next expects 'Ada' in row 1, where the
  // first changeset left 'Ada L.', so it matches nothing and the fitting one must be rolled back
  // with it.
  stale.updates.push_back(RowUpdate{{{"id", 2}}, {CellChange{"name", "Grace", "G."}}});
  stale.updates.push_back(RowUpdate{{{"id", 1}}, {CellChange{"name", "Ada", "A."}}});
  Result<ChangeCounts> conflict = driver_->apply_changeset(customers, stale);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(conflict.error().message, "row changed externally (id=1)");
  // The detail names the statement that matched no row, the message only the key of that row.
  EXPECT_EQ(conflict.error().detail, R"(UPDATE "customers" SET "name" = 'A.' WHERE "id" = 1 AND "name" = 'Ada')");
  std::unique_ptr<SqlSession> session = open_session(*driver_);
  // Grace is unchanged, which shows the rollback. Ken (id 4) was deleted and Barbara (id 5)
  // inserted by the first changeset, which stays committed.
  EXPECT_EQ(must_query(*session, "SELECT name FROM customers ORDER BY id").rows,
            (std::vector<ResultRow>{{"Ada L."}, {"Grace"}, {"Linus"}, {"Barbara"}}));
}

// RAISE(IGNORE) drops the row without an error. The count must come from the rows SQLite changed,
// not from the statements run, and an insert of zero rows is no conflict, unlike an update that
// matches none.
TEST_F(SqliteDriverOperations, AnInsertThatChangesNoRowCountsZero) {
  ASSERT_TRUE(driver_->execute("CREATE TRIGGER skip_notes BEFORE INSERT ON notes BEGIN SELECT RAISE(IGNORE); END"));
  Changeset changeset;
  changeset.inserts.push_back(RowValues{{"text", "dropped"}});
  // A row with no columns set is valid too and must still become an insert that SQLite accepts.
  changeset.inserts.push_back(RowValues{});
  Result<ChangeCounts> counts = driver_->apply_changeset(table_named("notes"), changeset);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (ChangeCounts{0, 0, 0}));
}

TEST_F(SqliteDriverOperations, ExecutesTextsAndReportsStatementErrors) {
  // One text may hold several statements; both must run, which the count of 2 below confirms.
  ASSERT_TRUE(driver_->execute("INSERT INTO notes VALUES ('a'); INSERT INTO notes VALUES ('b')"));
  Result<RowsPage> page = driver_->fetch_rows(table_named("notes"), first_rows(10));
  EXPECT_EQ(page->total_estimate, 2);

  Result<void> failed = driver_->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(failed);
  expect_db_error(failed.error(), "no such table: nowhere", "1");
  Result<void> constraint = driver_->execute("INSERT INTO customers VALUES (1, 'again')");
  ASSERT_FALSE(constraint);
  // Extended result codes are reported: 1555 is SQLITE_CONSTRAINT_PRIMARYKEY, that is 19 + 6 *
  // 256. The plain code 19 would not tell which constraint failed.
  expect_db_error(constraint.error(), "UNIQUE constraint failed: customers.id", "1555");
}

// SQLite stops reading at a NUL byte: a run must refuse the text, not stand still at the byte nor run what is
// before it and drop the rest.
TEST_F(SqliteDriverOperations, ATextHoldingANulByteIsRefusedAndNothingRuns) {
  using namespace std::string_literals;
  std::unique_ptr<SqlSession> session = open_session(*driver_);
  ASSERT_TRUE(session);
  // The NUL stands after a finished statement, between two statements, at the very start and
  // inside a statement. The s suffix matters: a string made from a plain literal would end at the
  // NUL, and the case would test nothing.
  for (const std::string& text : {"select 1;\0"s, "INSERT INTO notes VALUES ('x');\0DELETE FROM notes"s, "\0select 1"s,
                                  "select 1\0; select 2"s}) {
    // The failure message shows the text only up to its NUL, with a visible mark in place of the
    // byte.
    const std::string shown = std::string(text.data(), text.find('\0')) + "<NUL>";
    RunOutcome outcome = run_text(*session, text);
    ASSERT_FALSE(outcome.result) << shown;
    EXPECT_NE(outcome.result.error().message.find("NUL character"), std::string::npos) << shown;
    EXPECT_NE(error_message(driver_->execute(text)).find("NUL character"), std::string::npos) << shown;
  }
  // The second text has a complete INSERT before its NUL. A count of 0 shows that it ran neither
  // through the session nor through the driver.
  EXPECT_EQ(must_query(*session, "SELECT count(*) FROM notes").rows, (std::vector<ResultRow>{{0}}));
}

TEST_F(SqliteDriverOperations, ExplainsWithTheQueryPlanPrefix) {
  struct Case {
    std::string input;
    std::string plan;
  };
  // A leading EXPLAIN and QUERY PLAN are dropped, in either case and also when only one of them is
  // there, before the full prefix is added. They count only as whole words: "EXPLAIN(" ends the
  // word at the parenthesis, while "explainer" is left as it is.
  const std::vector<Case> cases = {
      {"explain query plan select 1", "EXPLAIN QUERY PLAN select 1"},
      {"SELECT 1", "EXPLAIN QUERY PLAN SELECT 1"},
      {"EXPLAIN(select 1)", "EXPLAIN QUERY PLAN (select 1)"},
      {"query plan select 1", "EXPLAIN QUERY PLAN select 1"},
      {"explainer", "EXPLAIN QUERY PLAN explainer"},
  };
  for (const Case& explain_case : cases) EXPECT_EQ(strip_explain_prefix(explain_case.input), explain_case.plan);

  Result<RowsPage> plan = driver_->explain("SELECT * FROM orders WHERE number = 1");
  ASSERT_TRUE(plan) << plan.error().message;
  const std::vector<std::string> names{"id", "parent", "notused", "detail"};
  ASSERT_EQ(plan->columns.size(), 4U);
  for (std::size_t index = 0; index < names.size(); ++index) EXPECT_EQ(plan->columns[index].name, names[index]);
  EXPECT_FALSE(plan->rows.empty());
  // A plan is not a table's contents, so no row count is estimated for it.
  EXPECT_EQ(plan->total_estimate, std::nullopt);

  std::unique_ptr<SqlSession> session = open_session(*driver_);
  // The input already has the prefix, and the query reported back must hold it exactly once.
  Result<RowsPage> session_plan = session->explain("explain query plan select 1");
  ASSERT_TRUE(session_plan) << session_plan.error().message;
  EXPECT_EQ(session_plan->query, "EXPLAIN QUERY PLAN select 1");
  EXPECT_EQ(session_plan->columns.size(), 4U);
}

TEST_F(SqliteDriverOperations, AnswersDefinitionsVersionAndDefaults) {
  Result<std::optional<std::string>> view = driver_->view_definition(table_named("big_orders"));
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100");
  // An ordinary table has no view definition; that is a successful answer without a value, not an
  // error.
  EXPECT_EQ(*driver_->view_definition(table_named("orders")), std::nullopt);

  Result<ServerVersion> version = driver_->server_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, (ServerVersion{"SQLite", sqlite3_libversion(), std::string("SQLite ") + sqlite3_libversion()}));

  EXPECT_EQ(driver_->engine(), SqlEngine::sqlite);
  EXPECT_TRUE(driver_->ping());
  // What SQLite has no counterpart for is answered in one of two ways: lists come back empty and
  // backend calls succeed without effect, while creating or dropping a database and the session's
  // server reports fail with a message. Callers can tell "none" from "not available".
  EXPECT_TRUE(driver_->list_functions()->empty());
  EXPECT_EQ(*driver_->function_definition("anything"), "");
  EXPECT_TRUE(driver_->cancel_backend("1"));
  EXPECT_TRUE(driver_->terminate_backend("1"));
  EXPECT_TRUE(driver_->list_sessions()->empty());
  EXPECT_TRUE(driver_->list_databases()->empty());
  EXPECT_TRUE(driver_->column_enums(table_named("orders"))->empty());
  EXPECT_EQ(error_message(driver_->create_database("x")), "this engine does not support creating databases");
  EXPECT_EQ(error_message(driver_->drop_database("x")), "this engine does not support dropping databases");
  EXPECT_EQ(driver_->read_only_error(), std::nullopt);

  std::unique_ptr<SqlSession> session = open_session(*driver_);
  EXPECT_EQ(session->backend_id(), std::nullopt);
  EXPECT_TRUE(session->ping());
  EXPECT_EQ(session->server_sessions().error().message, "Server sessions isn't available on this engine.");
  EXPECT_EQ(session->statement_statistics(5).error().message, "Statement statistics isn't available on this engine.");
  EXPECT_EQ(session->replication_status().error().message, "Replication status isn't available on this engine.");
  Result<WriteConnection> write = session->prepare_write();
  ASSERT_TRUE(write);
  ASSERT_TRUE(std::holds_alternative<SqliteConnection*>(write->connection));
  // sqlite3_db_filename gives null when no database of that name is attached, so a non-null answer
  // shows that the handle belongs to an open connection with its main database.
  EXPECT_NE(sqlite3_db_filename(std::get<SqliteConnection*>(write->connection)->handle(), "main"), nullptr);
}

// The session goes away inside its own transaction. If its connection returned to the pool like
// that, the lock would block the next write, or the write would join the abandoned transaction.
// Only the row 'committed' may be there afterwards.
TEST_F(SqliteDriverOperations, ASessionLeftInATransactionDoesNotKeepItsLocks) {
  {
    std::unique_ptr<SqlSession> session = open_session(*driver_);
    must_run(*session, "BEGIN; INSERT INTO notes VALUES ('never committed')");
  }
  EXPECT_TRUE(driver_->execute("INSERT INTO notes VALUES ('committed')"));
  Result<RowsPage> page = driver_->fetch_rows(table_named("notes"), first_rows(10));
  EXPECT_EQ(page->rows, (std::vector<ResultRow>{{"committed"}}));
}

// ---------------------------------------------------------- cancellation --

// A quick statement, then one that would count for hours: once the first
// one's rows are in, the second is running or about to start.
constexpr std::string_view kLongText =
    "SELECT 1 AS first; WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c";

// The two events of "SELECT 1 AS first", its columns and its row. No closing event follows, since
// a run stopped in its second statement never finishes.
const std::vector<ResultEvent> kFirstStatementOnly = {ResultEvent{ResultEvent::Columns{{{"first", "NULL"}}}},
                                                      ResultEvent{ResultEvent::Rows{{ResultRow{1}}}}};

// kLongText run on another thread into `channel`, answered once the first statement's events came: the run is
// then in its endless second statement.
std::future<Result<void>> start_long_text(SqlSession& session, ResultChannel& channel) {
  // The sender moves into the task, so a channel serves one run. The session is captured by
  // reference and must outlive the returned future.
  std::future<Result<void>> run = std::async(
      std::launch::async,
      [&session, sender = std::move(channel.sender)]() mutable { return session.run(kLongText, std::move(sender)); });
  // Each receive waits for the next event, so the helper returns only after the first statement's
  // row has arrived. Cancelling earlier might stop the run before it reached the endless
  // statement.
  EXPECT_EQ(channel.receiver.receive(), kFirstStatementOnly[0]);
  EXPECT_EQ(channel.receiver.receive(), kFirstStatementOnly[1]);
  return run;
}

// The count never ends by itself, so run.get() returns only if the cancelled receiver really
// interrupts SQLite. The run then reports success: a reader that leaves is not a query error.
TEST(SqliteCancel, AConsumerGoingAwayInterruptsTheStatement) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  std::unique_ptr<SqlSession> session = open_session(*driver);
  ASSERT_TRUE(session);
  ResultChannel channel = make_result_channel(8);
  std::future<Result<void>> run = start_long_text(*session, channel);
  channel.receiver.cancel();  // as a closing window does
  EXPECT_TRUE(run.get());
  EXPECT_EQ(channel.receiver.receive(), std::nullopt);

  // The session is usable afterwards.
  EXPECT_EQ(must_query(*session, "SELECT 1").rows, (std::vector<ResultRow>{{1}}));
}

// Here the consumer stays and the session itself is interrupted from another thread. The run must
// end without an error and without a done event, so that a partial result cannot pass for a
// complete one.
TEST(SqliteCancel, SessionInterruptEndsTheRunWithoutDone) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  std::unique_ptr<SqlSession> session = open_session(*driver);
  ASSERT_TRUE(session);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<ResultEvent> events;  // guarded by mutex
  std::future<Result<void>> run = std::async(std::launch::async, [&] {
    return session->run(kLongText, make_result_sink([&](ResultEvent&& event) {
                          std::lock_guard lock(mutex);
                          events.push_back(std::move(event));
                          arrived.notify_all();
                          return true;
                        }));
  });
  {
    std::unique_lock lock(mutex);
    // Two events mean that the first statement's columns and row are in. The predicate also covers
    // events that came before this wait began.
    arrived.wait(lock, [&] { return events.size() >= 2; });
  }
  // Called after the block above has released the mutex; the sink takes the same mutex, so holding
  // it up to run.get() could leave both threads waiting.
  session->interrupt();
  EXPECT_TRUE(run.get());
  std::lock_guard lock(mutex);
  // Exact equality also rules out a third event, be it a partial count or a done event.
  EXPECT_EQ(events, kFirstStatementOnly);
}

// ------------------------------------------------------ one holder at a time --

// Connections open without SQLite's own mutex, so the program's rule is what keeps a connection to one thread:
// while a run streams on a session's connection, that session refuses another thread's operation before it
// reaches SQLite, and the driver's own reads take another pooled connection.
TEST(SqliteOneHolder, AStreamingSessionRefusesOtherThreadsAndThePoolLendsAnotherConnection) {
  std::unique_ptr<SqlDriver> driver = connect_driver(":memory:");
  ASSERT_TRUE(driver);
  std::unique_ptr<SqlSession> session = open_session(*driver);
  ASSERT_TRUE(session);
  must_run(*session, "CREATE TABLE kept (a); INSERT INTO kept VALUES (1)");
  ResultChannel channel = make_result_channel(1);
  // Returns with the run inside its endless statement, so the session's connection stays in use
  // until the cancel below. The refusals that follow do not depend on timing.
  std::future<Result<void>> run = start_long_text(*session, channel);

  const std::string busy = session_busy_error().message;
  Result<void> ping = session->ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message, busy);
  // The refused run also sends no events, so a caller cannot mistake it for a query with an empty
  // result.
  RunOutcome second = run_text(*session, "SELECT a FROM kept");
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().message, busy);
  EXPECT_TRUE(second.events.empty());
  Result<RowsPage> plan = session->explain("SELECT a FROM kept");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, busy);
  // Goes through the driver and not the session, so the pool lends a free connection. It sees the
  // table "kept" because the pool shares one in-memory database.
  Result<std::vector<TableInfo>> tables = driver->list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->size(), 1U);

  channel.receiver.cancel();
  EXPECT_TRUE(run.get());
  // The refusal lasts only as long as the run; once that has ended, the same session works again.
  EXPECT_EQ(must_query(*session, "SELECT a FROM kept").rows, (std::vector<ResultRow>{{1}}));
}

}  // namespace
}  // namespace pelmar
