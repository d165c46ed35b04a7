// What the turns on the test servers share: the fake agent's folder, the
// states a turn needs with one live connection registered, and the turn's
// conversation ended after the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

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
#include "registry/connection_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_agent.hpp"

namespace pelmar::turn_testing {

using test::eventually;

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
  }

  // Ends the conversation's turn, then drops the test's database with `drop`.
  void end_turns(std::string_view conversation, const std::string& drop) {
    reset_conversation(*ai_, {std::string(conversation)});
    driver_.reset();
    if (admin_) (void)admin_->execute(drop);
    FakeAgentTest::TearDown();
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
