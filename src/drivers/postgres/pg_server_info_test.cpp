// Server overview, activity, statistics and replication read from the test
// server.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_test_db.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "sql_text/quoting.hpp"
#include "support/eventually.hpp"

namespace pelmar::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Adds nothing to PgCatalogTest, which supplies db(), and just gives these tests a suite name of
// their own.
class PgServerInfoTest : public PgCatalogTest {};

TEST_F(PgServerInfoTest, DescribesTheServerItsDatabasesAndChangedSettings) {
  auto info = pg_server_info(db());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_THAT(info->version, StartsWith("PostgreSQL 15."));
  EXPECT_TRUE(info->started_at.has_value());
  // A missing uptime turns into -1 and fails the comparison, so this line checks presence and
  // range at once.
  EXPECT_GE(info->uptime_secs.value_or(-1), 0);
  // Comparing the whole list also proves that the replica note is absent, so the test server must
  // not be in recovery.
  EXPECT_EQ(info->notes, (std::vector<std::string>{"Current database: " + pgcat_database()}));
  EXPECT_THAT(info->databases, Contains(Field(&DatabaseSize::name, pgcat_database())));
  EXPECT_THAT(info->databases, Not(Contains(Field(&DatabaseSize::name, "template0"))));
  // An empty optional compares less than any value, so this descending check also demands that
  // databases without a size come last.
  EXPECT_TRUE(std::is_sorted(info->databases.begin(), info->databases.end(),
                             [](const DatabaseSize& a, const DatabaseSize& b) { return a.size_bytes > b.size_bytes; }));

  // Set for the test database only, so they differ from the built-in defaults.
  EXPECT_THAT(info->settings, Contains(ServerSetting{"work_mem", "8192 (kB)", "4096", "database"}));
  EXPECT_THAT(info->settings,
              Contains(ServerSetting{"idle_in_transaction_session_timeout", "600000 (ms)", "0", "database"}));
  EXPECT_THAT(info->settings, Contains(Field(&ServerSetting::name, "port")));
  const auto port = std::find_if(info->settings.begin(), info->settings.end(),
                                 [](const ServerSetting& setting) { return setting.name == "port"; });
  // The port has no unit, so its value must be the bare number with no parentheses added.
  EXPECT_EQ(port->value.find('('), std::string::npos);
  EXPECT_TRUE(std::is_sorted(info->settings.begin(), info->settings.end(),
                             [](const ServerSetting& a, const ServerSetting& b) { return a.name < b.name; }));
}

TEST_F(PgServerInfoTest, ListsDatabasesWithoutSizeLast) {
  // For this role the size of the test database is expected to be missing, which is what the query
  // gives when the role may not connect there. The session therefore runs in the postgres
  // database.
  std::unique_ptr<PostgresConnection> outsider = pgcat_connect("postgres", pgcat_role("outsider"));
  ASSERT_TRUE(outsider);
  auto info = pg_server_info(*outsider);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_FALSE(info->databases.empty());
  const auto first_unsized = std::find_if(info->databases.begin(), info->databases.end(),
                                          [](const DatabaseSize& database) { return !database.size_bytes; });
  // From the first missing size to the end no size may appear, which fails if NULLs sort first or
  // are mixed in. The check after it makes sure that this tail isn't empty.
  EXPECT_TRUE(std::all_of(first_unsized, info->databases.end(),
                          [](const DatabaseSize& database) { return !database.size_bytes; }));
  EXPECT_THAT(std::vector<DatabaseSize>(first_unsized, info->databases.end()),
              Contains(DatabaseSize{pgcat_database(), std::nullopt}));
  EXPECT_EQ(info->notes, (std::vector<std::string>{"Current database: postgres"}));
}

TEST_F(PgServerInfoTest, ShowsSessionsWithTheirWaitsAndBlockers) {
  std::unique_ptr<PostgresConnection> holder = pgcat_connect(pgcat_database());
  std::unique_ptr<PostgresConnection> waiter = pgcat_connect(pgcat_database());
  ASSERT_TRUE(holder && waiter);
  // ACCESS EXCLUSIVE is the one table lock that conflicts even with a plain SELECT. The
  // transaction is left open so that the lock stays held.
  run_sql(*holder, "SET application_name = 'pgcat holder'; BEGIN; LOCK TABLE crm.regions IN ACCESS EXCLUSIVE MODE");
  // The statement is only sent here. Waiting for its result would hang the test, since it can't
  // finish before the holder commits.
  ASSERT_TRUE(waiter->send_simple("SELECT count(*) FROM crm.regions"));

  std::vector<SessionActivity> sessions;
  // Looks the session up afresh on each call, because every poll replaces the vector and
  // invalidates older iterators.
  const auto waiting = [&] {
    return std::find_if(sessions.begin(), sessions.end(), [&](const SessionActivity& session) {
      return session.id == std::to_string(waiter->backend_pid());
    });
  };
  // Until the waiter is seen blocked: a loaded machine only takes longer.
  // The server copies the sessions' states once for the statement and
  // reads the locks live, so a read can find it blocked and still idle.
  std::string read_error;
  test::eventually([&] {
    auto listed = pg_server_sessions(db());
    if (!listed) {
      read_error = listed.error().message;
      // Returning true ends the polling at once, so a failing query isn't repeated until the time
      // runs out. The saved message is checked after the loop.
      return true;
    }
    sessions = std::move(*listed);
    return waiting() != sessions.end() && !waiting()->blocked_by.empty() && waiting()->state == "active" &&
           waiting()->wait.has_value();
  });
  ASSERT_EQ(read_error, "");
  // The commit releases the lock and lets the waiter's SELECT finish. Draining before it would
  // block forever. The checks below work on the sessions already copied.
  run_sql(*holder, "COMMIT");
  waiter->drain();

  EXPECT_THAT(sessions, Not(Contains(Field(&SessionActivity::id, std::to_string(db().backend_pid())))));
  ASSERT_NE(waiting(), sessions.end());
  EXPECT_EQ(waiting()->blocked_by, (std::vector<std::string>{std::to_string(holder->backend_pid())}));
  // The text is the wait event type and the event joined by ": ", as the query builds it;
  // "relation" means a lock on a whole table.
  EXPECT_EQ(waiting()->wait, "Lock: relation");
  EXPECT_EQ(waiting()->query, "SELECT count(*) FROM crm.regions");
  EXPECT_EQ(waiting()->state, "active");

  const auto holding = std::find_if(sessions.begin(), sessions.end(), [&](const SessionActivity& session) {
    return session.id == std::to_string(holder->backend_pid());
  });
  ASSERT_NE(holding, sessions.end());
  EXPECT_EQ(holding->state, "idle in transaction");
  EXPECT_EQ(holding->application, "pgcat holder");
  EXPECT_EQ(holding->user, "postgres");
  EXPECT_EQ(holding->database, pgcat_database());
  // The address is an inet value cast to text, which adds the netmask, so a single IPv4 host ends
  // in /32.
  EXPECT_EQ(holding->host, "127.0.0.1/32");
  EXPECT_EQ(holding->client, "127.0.0.1/32");  // no host name: the address stands in
  EXPECT_TRUE(holding->xact_age_secs.has_value());
  EXPECT_THAT(holding->blocked_by, IsEmpty());
  // The longer-open transaction comes first.
  EXPECT_LT(holding, waiting());
}

TEST_F(PgServerInfoTest, ReportsMissingOrUnreadableStatementStatistics) {
  // This holds only while the test database is without the extension, so the part below creates it
  // inside a transaction that is rolled back.
  auto missing = pg_statement_statistics(db(), 10);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, (TopQueriesReply{"pg_stat_statements",
                                       false,
                                       "pg_stat_statements isn't installed in this database: add it to "
                                       "shared_preload_libraries, restart, then CREATE EXTENSION pg_stat_statements.",
                                       {}}));

  // A role the view is revoked from cannot read it.
  run_sql(db(),
          "BEGIN; CREATE EXTENSION pg_stat_statements; REVOKE ALL ON pg_stat_statements FROM PUBLIC; SET LOCAL "
          "ROLE " +
              quote_ident_double(pgcat_role("blind")));
  // The probe still finds the view, because looking up a name needs no right to read it. The
  // SELECT then fails and must come back as a note in a successful reply. The limit of 0 is raised
  // to 1, so it isn't what fails.
  auto unreadable = pg_statement_statistics(db(), 0);
  // Undoes the extension, the revoke and the role change together. It runs before the checks,
  // since a failed ASSERT leaves the test at once and db() would stay in the aborted transaction.
  run_sql(db(), "ROLLBACK");
  ASSERT_TRUE(unreadable) << unreadable.error().message;
  EXPECT_FALSE(unreadable->available);
  EXPECT_THAT(unreadable->queries, IsEmpty());
  EXPECT_THAT(unreadable->note.value_or(""),
              StartsWith("pg_stat_statements is installed but can't be read (permission denied"));
  EXPECT_THAT(unreadable->note.value_or(""),
              EndsWith("). It must be in shared_preload_libraries (then restart the server)."));
}

TEST_F(PgServerInfoTest, ReadsTableStatistics) {
  auto all = pg_table_stats(db(), std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> names;
  for (const TableStats& stats : *all) {
    names.push_back(stats.schema.value_or("") + "." + stats.name);
    // The full listing carries no index details; those are read for a named table only.
    EXPECT_THAT(stats.indexes, IsEmpty());
  }
  EXPECT_THAT(names, Contains("sales.orders"));
  EXPECT_THAT(names, Contains("public.measurements"));       // partitioned
  EXPECT_THAT(names, Contains("public.measurements_2024"));  // its partitions are tables too
  EXPECT_THAT(names, Contains("sales.order_counts"));        // materialized view
  // These three live in schemas whose tables are listed, so it is the filter on relation kinds
  // that keeps them out.
  EXPECT_THAT(names, Not(Contains("sales.order_totals")));
  EXPECT_THAT(names, Not(Contains("public.remote_items")));
  EXPECT_THAT(names, Not(Contains("sales.invoice_seq")));
  // Partitioned parents hold no data themselves and count as 0 bytes, so they belong at the end,
  // where ties are allowed.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const TableStats& a, const TableStats& b) { return a.total_bytes > b.total_bytes; }));

  auto orders = pg_table_stats(db(), "sales.orders");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->size(), 1u);
  const TableStats& stats = orders->front();
  EXPECT_EQ(stats.schema, "sales");
  EXPECT_EQ(stats.rows, 0);
  EXPECT_GT(stats.total_bytes.value_or(0), 0);
  std::vector<std::string> index_names;
  for (const IndexUsage& index : stats.indexes) index_names.push_back(index.name);
  // The exact order matters, as the index query sorts by name and the checks below pick entries by
  // position.
  EXPECT_EQ(index_names,
            (std::vector<std::string>{"orders_big", "orders_code_key", "orders_code_pattern", "orders_customer_desc",
                                      "orders_lower_code", "orders_pkey", "orders_status_code", "orders_tags"}));
  // Position 5, counted from zero, is orders_pkey in the list above; position 0 further down is
  // orders_big. A new index on this table that sorts earlier would shift both.
  const IndexUsage& primary = stats.indexes[5];
  EXPECT_TRUE(primary.primary);
  EXPECT_TRUE(primary.unique);
  EXPECT_EQ(primary.definition, "CREATE UNIQUE INDEX orders_pkey ON sales.orders USING btree (id)");
  EXPECT_TRUE(primary.scans.has_value());
  EXPECT_FALSE(stats.indexes[0].unique);

  // to_regclass gives NULL for this name, so the call succeeds with an empty list and never
  // reaches the index query.
  auto unknown = pg_table_stats(db(), "sales.no_such_table");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_THAT(*unknown, IsEmpty());
}

TEST_F(PgServerInfoTest, DescribesReplication) {
  auto before = pg_replication_status(db());
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->role, "primary");
  // The test server may have replicas or slots of its own, so the note is checked only when there
  // are no links.
  if (before->links.empty()) {
    EXPECT_EQ(before->notes,
              (std::vector<std::string>{"No replicas are connected and there are no replication slots."}));
  }

  // Slot names are shared by the whole server, not by one database, so the process id keeps test
  // runs at the same time from colliding.
  const std::string slot = fmt::format("pelmar_pgcat_slot_{}", ::getpid());
  run_sql(db(), "SELECT pg_create_physical_replication_slot(" + standard_string_literal(slot) + ")");
  auto with_slot = pg_replication_status(db());
  // The slot is dropped before the result is checked, because a failed ASSERT would leave the test
  // early and the slot would outlive it, even across a server restart.
  run_sql(db(), "SELECT pg_drop_replication_slot(" + standard_string_literal(slot) + ")");
  ASSERT_TRUE(with_slot) << with_slot.error().message;
  // Created without reserving WAL at once, the slot has no restart_lsn, so its lag is unset.
  // Nobody streams from it, hence "inactive", and a physical slot has neither plugin nor database
  // to add to the detail.
  EXPECT_THAT(with_slot->links, Contains(ReplicaLink{slot, "slot", "inactive", std::nullopt, "physical"}));
  EXPECT_THAT(with_slot->notes, IsEmpty());
}

}  // namespace
}  // namespace pelmar::test
