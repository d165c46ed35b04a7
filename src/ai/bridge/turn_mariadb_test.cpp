// A turn on the MariaDB test server, in a database of its own, with the
// project's fake agent program calling the assistant's tools through the real
// tool server: stored functions that act beyond the read, whatever they
// declare, are refused by every tool that reads or plans, and the server
// shows that nothing happened; what triggers fill a hidden column from is
// refused where the column is hidden; a read that hides is one transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "ai/bridge/turn_test_support.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "support/my_general_log.hpp"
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

// The transactions the general log shows begun since `since` that name
// `name`, each with its statements in order.
std::vector<std::vector<std::string>> logged_transactions(SqlDriver& admin, const std::string& since,
                                                          std::string_view name) {
  auto session = admin.open_session();
  if (!session) return {};
  Result<RowsPage> page = collect_results(
      **session,
      "SELECT CAST(thread_id AS CHAR), CAST(argument AS CHAR) FROM mysql.general_log WHERE command_type IN "
      "('Query', 'Execute') AND event_time >= '" +
          since + "'");
  EXPECT_TRUE(page) << page.error().message;
  if (!page) return {};
  std::map<std::string, std::size_t> open;  // by thread: its transaction's place
  std::vector<std::vector<std::string>> begun;
  for (const std::vector<json>& row : page->rows) {
    const std::string thread = row[0].get<std::string>();
    const std::string text = row[1].get<std::string>();
    if (text.starts_with("START TRANSACTION")) {
      open[thread] = begun.size();
      begun.emplace_back();
    } else if (text == "ROLLBACK" || text == "COMMIT") {
      open.erase(thread);
    } else if (const auto found = open.find(thread); found != open.end()) {
      begun[found->second].push_back(text);
    }
  }
  // A rollback detached from the answer may come after the log was read.
  std::vector<std::vector<std::string>> transactions;
  for (std::vector<std::string>& statements : begun) {
    if (std::ranges::any_of(statements, [&](const std::string& text) { return text.find(name) != std::string::npos; }))
      transactions.push_back(std::move(statements));
  }
  return transactions;
}

// On a connection that hides a column of the table read, each tool's read
// is one read-only transaction: the hidden-column gate's catalog reads, the
// read gate's and the read itself, all inside it.
TEST_F(TurnOnMariaDb, AHidingReadIsOneTransactionForEveryToolThatReads) {
  const std::string table = "members_" + std::to_string(::getpid());
  tools_testing::must_execute(*driver_,
                              "CREATE TABLE " + table + " (id INT PRIMARY KEY, name VARCHAR(20), ssn VARCHAR(20))");
  tools_testing::must_execute(*driver_, "INSERT INTO " + table + " VALUES (1, 'ann', '000-11'), (2, 'bo', '000-22')");
  save_connection({"*ssn*"});
  struct Case {
    std::string tool;
    json arguments;
    std::string read;
  };
  const std::string read_one = "SELECT id, name FROM " + table + " WHERE id = 1";
  const std::string read_two = "SELECT id, name FROM " + table + " WHERE id = 2";
  const std::vector<Case> cases = {
      {"run_query", {{"sql", read_one}}, read_one},
      {"create_chart", {{"title", "t"}, {"sql", read_two}, {"spec", {{"mark", "bar"}}}}, read_two},
  };
  json calls = json::array();
  for (const Case& each : cases) {
    calls.push_back({{"name", each.tool}, {"arguments", each.arguments}, {"id", "tu-" + each.tool}});
  }
  const std::string since = test::open_general_log_window(*admin_, table);
  const json answers = tool_answers_of_turn({kConversation, "my1", "Who are the members?"}, calls, "record-tx.jsonl");
  test::close_general_log_window(*admin_, table);
  ASSERT_EQ(answers.size(), 2 + cases.size());
  const std::vector<std::vector<std::string>> transactions = logged_transactions(*admin_, since, "'" + table + "'");
  constexpr std::string_view kGateLookup = "FROM information_schema.VIEWS WHERE LOWER(TABLE_NAME) IN";
  std::size_t judged = 0;
  for (const std::vector<std::string>& statements : transactions) {
    judged += std::ranges::any_of(statements,
                                  [&](const std::string& text) { return text.find(kGateLookup) != std::string::npos; });
  }
  EXPECT_EQ(judged, cases.size()) << json(transactions).dump();
  for (std::size_t at = 0; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].tool);
    EXPECT_EQ(answers[at + 2]["body"]["result"]["isError"], false) << answers[at + 2];
    std::size_t holding = 0;
    for (const std::vector<std::string>& statements : transactions) {
      if (std::ranges::find(statements, cases[at].read) == statements.end()) continue;
      ++holding;
      EXPECT_NE(std::ranges::find_if(
                    statements, [&](const std::string& text) { return text.find(kGateLookup) != std::string::npos; }),
                statements.end())
          << json(statements).dump();
    }
    EXPECT_EQ(holding, 1u) << json(transactions).dump();
  }
}

}  // namespace
}  // namespace pelmar::turn_mariadb_test
