/*
 * Checks what a reset removes and what it leaves, that it wakes waiters, and that event ids and
 * the tool server's address keep their rules. The maps are filled and read without locks, which
 * works because the one extra thread touches nothing but turn_ended.
 */
#include "ai/mod/ai_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelmar {
namespace {

// The token joins the two maps: the link is stored under the session's token, which is how a reset
// finds it.
std::shared_ptr<CliSession> add_session(AiState& ai, const std::string& key, const std::string& token) {
  auto session = std::make_shared<CliSession>();
  session->token = token;
  ai.sessions.map.emplace(key, session);
  ai.tool_links.map.emplace(token, std::make_shared<ToolLink>());
  return session;
}

TEST(AiState, ResetDropsTheConversationsSessionsLinksAndTurn) {
  AiState ai;
  add_session(ai, "conv", "t0");
  add_session(ai, "conv#room:AB12", "t1");
  add_session(ai, "conv#room:CD34", "t2");
  add_session(ai, "conversation", "t3");  // only shares a prefix
  int aborted = 0;
  ai.running.map.emplace("conv", RunningTurn{"turn-1", [&] { ++aborted; }});

  // A room's key removes just that room: its own prefix would be "conv#room:AB12#room:", which no
  // key here starts with.
  reset_conversation(ai, {"conv#room:AB12"});
  EXPECT_EQ(ai.sessions.map.size(), 3u);
  EXPECT_FALSE(ai.tool_links.map.contains("t1"));
  EXPECT_EQ(aborted, 0) << "a room session's key names no running turn";

  // A reset of ids without entries still wakes the waiters (retried: a
  // wake-up before the waiter waits is lost).
  std::atomic<bool> woken = false;
  std::thread waiter([&] { woken = ai.turn_ended.wait_for(std::chrono::seconds(30)); });
  for (int attempt = 0; attempt < 1000 && !woken; ++attempt) {
    reset_conversation(ai, {"none"});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(ai.sessions.map.size(), 3u);

  reset_conversation(ai, {"conv", "missing"});
  EXPECT_EQ(aborted, 1);
  EXPECT_TRUE(ai.running.map.empty());
  ASSERT_EQ(ai.sessions.map.size(), 1u);
  EXPECT_TRUE(ai.sessions.map.contains("conversation"));
  ASSERT_EQ(ai.tool_links.map.size(), 1u);
  EXPECT_TRUE(ai.tool_links.map.contains("t3"));
}

TEST(AiState, EmitterSetsItsOwnIdsAndTheToolServerUrlIsSetOnce) {
  std::vector<nlohmann::json> sent;
  const TurnEmitter emitter = new_turn_emitter("c", "t", [&](const nlohmann::json& event) { sent.push_back(event); });
  const TurnEmitter copy = emitter;
  // The event brings a turnId of its own, which must give way to the emitter's.
  emit_turn_event(copy, {{"type", "status"}, {"text", "x"}, {"turnId", "other"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"conversationId":"c","text":"x","turnId":"t","type":"status"})");

  AiState ai;
  int starts = 0;
  auto failed = ai.tool_server_url([&]() -> Result<std::string> {
    ++starts;
    return fail(AppError::internal("port taken"));
  });
  EXPECT_EQ(failed.error().message, "port taken");
  const auto start = [&]() -> Result<std::string> {
    ++starts;
    return std::string("http://127.0.0.1:4100/mcp");
  };
  EXPECT_EQ(*ai.tool_server_url(start), "http://127.0.0.1:4100/mcp");
  EXPECT_EQ(*ai.tool_server_url(start), "http://127.0.0.1:4100/mcp");
  // Three calls, two starts: the failure is not kept, and the last call gets the stored address.
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace pelmar
