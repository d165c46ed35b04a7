// Server operations on SQL Server, against the scripted TDS test server: the
// availability-group status of a replica and a measured plan.
#include <gtest/gtest.h>

#include "drivers/mssql/mssql_connect.hpp"
#include "mssql_test_support.hpp"
#include "ops/measure_plan.hpp"
#include "records/connection_config.hpp"
#include "records/server_info.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

class MssqlOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(test::tds_params());
    ASSERT_TRUE(connected) << connected.error().message;
    driver_ = std::move(*connected);
    auto opened = driver_->open_session();
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }
  std::unique_ptr<SqlDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

TEST_F(MssqlOpsTest, ReadsTheAvailabilityGroupOfAReplica) {
  auto status = session_->replication_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->role, "availability group primary");
  EXPECT_EQ(status->links,
            (std::vector<ReplicaLink>{
                {"ag_sales / SQL1", "availability replica", "primary · healthy · connected", std::nullopt,
                 "synchronous_commit · automatic"},
                {"ag_sales / SQL2", "availability replica", "secondary · healthy · connected", std::nullopt,
                 "asynchronous_commit · manual"},
                {"shop on SQL2", "availability database", "synchronizing", "send queue 0 KB · redo queue 12 KB"},
            }));
  EXPECT_TRUE(status->notes.empty());
}

TEST_F(MssqlOpsTest, MeasuresWithStatisticsOnAndRollsBack) {
  const MeasureOutcome outcome = measure_plan(*session_, {"SELECT name FROM ops_items", 120s, Engine::mssql});
  ASSERT_TRUE(outcome.plan) << outcome.plan.error().message;
  EXPECT_TRUE(outcome.clean);
  EXPECT_EQ(outcome.plan->format, PlanFormat::mssqlXml);
  EXPECT_EQ(outcome.plan->plan, R"(<ShowPlanXML Version="1.564"/>)");
  EXPECT_EQ(outcome.plan->result_rows, 3u);
  EXPECT_EQ(outcome.plan->messages, std::vector<std::string>{"Table 'ops_items'. Scan count 1, logical reads 1."});
  for (const char* sent : {"BEGIN TRANSACTION", "SET STATISTICS XML ON", "SET STATISTICS XML OFF", "ROLLBACK"}) {
    EXPECT_FALSE(test::logged_requests(sent).empty()) << sent;
  }
}

}  // namespace
}  // namespace pelmar
