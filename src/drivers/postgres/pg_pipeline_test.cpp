// A statement parsed and described at the end of a pipeline: the prepare of
// the same text that follows takes the description without a round trip,
// and only while nothing else was sent on the connection since.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/postgres/pg_catalog_test_db.hpp"
#include "drivers/postgres/pg_client.hpp"

namespace pelmar::test {
namespace {

constexpr std::string_view kDescribed = "SELECT 1 AS answer";

PostgresConnection::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// Ends the connection's backend from another connection and waits until it
// is gone: anything that asks the server afterwards fails.
void end_backend(PostgresConnection& connection) {
  std::unique_ptr<PostgresConnection> admin = pgcat_connect(pgcat_database());
  const std::string pid = std::to_string(connection.backend_pid());
  run_sql(*admin, "SELECT pg_terminate_backend(" + pid + ")");
  for (int tries = 0; tries < 500; ++tries) {
    auto left = admin->query_text("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
    if (left && *left == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the backend did not end";
}

TEST(PgPipelineDescribing, ThePrepareAfterTakesTheDescriptionOnlyWhileNothingWasSentBetween) {
  struct Case {
    const char* name;
    void (*between)(PostgresConnection&);
    std::string prepared;
    bool answered_without_server;
  };
  const std::vector<Case> cases = {
      {"the same text next", [](PostgresConnection&) {}, std::string(kDescribed), true},
      {"another statement ran between", [](PostgresConnection& db) { run_sql(db, "SELECT 2 AS other"); },
       std::string(kDescribed), false},
      {"its description taken already", [](PostgresConnection& db) { ASSERT_TRUE(db.prepare(kDescribed, {})); },
       std::string(kDescribed), false},
      {"another text", [](PostgresConnection&) {}, "SELECT 1 AS other", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
    auto results = db->pipeline_describing({"SELECT 'one'", "SELECT 'two'"}, kDescribed, soon());
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 2u) << "the statements' results alone";
    EXPECT_EQ((*results)[1].value(0, 0), "two");
    each.between(*db);
    end_backend(*db);
    auto description = db->prepare(each.prepared, {});
    EXPECT_EQ(static_cast<bool>(description), each.answered_without_server);
    if (description) {
      ASSERT_EQ(description->column_count(), 1);
      EXPECT_EQ(description->column_name(0), "answer");
    }
  }
}

TEST(PgPipelineDescribing, ATextThatDoesNotParseFailsThePipelineAfterItsStatements) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  PipelineFailure failure;
  auto results = db->pipeline_describing({"SELECT 'one'"}, "SELECT answer FROM no_such_table", soon(), &failure);
  ASSERT_FALSE(results);
  EXPECT_NE(results.error().message.find("no_such_table"), std::string::npos) << results.error().message;
  EXPECT_EQ(failure.at, 1u);
  ASSERT_EQ(failure.before.size(), 1u);
  EXPECT_EQ(failure.before[0].value(0, 0), "one");
  // The link serves the next statement, which parses its text itself.
  auto next = db->prepare("SELECT 3 AS answer", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->column_name(0), "answer");
}

}  // namespace
}  // namespace pelmar::test
