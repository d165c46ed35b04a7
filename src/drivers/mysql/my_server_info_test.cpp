// Server overview, sessions with lock waits, statement digests and table
// statistics read from the test MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"

namespace pelmar {
namespace {

// Gives each test its own tables and one open session. The session is declared after the driver,
// so it is destroyed before the driver that opened it.
class MysqlServerInfoTest : public my_test::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked before any statement runs.
    if (IsSkipped() || HasFatalFailure()) return;
    // One primary, one unique and one plain key let the statistics test see every combination of
    // the two index flags it reads.
    exec(
        "CREATE TABLE orders (id INT PRIMARY KEY, code VARCHAR(10), qty INT, UNIQUE KEY by_code (code), "
        "KEY by_qty (qty))");
    exec("INSERT INTO orders VALUES (1, 'a', 1), (2, 'b', 2)");
    exec("CREATE TABLE small (id INT)");
    exec("CREATE VIEW v AS SELECT id FROM small");
    auto driver = connect_mysql(my_test::server_params(database_));
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  std::unique_ptr<SqlDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

TEST_F(MysqlServerInfoTest, OverviewNamesVersionDatabaseAndSizes) {
  auto info = session_->server_info();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_NE(info->version.find(" ("), std::string::npos) << info->version;
  // The version text has the form "version (comment)", so the closing parenthesis must come last.
  EXPECT_TRUE(info->version.ends_with(")"));
  ASSERT_FALSE(info->notes.empty());
  EXPECT_EQ(info->notes.front(), "Current database: " + database_);
  ASSERT_TRUE(info->uptime_secs);
  EXPECT_TRUE(info->started_at);
  EXPECT_TRUE(std::ranges::any_of(info->databases, [&](const DatabaseSize& d) { return d.name == database_; }));
  EXPECT_FALSE(info->settings.empty());
}

TEST_F(MysqlServerInfoTest, SessionsShowOthersAndTheirLockWaits) {
  // Both sides of the conflict use raw connections, which leaves the session under test free to
  // watch them.
  auto holder = my_test::raw_connection(database_);
  auto waiter = my_test::raw_connection(database_);
  ASSERT_TRUE(holder && waiter);
  // Other tests' waiters share the server: this test looks at its own.
  auto waiter_id = waiter->query_text("SELECT CONNECTION_ID()");
  ASSERT_TRUE(waiter_id && *waiter_id);
  ASSERT_TRUE(holder->exec("START TRANSACTION"));
  ASSERT_TRUE(holder->exec("UPDATE orders SET qty = 5 WHERE id = 1"));
  // This update blocks on the row that the holder has locked, so it needs its own thread while the
  // test keeps polling.
  std::thread blocked([&waiter] { (void)waiter->exec("UPDATE orders SET qty = 6 WHERE id = 1"); });

  std::optional<SessionActivity> waiting;
  // Gives up after 50 tries with 250 ms between them, about 12.5 seconds plus the time of the
  // queries.
  for (int attempt = 0; attempt < 50 && !waiting; ++attempt) {
    auto sessions = session_->server_sessions();
    ASSERT_TRUE(sessions) << sessions.error().message;
    // The observing session must not list itself.
    EXPECT_TRUE(std::ranges::none_of(
        *sessions, [&](const SessionActivity& s) { return s.id == session_->backend_id().value_or(""); }));
    for (const auto& session : *sessions) {
      // Being listed isn't enough: the waiter may show up before its lock wait does, so the loop
      // goes on until a blocker is named.
      if (session.id == **waiter_id && !session.blocked_by.empty()) waiting = session;
    }
    // InnoDB refreshes the lock tables it shows only after 100 ms without a read of them.
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  (void)holder->exec("ROLLBACK");
  // The join has to come after the rollback, which releases the row; before it, the thread could
  // still be stuck in its update. It also has to precede the assertions, since one that fails
  // returns from the test.
  blocked.join();
  ASSERT_TRUE(waiting);
  // There is one holder, so it must be named once, however many lock rows the server reports for
  // the pair.
  EXPECT_EQ(waiting->blocked_by.size(), 1u);
  ASSERT_TRUE(waiting->wait);
  EXPECT_TRUE(waiting->wait->starts_with("lock wait")) << *waiting->wait;
  EXPECT_TRUE(waiting->client);
}

TEST_F(MysqlServerInfoTest, StatementStatisticsReportAvailabilityEitherWay) {
  // A limit of 0 is raised to 1, which is why at most one query is expected below.
  auto report = session_->statement_statistics(0);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->source, "performance_schema.events_statements_summary_by_digest");
  // Which branch runs depends on the server's configuration; a report with data must not carry a
  // note.
  if (report->available) {
    EXPECT_LE(report->queries.size(), 1u);
    EXPECT_EQ(report->note, std::nullopt);
  } else {
    // The shared test server runs with performance_schema off: its empty tables are not "no statements".
    EXPECT_EQ(report->note,
              "performance_schema is OFF on this server, so no statement statistics are collected: set "
              "performance_schema = ON in the server's configuration and restart it.");
  }
}

TEST_F(MysqlServerInfoTest, TableStatsListBaseTablesAndDetailOne) {
  auto all = session_->table_stats(std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  // The two tables from SetUp() count, the view doesn't.
  ASSERT_EQ(all->size(), 2u);
  for (const auto& stats : *all) {
    EXPECT_NE(stats.name, "v");
    // Index details are read only when a table is named.
    EXPECT_TRUE(stats.indexes.empty());
    EXPECT_EQ(stats.schema, database_);
  }

  auto orders = session_->table_stats("orders");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->size(), 1u);
  const auto& indexes = orders->front().indexes;
  // Expects the primary key and both secondary keys, each checked by its position.
  ASSERT_EQ(indexes.size(), 3u);
  // Ordered by name in the catalog's case-insensitive collation.
  EXPECT_EQ(indexes[0].name, "by_code");
  EXPECT_TRUE(indexes[0].unique);
  EXPECT_FALSE(indexes[0].primary);
  EXPECT_EQ(indexes[0].definition, "(code)");
  EXPECT_EQ(indexes[1].name, "by_qty");
  EXPECT_FALSE(indexes[1].unique);
  EXPECT_EQ(indexes[2].name, "PRIMARY");
  EXPECT_TRUE(indexes[2].primary);
  EXPECT_TRUE(indexes[2].unique);
  EXPECT_EQ(indexes[2].definition, "(id)");

  // A name that matches nothing succeeds with an empty list.
  auto unknown = session_->table_stats("no_such_table");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_TRUE(unknown->empty());
}

}  // namespace
}  // namespace pelmar
