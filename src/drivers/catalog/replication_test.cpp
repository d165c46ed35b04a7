/*
 * Checks both replication readers against a scripted engine, where an answer is stored under the
 * exact text of a statement. Each test scripts rows or refusals, runs a reader on a new session
 * and compares the role, the links and the notes. Link fields that an expected value leaves out
 * must be absent, so the shorter initialisers are checks as well.
 */
#include "drivers/catalog/replication.hpp"

#include <gtest/gtest.h>

#include "drivers/mod/fake_engine.hpp"
#include "records/server_info.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// An answer with only an error, as when the server rejects the statement.
FakeAnswer refused(std::string message) { return FakeAnswer{.error = AppError::query(std::move(message))}; }

// Sends the column names before the rows. The MySQL reader needs those names to find its cells,
// while the SQL Server reader goes by position. The type "text" is the same for every column.
FakeAnswer table(std::vector<std::string> names, std::vector<ResultRow> rows) {
  std::vector<ColumnBrief> columns;
  for (std::string& name : names) columns.push_back(ColumnBrief{std::move(name), "text"});
  return FakeAnswer{
      {ResultEvent{ResultEvent::Columns{std::move(columns)}}, ResultEvent{ResultEvent::Rows{std::move(rows)}}}};
}

// Holds the engine for the whole test, so answers can be scripted between reads while each call to
// session() opens another session on it.
struct Replication : ::testing::Test {
  std::unique_ptr<SqlSession> session() { return std::move(*engine->open(engine)); }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST_F(Replication, MysqlReadsSourcesThroughEitherStatementAndNamesRegisteredReplicas) {
  // The newer statement is refused, so the rows must come from the older one with its older column
  // names.
  engine->answer("SHOW REPLICA STATUS", refused("You have an error in your SQL syntax"));
  // The first row has a null lag and both errors set, so the lag must read as unknown and only
  // "Duplicate entry" may appear. The second has a blank Last_Error, so the IO error takes its
  // place, and its connection name becomes the channel.
  engine->answer("SHOW SLAVE STATUS", table({"Master_Host", "Master_Port", "Slave_IO_Running", "Slave_SQL_Running",
                                             "Seconds_Behind_Master", "Connection_name", "Last_Error", "Last_IO_Error"},
                                            {{"db1", 3306, "Yes", "No", nullptr, "", "Duplicate entry", "ignored"},
                                             {"db2", 3307, "Yes", "Yes", 4, "c1", "", "io broke"}}));
  engine->answer("SHOW REPLICAS", refused("unknown"));
  // The second replica has a blank host but a port, which must give the placeholder followed by
  // ":3310".
  engine->answer("SHOW SLAVE HOSTS", table({"Server_id", "Host", "Port"}, {{7, "r1", 3306}, {8, "", 3310}}));
  const ReplicationStatus status = mysql_replication_status(*session());
  EXPECT_EQ(status.role, "replica and source");
  EXPECT_EQ(
      status.links,
      (std::vector<ReplicaLink>{
          {"db1:3306", "source", "IO Yes · SQL No", "not replicating (lag unknown)", "last error: Duplicate entry"},
          {"db2:3307", "source", "IO Yes · SQL Yes", "4 s behind", "channel c1 · last error: io broke"},
          {"r1:3306", "replica", "connected", std::nullopt, "server id 7"},
          {"(host not reported):3310", "replica", "connected", std::nullopt, "server id 8"},
      }));
  EXPECT_TRUE(status.notes.empty());
}

// All four statements fail, each with its own message, so the note shows which error was kept:
// that of the older status statement. The refused replica listings must add nothing, and the
// "doesn't replicate" note must not appear beside the refusal.
TEST_F(Replication, MysqlWithoutThePrivilegeNotesItOnce) {
  for (const char* statement : {"SHOW REPLICA STATUS", "SHOW SLAVE STATUS", "SHOW REPLICAS", "SHOW SLAVE HOSTS"}) {
    engine->answer(statement, refused(std::string("denied: ") + statement));
  }
  const ReplicationStatus status = mysql_replication_status(*session());
  EXPECT_EQ(status.role, "standalone");
  EXPECT_TRUE(status.links.empty());
  EXPECT_EQ(status.notes, std::vector<std::string>{"The replica status can't be read here (denied: SHOW SLAVE STATUS); "
                                                   "it needs the REPLICATION CLIENT privilege."});
}

TEST_F(Replication, SqlServerGroupsAndDatabases) {
  // The statements are spelled out again because the reader's constants are private to its source
  // file. A change to a statement there must be repeated here, or the scripted answer no longer
  // matches.
  const std::string groups =
      "SELECT ag.name, ar.replica_server_name, COALESCE(ars.role_desc, N''), COALESCE(ars.synchronization_health_desc, "
      "N''), COALESCE(ars.connected_state_desc, N''), ar.availability_mode_desc, ar.failover_mode_desc FROM "
      "sys.availability_groups ag JOIN sys.availability_replicas ar ON ar.group_id = ag.group_id LEFT JOIN "
      "sys.dm_hadr_availability_replica_states ars ON ars.replica_id = ar.replica_id ORDER BY ag.name, "
      "ar.replica_server_name";
  const std::string databases =
      "SELECT DB_NAME(drs.database_id), ar.replica_server_name, drs.synchronization_state_desc, "
      "drs.log_send_queue_size, drs.redo_queue_size FROM sys.dm_hadr_database_replica_states drs JOIN "
      "sys.availability_replicas ar ON ar.replica_id = drs.replica_id ORDER BY 1, 2";

  // Outside any group.
  const ReplicationStatus alone = mssql_replication_status(*session());
  // Nothing is scripted yet, and an unscripted statement succeeds without rows, which stands for a
  // server outside any group.
  EXPECT_EQ(alone.role, "standalone (no availability group)");
  EXPECT_EQ(alone.notes, std::vector<std::string>{"This server is in no availability group."});

  // The column names are arbitrary since cells are read by position. SQL1 has a blank role and
  // connection, so its state is just "healthy"; SQL2 has nothing but blanks and a null, so its
  // state and detail must be absent.
  engine->answer(groups, table({"a", "b", "c", "d", "e", "f", "g"},
                               {{"ag1", "SQL1", "", "HEALTHY", "", "SYNCHRONOUS_COMMIT", "AUTOMATIC"},
                                {"ag1", "SQL2", "", "", "", nullptr, ""}}));
  // A send queue of 0 must still be shown, while the nulls of the second row leave both state and
  // lag absent.
  engine->answer(databases, table({"a", "b", "c", "d", "e"}, {{"shop", "SQL1", "SYNCHRONIZED", 0, 12},
                                                              {"shop", "SQL2", nullptr, nullptr, nullptr}}));
  const ReplicationStatus member = mssql_replication_status(*session());
  EXPECT_EQ(member.role, "availability group member");
  EXPECT_EQ(member.links,
            (std::vector<ReplicaLink>{
                {"ag1 / SQL1", "availability replica", "healthy", std::nullopt, "synchronous_commit · automatic"},
                {"ag1 / SQL2", "availability replica"},
                {"shop on SQL1", "availability database", "synchronized", "send queue 0 KB · redo queue 12 KB"},
                {"shop on SQL2", "availability database"},
            }));
  EXPECT_TRUE(member.notes.empty());

  // The row stops after the role, so the cells beyond it read as null. The upper-case PRIMARY also
  // shows that the state is lower-cased before the role is derived.
  engine->answer(groups, table({"a", "b", "c"}, {{"ag1", "SQL1", "PRIMARY"}}));
  EXPECT_EQ(mssql_replication_status(*session()).role, "availability group primary");

  // With both reads refused there are no links, so the role falls back to standalone. Exactly one
  // note is expected, the one for the groups.
  engine->answer(groups, refused("VIEW SERVER STATE permission was denied"));
  engine->answer(databases, refused("denied too"));
  const ReplicationStatus denied = mssql_replication_status(*session());
  EXPECT_EQ(denied.role, "standalone (no availability group)");
  EXPECT_EQ(denied.notes, std::vector<std::string>{
                              "Availability groups can't be read here (VIEW SERVER STATE permission was denied)."});
}

}  // namespace
}  // namespace pelmar
