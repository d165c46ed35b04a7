// The server-operations commands on SQL Server, against the scripted TDS test
// server: each read runs in its own session, inside a transaction that is
// rolled back, and reaches the page as the engine's catalog read gave it.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/mssql/mssql_connect.hpp"
#include "ops/ops_test_support.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::ops_test {
namespace {

using Json = nlohmann::json;
using commands_test::profile;

class OpsOnSqlServer : public OpsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto driver = connect_mssql(test::tds_params());
    ASSERT_TRUE(driver) << driver.error().message;
    save_profiles({profile("ms", "Test SQL Server", Engine::mssql)});
    connect_driver("ms", std::move(*driver));
  }
};

TEST_F(OpsOnSqlServer, TheOverviewWithItsAvailabilityGroup) {
  const Json overview = answer_of(call_ops("ops_server", {{"id", "ms"}}));
  EXPECT_EQ(overview["info"]["version"], "SQL Server 16.0.1000.6 RTM (Developer Edition (64-bit))");
  EXPECT_EQ(overview["info"]["databases"].size(), 2U);
  EXPECT_EQ(overview["replication"]["role"], "availability group primary");
  EXPECT_EQ(overview["replication"]["links"].size(), 3U);
  EXPECT_TRUE(overview["replicationNote"].is_null());
}

TEST_F(OpsOnSqlServer, SessionsWithTheirBlockers) {
  const Json sessions = answer_of(call_ops("ops_sessions", {{"id", "ms"}}));
  ASSERT_EQ(sessions.size(), 2U);
  EXPECT_EQ(sessions[0]["id"], "58");
  EXPECT_EQ(sessions[0]["blockedBy"], Json::array({"61"}));
  EXPECT_EQ(sessions[0]["wait"], "LCK_M_S (1500 ms)");
  EXPECT_EQ(sessions[1]["blockedBy"], Json::array());
}

TEST_F(OpsOnSqlServer, StatementAndTableStatistics) {
  const Json top = answer_of(call_ops("ops_top_queries", {{"id", "ms"}, {"limit", 1000}}));
  EXPECT_EQ(top["source"], "sys.dm_exec_query_stats (plan cache)");
  EXPECT_EQ(top["available"], true);
  ASSERT_EQ(top["queries"].size(), 2U);
  EXPECT_EQ(top["queries"][0]["query"], "SELECT * FROM orders");

  const Json orders = {{"schema", "dbo"}, {"name", "orders"}, {"kind", "table"}};
  const Json stats = answer_of(call_ops("ops_table_stats", {{"id", "ms"}, {"table", orders}}));
  EXPECT_EQ(stats["rows"], 1200);
  std::vector<std::string> indexes;
  for (const Json& index : stats["indexes"]) indexes.push_back(index["name"]);
  EXPECT_EQ(indexes, (std::vector<std::string>{"IX_open", "PK_orders"}));
}

// The rollback that follows runs detached (the read-only runner's own tests
// cover it); what the server saw before the read is certain.
TEST_F(OpsOnSqlServer, ReadsRunInATransactionOfTheirOwnSession) {
  answer_of(call_ops("ops_sessions", {{"id", "ms"}}));
  std::vector<Json> batches;
  for (Json& entry : test::tds_logged_requests()) {
    if (entry.value("kind", "") == "batch") batches.push_back(std::move(entry));
  }
  const auto read = std::find_if(batches.rbegin(), batches.rend(), [](const Json& entry) {
    return entry["sql"].get<std::string>().starts_with("SELECT CAST(s.session_id AS nvarchar(10))");
  });
  ASSERT_NE(read, batches.rend());
  const auto before = std::find_if(std::next(read), batches.rend(),
                                   [&read](const Json& entry) { return entry["connection"] == (*read)["connection"]; });
  ASSERT_NE(before, batches.rend());
  EXPECT_EQ((*before)["sql"], "BEGIN TRANSACTION");
}

}  // namespace
}  // namespace pelmar::ops_test
