// The server-operations commands against the MariaDB test server, in a fresh
// database per test: the overview of a server that replicates with nothing,
// blockers, and measured plans that keep nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include "drivers/mysql/my_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "ops/ops_test_support.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::ops_test::ops_mysql_test {
namespace {

using Json = nlohmann::json;
using commands_test::profile;

std::unique_ptr<SqlDriver> must_connect(std::string database) {
  auto driver = connect_mysql(test::service_connect_params(Engine::mysql, std::move(database)));
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::move(*driver) : nullptr;
}

class OpsOnMariaDb : public OpsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    database_ = "pelmar_ops_" + std::to_string(std::random_device()() % 1000000000);
    admin_ = must_connect("");
    ASSERT_TRUE(admin_);
    execute("CREATE DATABASE " + database_);
    auto driver = must_connect(database_);
    ASSERT_TRUE(driver);
    driver_ = driver.get();
    for (std::string_view sql : {
             "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), qty INT) ENGINE=InnoDB",
             "INSERT INTO items VALUES (1, 'bolt', 10), (2, 'nut', 20), (3, 'washer', NULL)",
             "CREATE TABLE calls (n INT)",
             "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO calls VALUES (1); RETURN 1; END",
         }) {
      auto done = driver->execute(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
    auto maria = profile("my", "Test MariaDB", Engine::mysql);
    maria.database = database_;
    save_profiles({maria});
    connect_driver("my", std::move(driver));
  }
  void TearDown() override {
    if (!admin_) return;
    // A session a failed test left holding a lock makes the DROP fail, not wait for ever.
    (void)admin_->execute("SET STATEMENT lock_wait_timeout = 20 FOR DROP DATABASE IF EXISTS " + database_);
  }
  void execute(const std::string& sql) {
    auto done = admin_->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  std::string value_of(std::string_view sql) {
    auto session = driver_->open_session();
    if (!session) return session.error().message;
    auto value = read_one_value(**session, sql);
    if (!value) return value.error().message;
    return value->value_or("null");
  }
  Reply analyze(std::string_view sql) {
    return call_ops(
        "explain_analyze",
        {{"id", "my"}, {"sql", sql}, {"buffers", true}, {"confirmProduction", false}, {"tabInTransaction", false}});
  }

  std::string database_;
  std::unique_ptr<SqlDriver> admin_;
  SqlDriver* driver_ = nullptr;  // owned by the registry
};

TEST_F(OpsOnMariaDb, TheOverviewOfAServerWithoutReplication) {
  const Json overview = answer_of(call_ops("ops_server", {{"id", "my"}}));
  EXPECT_THAT(overview["info"]["version"].get<std::string>(), ::testing::HasSubstr("MariaDB"));
  EXPECT_TRUE(overview["replicationNote"].is_null());
  EXPECT_EQ(overview["replication"],
            Json::parse(R"({"role":"standalone","links":[],"notes":["This server doesn't replicate from a source )"
                        R"(and no replicas are registered."]})"));
}

TEST_F(OpsOnMariaDb, MeasuredPlansRunOnceAndKeepNothing) {
  const Json plan = answer_of(analyze("SELECT count(*) FROM items"));
  EXPECT_EQ(plan["format"], "mariadbJson");
  EXPECT_EQ(plan["query"], "ANALYZE FORMAT=JSON SELECT count(*) FROM items");
  EXPECT_TRUE(Json::parse(plan["plan"].get<std::string>()).contains("query_block"));

  for (std::string_view sql : {
           "INSERT INTO items VALUES (9, 'spring', 1)", "UPDATE items SET qty = 0", "DELETE FROM items",
           "ANALYZE DELETE FROM items",
           "SELECT bump()",  // reads as a read; the read-only transaction stops its INSERT
       }) {
    EXPECT_EQ(analyze(sql).outcome, Reply::Outcome::rejected) << sql;
  }
  EXPECT_EQ(value_of("SELECT CONCAT(COUNT(*), ':', SUM(qty)) FROM items"), "3:30");
  EXPECT_EQ(value_of("SELECT COUNT(*) FROM calls"), "0");
}

TEST_F(OpsOnMariaDb, SessionsShowTheirBlockers) {
  auto holder = driver_->open_session();
  auto waiter = driver_->open_session();
  ASSERT_TRUE(holder && waiter);
  const std::string holder_id = (*holder)->backend_id().value_or("");
  const std::string waiter_id = (*waiter)->backend_id().value_or("");
  ASSERT_TRUE(run_for_effect(**holder, "START TRANSACTION"));
  ASSERT_TRUE(run_for_effect(**holder, "UPDATE items SET qty = 1 WHERE id = 1"));
  auto waited =
      std::async(std::launch::async, [&] { return run_for_effect(**waiter, "UPDATE items SET qty = 2 WHERE id = 1"); });
  // A failed check must not leave the row locked: the waiter would wait out its lock timeout, and the database's
  // DROP at the end on the holder's pooled connection for ever.
  struct RollBack {
    SqlSession& session;
    ~RollBack() { (void)run_for_effect(session, "ROLLBACK"); }
  } const roll_back{**holder};
  Json blocked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (blocked.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const Json& row : answer_of(call_ops("ops_sessions", {{"id", "my"}}))) {
      if (row["id"] == waiter_id && !row["blockedBy"].empty()) blocked = row;
    }
    // InnoDB refreshes the lock tables it shows only after 100 ms without a read of them: a faster poll keeps
    // reading the first answer, the one from before the waiter queued.
    if (blocked.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(blocked.is_null()) << "the waiter was never listed as blocked";
  EXPECT_EQ(blocked["blockedBy"], Json::array({holder_id}));
  EXPECT_THAT(blocked["wait"].get<std::string>(), ::testing::StartsWith("lock wait"));
  ASSERT_TRUE(run_for_effect(**holder, "ROLLBACK"));
  EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace pelmar::ops_test::ops_mysql_test
