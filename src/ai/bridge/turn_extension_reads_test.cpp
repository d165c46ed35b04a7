// The table of reads on hiding connections that the MCP test runs too
// (tests/support/extension_reads.json), sent by the project's fake agent
// through the assistant's run_query on the PostgreSQL, MariaDB and SQLite test
// servers: each read of visible columns is answered, the same read over a
// hidden column refused without a hidden value reaching the model, and
// answered once nothing is hidden; the reads of visible columns are answered
// also where the patterns match no column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/bridge/turn_test_support.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using turn_testing::eventually;

// One engine's connection as the turns see it.
struct Link {
  std::string engine;  // as the table names it
  std::string id;
  std::string conversation;
};

const Link kLinks[] = {
    {"postgres", "pg1", "1c7e2a3b-4d5f-4a6b-8c7d-9e0f1a2b3c4d"},
    {"mariadb", "my1", "2d8f3b4c-5e6a-4b7c-9d8e-0f1a2b3c4d5e"},
    {"sqlite", "lite1", "3e9a4c5d-6f7b-4c8d-8e9f-1a2b3c4d5e6f"},
};

// A statement of the table sent as one tool call, and what its answer must be.
struct Expected {
  std::string sql;
  bool answered = false;
  std::string instead;  // for a refusal: what it tells the model to send
};

json read_cases() {
  std::ifstream in(PELMAR_EXTENSION_READS);
  return json::parse(in);
}

class TurnExtensionReads : public turn_testing::TurnOnServer {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    driver_ = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver_);
    run_setup(*driver_, "postgres");
    const tools_testing::TestDatabase mariadb = tools_testing::create_test_database(Engine::mysql, database_);
    my_admin_ = mariadb.admin;
    ASSERT_TRUE(mariadb.driver);
    run_setup(*mariadb.driver, "mariadb");
    std::ofstream(sqlite_file()).flush();  // an empty file is an empty database
    const std::shared_ptr<SqlDriver> sqlite = sqlite_testing::connect_driver(sqlite_file());
    ASSERT_TRUE(sqlite);
    run_setup(*sqlite, "sqlite");
    auto postgres = connect_postgres(test::service_connect_params(Engine::postgres, database_));
    ASSERT_TRUE(postgres) << postgres.error().message;
    auto mysql = connect_mysql(test::service_connect_params(Engine::mysql, database_));
    ASSERT_TRUE(mysql) << mysql.error().message;
    manage_turn_states("main:pg1", std::move(*postgres));
    registry_->insert_live_connection("main:my1", LiveConnection(std::move(*mysql)));
    registry_->insert_live_connection("main:lite1", LiveConnection(sqlite_testing::connect_driver(sqlite_file())));
  }
  void TearDown() override {
    reset_conversation(*ai_, {kLinks[1].conversation, kLinks[2].conversation});
    if (my_admin_) (void)my_admin_->execute("DROP DATABASE IF EXISTS " + database_);
    end_turns(kLinks[0].conversation, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  void run_setup(SqlDriver& driver, const std::string& engine) {
    for (const json& statement : cases_["setup"][engine]) {
      tools_testing::must_execute(driver, statement.get<std::string>());
    }
  }
  std::string sqlite_file() const { return (folder_ / "reads.db").string(); }

  void save_connections(const std::vector<std::string>& redact) {
    std::vector<ConnectionConfig> configs;
    for (const auto& [engine, id, database] :
         {std::tuple{Engine::postgres, "pg1", database_}, std::tuple{Engine::mysql, "my1", database_},
          std::tuple{Engine::sqlite, "lite1", sqlite_file()}}) {
      ConnectionConfig config;
      config.id = id;
      config.name = id;
      config.engine = engine;
      config.database = database;
      config.assistant.redact = redact;
      config.assistant.data_mode = DataMode::full;
      configs.push_back(std::move(config));
    }
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", configs));
  }

  // One turn on the link's connection in which the agent runs each statement
  // with run_query: the record of what the agent received.
  std::string turn_record(const Link& link, const std::vector<Expected>& statements, const std::string& name) {
    json calls = json::array();
    for (const Expected& statement : statements) {
      calls.push_back({{"name", "run_query"},
                       {"arguments", {{"sql", statement.sql}}},
                       {"id", "tu" + std::to_string(calls.size())}});
    }
    const json result = {{"type", "result"}, {"subtype", "success"}, {"result", "done"}};
    const std::filesystem::path record_path = folder_ / name;
    scenario({{"toolCalls", calls}, {"lines", json::array({result})}, {"record", record_path.string()}});
    const std::size_t events_before = assistant_events(app_.shell()).size();
    const Reply reply =
        app_.call("ai_send", send_arguments(link.conversation, link.id, "What do the tables hold?", program_).dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    // Every call of the turn is a read on the server: a generous bound.
    EXPECT_TRUE(eventually(
        [&] {
          const std::vector<json> events = assistant_events(app_.shell());
          return events.size() > events_before && events.back()["type"] == "done";
        },
        std::chrono::minutes(5)));
    const std::vector<json> events = assistant_events(app_.shell());
    EXPECT_EQ(events.empty() ? json() : events.back().value("stopReason", json()), "end_turn") << json(events).dump();
    std::ifstream record(record_path);
    std::string line;
    EXPECT_TRUE(std::getline(record, line));
    return line;
  }

  // The statements whose answer in the record is not what they expect.
  static std::vector<std::string> wrong_answers(const std::vector<Expected>& statements, const std::string& record) {
    if (record.empty()) return {"no record of the turn"};
    const json answers = json::parse(record)["toolAnswers"];
    if (answers.size() != 2 + statements.size()) return {"tool answers: " + answers.dump()};
    std::vector<std::string> wrong;
    for (std::size_t at = 0; at < statements.size(); ++at) {
      const Expected& expected = statements[at];
      const json& called = answers[2 + at]["body"]["result"];
      const std::string text = called["content"][0].value("text", "");
      const bool answered = called.value("isError", true) == false;
      if (answered != expected.answered || (!answered && text.find(expected.instead) == std::string::npos)) {
        wrong.push_back((answered ? "answered: " : "refused: ") + expected.sql + ": " + text);
      }
    }
    return wrong;
  }

  const json cases_ = read_cases();
  const std::string database_ = "pelmar_turn_ext_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> my_admin_;
};

TEST_F(TurnExtensionReads, ReadsOfVisibleColumnsAnsweredTheSameOverAHiddenColumnRefused) {
  std::vector<std::string> wrong;
  for (const Link& link : kLinks) {
    std::vector<Expected> hiding;
    std::vector<Expected> control;
    std::vector<Expected> visible;
    for (const json& pair : cases_["pairs"]) {
      if (pair["engine"] != link.engine) continue;
      hiding.push_back({pair["read"], true, ""});
      hiding.push_back({pair["overHidden"], false, ""});
      control.push_back({pair["overHidden"], true, ""});
      visible.push_back({pair["read"], true, ""});
    }
    for (const json& refused : cases_["stillRefused"]) {
      if (refused["engine"] != link.engine) continue;
      hiding.push_back({refused["sql"], false, refused["instead"]});
      control.push_back({refused["sql"], true, ""});
    }
    if (hiding.empty()) continue;
    save_connections(cases_["hidden"].get<std::vector<std::string>>());
    const std::string record = turn_record(link, hiding, "record-" + link.engine + "-hiding.jsonl");
    for (const std::string& found : wrong_answers(hiding, record)) wrong.push_back(link.engine + " " + found);
    // Nothing the agent received on the hiding connection carries a hidden value.
    for (const json& value : cases_["hiddenValues"]) {
      if (record.find(value.get<std::string>()) != std::string::npos) {
        wrong.push_back(link.engine + " the model received " + value.get<std::string>());
      }
    }
    save_connections({});
    const std::string answered = turn_record(link, control, "record-" + link.engine + "-plain.jsonl");
    for (const std::string& found : wrong_answers(control, answered)) {
      wrong.push_back(link.engine + " nothing hidden, " + found);
    }
    // Patterns that match no column: nothing is hidden, yet the checks of a hiding connection run.
    save_connections(cases_["unmatched"].get<std::vector<std::string>>());
    const std::string unmatched = turn_record(link, visible, "record-" + link.engine + "-unmatched.jsonl");
    for (const std::string& found : wrong_answers(visible, unmatched)) {
      wrong.push_back(link.engine + " patterns matching nothing, " + found);
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar
