// A turn on the MariaDB test server, in a database of its own, with the
// project's fake agent program calling the assistant's tools through the real
// tool server: stored functions that act beyond the read, whatever they
// declare, are refused by every tool that reads or plans, and the server
// shows that nothing happened; what triggers fill a hidden column from is
// refused where the column is hidden.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ai/bridge/turn_test_support.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::turn_mariadb_test {
namespace {

using nlohmann::json;
using turn_testing::eventually;

constexpr std::string_view kConversation = "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

class TurnOnMariaDb : public turn_testing::TurnOnServer {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    tools_testing::TestDatabase made = tools_testing::create_test_database(Engine::mysql, database_);
    admin_ = made.admin;
    driver_ = made.driver;
    ASSERT_TRUE(driver_);
    for (const std::string& statement : {
             std::string("CREATE TABLE items (id INT PRIMARY KEY)"),
             std::string("INSERT INTO items VALUES (1), (2)"),
             "CREATE FUNCTION lock_it() RETURNS INT NO SQL DETERMINISTIC RETURN GET_LOCK('" + lock_ + "', 0)",
             std::string("CREATE FUNCTION widen() RETURNS INT NO SQL BEGIN SET GLOBAL max_connections = 777; "
                         "RETURN 1; END"),
             std::string("CREATE FUNCTION stop_other(id BIGINT) RETURNS INT READS SQL DATA BEGIN KILL QUERY id; "
                         "RETURN 1; END"),
         }) {
      tools_testing::must_execute(*driver_, statement);
    }
    ConnectionConfig config;
    config.id = "my1";
    config.name = "Shop";
    config.engine = Engine::mysql;
    config.database = database_;
    config.assistant.redact = {};
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
    auto live = connect_mysql(test::service_connect_params(Engine::mysql, database_));
    ASSERT_TRUE(live) << live.error().message;
    manage_turn_states("main:my1", std::move(*live));
  }
  void TearDown() override { end_turns(kConversation, "DROP DATABASE IF EXISTS " + database_); }

  std::string value(std::string_view sql) { return tools_testing::first_value(*admin_, sql); }
  void save_connection(const std::vector<std::string>& redact) {
    ConnectionConfig config;
    config.id = "my1";
    config.name = "Shop";
    config.engine = Engine::mysql;
    config.database = database_;
    config.assistant.redact = redact;
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
  }
  const std::string database_ = "pelmar_turn_my_" + std::to_string(::getpid());
  const std::string lock_ = "pelmar_turn_lock_" + std::to_string(::getpid());
};

TEST_F(TurnOnMariaDb, RoutinesThatActAreRefusedByEveryToolThatReadsOrPlans) {
  auto bystander = admin_->open_session();
  ASSERT_TRUE(bystander) << bystander.error().message;
  const std::string bystander_id = *(*bystander)->backend_id();
  const std::string connections = value("SELECT @@GLOBAL.max_connections");
  // A long statement that KILL QUERY would end: SLEEP answers 1 when interrupted.
  auto holding = std::async(std::launch::async, [&] { return collect_results(**bystander, "SELECT SLEEP(6)"); });
  struct Case {
    std::string tool;
    std::string sql;
    std::string refusal_part;
  };
  const std::vector<Case> cases = {
      {"run_query", "SELECT lock_it()", ".lock_it(), whose body calls get_lock(), which is neither"},
      {"run_query", "SELECT widen()", ".widen(), whose body sets “global”"},
      {"run_query", "SELECT stop_other(" + bystander_id + ")", ".stop_other(), whose body runs the statement “KILL”"},
      {"explain_query", "SELECT id FROM items WHERE id = lock_it()", ".lock_it(), whose body calls get_lock()"},
      {"explain_query", "SELECT widen()", ".widen(), whose body sets “global”"},
      {"explain_query", "SELECT stop_other(" + bystander_id + ")", ".stop_other(), whose body runs the statement"},
  };
  json calls = json::array();
  for (std::size_t at = 0; at < cases.size(); ++at) {
    calls.push_back(
        {{"name", cases[at].tool}, {"arguments", {{"sql", cases[at].sql}}}, {"id", "tu" + std::to_string(at)}});
  }
  calls.push_back(
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT COUNT(*) AS n FROM items"}}}, {"id", "tu-ok"}});
  scenario({{"toolCalls", calls},
            {"lines", json::array({json({{"type", "result"}, {"subtype", "success"}, {"result", "done"}})})},
            {"record", (folder_ / "record.jsonl").string()}});
  const Reply reply =
      app_.call("ai_send", send_arguments(kConversation, "my1", "What do the functions do?", program_).dump());
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  ASSERT_TRUE(eventually([this] {
    const std::vector<json> events = assistant_events(app_.shell());
    return !events.empty() && events.back()["type"] == "done";
  }));
  std::ifstream record(folder_ / "record.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(record, line));
  const json answers = json::parse(line)["toolAnswers"];
  ASSERT_EQ(answers.size(), cases.size() + 3);  // initialize and tools/list first
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const json& called = answers[at + 2]["body"]["result"];
    const std::string text = called["content"][0]["text"];
    EXPECT_EQ(called["isError"], true) << cases[at].tool << " " << cases[at].sql << ": " << text;
    EXPECT_NE(text.find(cases[at].refusal_part), std::string::npos)
        << cases[at].tool << " " << cases[at].sql << ": " << text;
  }
  EXPECT_EQ(answers.back()["body"]["result"]["isError"], false) << answers.back();
  EXPECT_EQ(value("SELECT IS_FREE_LOCK('" + lock_ + "')"), "1");
  EXPECT_EQ(value("SELECT @@GLOBAL.max_connections"), connections);
  auto held = holding.get();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->rows.at(0).at(0).dump(), "0");
}

// A counter a trigger numbers a hidden column from and a sequence a
// trigger's BEGIN … END body takes: the agent's reads and charts of them are
// refused where the column is hidden, and answered with the values where
// nothing is; the counter and the sequence stay where they were.
TEST_F(TurnOnMariaDb, AnAgentsReadsOfWhatFillsAHiddenColumnAreRefused) {
  for (const char* statement : {
           "CREATE TABLE card_counter7 (id INT PRIMARY KEY, last_issued BIGINT NOT NULL)",
           "INSERT INTO card_counter7 VALUES (1, 41001)",
           "CREATE TABLE members7 (id INT PRIMARY KEY, card_number BIGINT)",
           "CREATE TRIGGER members7_card BEFORE INSERT ON members7 FOR EACH ROW SET NEW.card_number = (SELECT "
           "last_issued FROM card_counter7)",
           "INSERT INTO members7 (id) VALUES (1)",
           "CREATE SEQUENCE voucher_seq7 START WITH 5550",
           "CREATE TABLE gifts7 (id INT PRIMARY KEY, voucher_secret BIGINT)",
           "CREATE TRIGGER gifts7_voucher BEFORE INSERT ON gifts7 FOR EACH ROW BEGIN SET NEW.voucher_secret = "
           "NEXTVAL(voucher_seq7); END",
           "INSERT INTO gifts7 (id) VALUES (1)",
       }) {
    tools_testing::must_execute(*driver_, statement);
  }
  const std::string next = tools_testing::first_value(*driver_, "SELECT next_not_cached_value FROM voucher_seq7");
  const json calls = json::array({
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_issued FROM card_counter7"}}}, {"id", "tu-counter"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT start_value FROM voucher_seq7"}}}, {"id", "tu-seq"}},
      {{"name", "create_chart"},
       {"arguments", {{"title", "t"}, {"sql", "SELECT last_issued FROM card_counter7"}, {"spec", {{"mark", "bar"}}}}},
       {"id", "tu-chart"}},
  });
  expect_refused_only_where_hidden(
      {kConversation, "my1", "What was the last card issued?"}, calls, "record-feeds-",
      [&](bool hiding) {
        save_connection(hiding ? std::vector<std::string>{"card_number", "*secret*"} : std::vector<std::string>{});
      },
      [](const std::string& text) {
        return text.find("41001") != std::string::npos || text.find("5550") != std::string::npos;
      });
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT last_issued FROM card_counter7"), "41001");
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT next_not_cached_value FROM voucher_seq7"), next);
}

}  // namespace
}  // namespace pelmar::turn_mariadb_test
