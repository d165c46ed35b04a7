// What the turns on the test servers share: the fake agent's folder, the
// states a turn needs with one live connection registered, and the turn's
// conversation ended after the test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/bridge/tool_server.hpp"
#include "ai/bridge/turn_commands.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "registry/connection_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_agent.hpp"

namespace pelmar::turn_testing {

using test::eventually;

// Who a turn's question goes to: the fixture's conversation, its connection and the question asked.
struct Ask {
  std::string_view conversation;
  std::string_view connection_id;
  std::string_view question;
};

class TurnOnServer : public FakeAgentTest {
 protected:
  // Registers `live` as the open connection `key` ("main:<id>") beside the
  // stores a turn reads and writes.
  void manage_turn_states(std::string_view key, std::unique_ptr<SqlDriver> live) {
    registry_->insert_live_connection(std::string(key), LiveConnection(std::move(live)));
    app_.states().manage(std::make_shared<ConnectionStore>(folder_));
    app_.states().manage(registry_);
    app_.states().manage(ai_);
    app_.states().manage(std::make_shared<ConversationStore>(folder_ / "assistant" / "conversations",
                                                             std::make_shared<ConversationKeyCache>(credentials_)));
    app_.states().manage<AuditLog>(audit_);
    // As the app does: the catalogs the gates judge by, kept between calls.
    app_.states().manage(std::make_shared<KeptPolicyCaches>());
  }

  // Ends the conversation's turn, then drops the test's database with `drop`.
  void end_turns(std::string_view conversation, const std::string& drop) {
    reset_conversation(*ai_, {std::string(conversation)});
    driver_.reset();
    if (admin_) (void)admin_->execute(drop);
    FakeAgentTest::TearDown();
  }

  // One turn in which the agent makes `calls` and ends: what its tool calls were answered, past the turn's two
  // opening answers. `never` (when given) is in no byte of the turn's record.
  nlohmann::json tool_answers_of_turn(const Ask& ask, const nlohmann::json& calls, const std::string& record_name,
                                      std::string_view never = {}) {
    const nlohmann::json result = {{"type", "result"}, {"subtype", "success"}, {"result", "done"}};
    const std::filesystem::path record_path = folder_ / record_name;
    const std::size_t events_before = assistant_events(app_.shell()).size();
    scenario({{"toolCalls", calls}, {"lines", nlohmann::json::array({result})}, {"record", record_path.string()}});
    const Reply reply =
        app_.call("ai_send", send_arguments(ask.conversation, ask.connection_id, ask.question, program_).dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    EXPECT_TRUE(eventually([&] {
      const std::vector<nlohmann::json> events = assistant_events(app_.shell());
      return events.size() > events_before && events.back()["type"] == "done";
    })) << nlohmann::json(assistant_events(app_.shell())).dump();
    std::ifstream record(record_path);
    std::string line;
    EXPECT_TRUE(std::getline(record, line));
    if (!never.empty()) {
      EXPECT_EQ(line.find(never), std::string::npos) << line;
    }
    const nlohmann::json answers = line.empty() ? nlohmann::json::array() : nlohmann::json::parse(line)["toolAnswers"];
    EXPECT_EQ(answers.size(), 2 + calls.size()) << answers;
    return answers;
  }

  // Each of `calls` refused once `hide(true)` made the connection hide the column, and answered once `hide(false)`
  // made it hide nothing; `shown` tells whether an answer's text holds the values the column is filled from.
  void expect_refused_only_where_hidden(const Ask& ask, const nlohmann::json& calls, const std::string& record_prefix,
                                        const std::function<void(bool)>& hide,
                                        const std::function<bool(const std::string&)>& shown) {
    for (const bool hiding : {true, false}) {
      SCOPED_TRACE(hiding ? "hidden" : "nothing hidden");
      hide(hiding);
      const nlohmann::json answers = tool_answers_of_turn(ask, calls, record_prefix + (hiding ? "h" : "p") + ".jsonl");
      ASSERT_EQ(answers.size(), 2 + calls.size());
      for (std::size_t at = 2; at < answers.size(); ++at) {
        const nlohmann::json& called = answers[at]["body"]["result"];
        SCOPED_TRACE(calls[at - 2].dump());
        const std::string text = called["content"][0]["text"];
        EXPECT_EQ(called["isError"], hiding) << text;
        EXPECT_EQ(shown(text), !hiding) << text;
      }
    }
  }

  MemoryCredentialStore credentials_;
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<AiState> ai_ = std::make_shared<AiState>();
  std::shared_ptr<tools_testing::RecordingAuditLog> audit_ = std::make_shared<tools_testing::RecordingAuditLog>();
  TestApp app_{ai_turn_commands([ai = ai_] { return start_tool_server(ai); })};
};

}  // namespace pelmar::turn_testing
