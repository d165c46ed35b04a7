/*
 * Drives the conversation commands by name through a test application, with real stores in a
 * temporary folder and a fake room hub that records what it is asked. The fixture writes one saved
 * connection, c1, and shares its states with the tests, which plant sessions and running turns
 * directly and then inspect both the JSON reply and what is left behind. The cases cover which
 * window's session is saved, refusals, the full life of a chat, and a delete that fails.
 */
#include "ai/mod/conversation_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/mod/ai_state.hpp"
#include "ai/mod/room_hub.hpp"
#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "atomic_file/test_folder.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "dispatch/test_app.hpp"
#include "records/conversation_records.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The sessions, the running turns, the stored file and the fake rooms all hang on this one id, so
// a delete of it has to reach each of them.
constexpr std::string_view kId = "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";

// Two rooms of the conversation; the first one cannot be closed.
class TwoRooms final : public RoomHub {
 public:
  // Hands out a copy of the held codes, so remove_room can shrink the list while the command is
  // still looping over its own.
  std::vector<std::string> room_codes_of_conversation(std::string_view id) override {
    return id == kId ? held : std::vector<std::string>{};
  }
  // The attempt is recorded before the failure for AAAA, so the closed list shows the calls made,
  // not the closes that worked.
  Result<void> close_room_by_user(std::string_view code, std::string_view reason) override {
    closed.push_back(std::string(code) + " " + std::string(reason));
    if (code == "AAAA") return fail(AppError::query("No open room with that code."));
    return {};
  }
  Result<void> delete_room_file(std::string_view code) override {
    deleted.emplace_back(code);
    return {};
  }
  void remove_room(std::string_view code) override { std::erase(held, std::string(code)); }

  std::vector<std::string> held = {"AAAA", "BBBB"};
  std::vector<std::string> closed;
  std::vector<std::string> deleted;
};

class ConversationCommands : public ::testing::Test {
 protected:
  // The connections file is written before a test calls a command, because the commands look c1 up
  // in it. The fake hub is registered explicitly as RoomHub, the type the command table asks for,
  // and not as TwoRooms.
  ConversationCommands() {
    ConnectionConfig config;
    config.id = "c1";
    config.name = "Shop";
    EXPECT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
    app_.states().manage(connections_);
    app_.states().manage(ai_);
    app_.states().manage(conversations_);
    app_.states().manage<RoomHub>(rooms_);
  }

  // The window label decides which session a save may take. Tests that don't care about it run as
  // main.
  Reply call(std::string_view name, const Json& arguments, std::string_view window = "main") {
    return app_.call(name, arguments.dump(), window);
  }
  static Json conversation(std::string title = "Orders") {
    return {{"id", kId}, {"connectionId", "c1"}, {"title", title}, {"turns", Json::array({{{"text", "hi"}}})}};
  }
  // The key has the form window:connection. The map holds one session per conversation, so a
  // second call replaces the first session instead of adding another.
  void add_session(const std::string& connection_key, const std::string& session_id) {
    auto session = std::make_shared<CliSession>();
    session->connection_key = connection_key;
    session->session_id = session_id;
    session->model = "sonnet";
    session->started = true;
    ai_->sessions.map[std::string(kId)] = session;
  }
  // Reads through the store and not through a command, so the saved session can be checked too. A
  // missing file gives an empty optional quietly, while a failed read also fails the test.
  std::optional<StoredConversation> stored() {
    auto read = read_conversation(*conversations_, "c1", kId);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : std::nullopt;
  }

  // Members are built in the order they are declared. The folder and the credentials must stay
  // above the stores, whose initializers use them.
  atomic_file::testing_support::TestFolder folder_;
  MemoryCredentialStore credentials_;
  std::shared_ptr<ConnectionStore> connections_ = std::make_shared<ConnectionStore>(folder_.path());
  std::shared_ptr<AiState> ai_ = std::make_shared<AiState>();
  std::shared_ptr<ConversationStore> conversations_ = std::make_shared<ConversationStore>(
      folder_ / "assistant" / "conversations", std::make_shared<ConversationKeyCache>(credentials_));
  std::shared_ptr<TwoRooms> rooms_ = std::make_shared<TwoRooms>();
  TestApp app_{ai_conversation_commands()};
};

TEST_F(ConversationCommands, SaveTakesOnlyTheCallingWindowsSession) {
  add_session("main:c1", "own-session");
  Reply reply = call("ai_save_conversation", {{"conversation", conversation()}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const Json summary = Json::parse(reply.json);
  EXPECT_EQ(summary["title"], "Orders");
  EXPECT_EQ(summary["turns"], 1);
  EXPECT_EQ(reply.json.substr(0, 6), R"({"id":)") << "fields in declaration order";
  EXPECT_EQ(stored()->claude->session_id, "own-session");

  // The same conversation open in another window: its session is not this window's.
  add_session("other:c1", "other-window");
  // The map now holds other:c1 while this save looks for main:c1, so no live session reaches the
  // store. The new title is written and the session already in the file is kept.
  reply = call("ai_save_conversation", {{"conversation", conversation("Again")}}, "main");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  EXPECT_EQ(stored()->claude->session_id, "own-session") << "the file's earlier session stays";
  EXPECT_EQ(stored()->title, "Again");
  // The label tab__other__x1 counts as window other, so the key becomes other:c1 and matches the
  // planted session.
  reply = call("ai_save_conversation", {{"conversation", conversation()}}, "tab__other__x1");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  EXPECT_EQ(stored()->claude->session_id, "other-window") << "a tab of the owner window saves the owner's session";
}

// Each refused save is checked by its message: first a missing field, which stops the call before
// the handler runs, then an unknown connection, which the handler itself turns down.
TEST_F(ConversationCommands, RefusalsWriteNothing) {
  Json stray = conversation();
  stray.erase("connectionId");
  Reply reply = call("ai_save_conversation", {{"conversation", stray}});
  EXPECT_EQ(
      reply.json,
      Json("invalid args `conversation` for command `ai_save_conversation`: missing field `connectionId`").dump());
  Json gone = conversation();
  gone["connectionId"] = "c9";
  reply = call("ai_save_conversation", {{"conversation", gone}});
  EXPECT_EQ(Json::parse(reply.json)["message"], "This connection no longer exists.");
  EXPECT_EQ(Json::parse(reply.json)["kind"], "queryError");
  EXPECT_EQ(
      Json::parse(call("ai_load_conversation", {{"connectionId", "c9"}, {"conversationId", kId}}).json)["message"],
      "This connection no longer exists.");
  // Checked after the refused calls: not even the top folder of the store may exist by now.
  EXPECT_FALSE(fs::exists(folder_ / "assistant"));
  // The connection is known but nothing is saved under the id, which is an empty answer and not an
  // error.
  EXPECT_EQ(call("ai_load_conversation", {{"connectionId", "c1"}, {"conversationId", kId}}).json, "null");
  EXPECT_EQ(Json::parse(call("ai_list_conversations", {{"connectionId", "a/b"}}).json)["message"],
            "Invalid connection id for a saved conversation.");
}

TEST_F(ConversationCommands, ListLoadRenameAndDelete) {
  ASSERT_EQ(call("ai_save_conversation", {{"conversation", conversation()}}).outcome, Reply::Outcome::resolved);
  const Json listed = Json::parse(call("ai_list_conversations", {{"connectionId", "c1"}}).json);
  ASSERT_EQ(listed["chats"].size(), 1u);
  EXPECT_EQ(listed["chats"][0]["id"], kId);
  EXPECT_EQ(listed["keptAside"], Json::array());
  const Json loaded = Json::parse(call("ai_load_conversation", {{"connectionId", "c1"}, {"conversationId", kId}}).json);
  EXPECT_EQ(loaded["turns"], Json::array({{{"text", "hi"}}}));
  EXPECT_FALSE(loaded.contains("claude"));
  // The title goes in with outer spaces and a double space inside. It comes back trimmed, with the
  // inner run reduced to one space.
  const Json renamed = Json::parse(
      call("ai_rename_conversation", {{"connectionId", "c1"}, {"conversationId", kId}, {"title", " New  name "}}).json);
  EXPECT_EQ(renamed["title"], "New name");

  add_session("main:c1", "s");
  int aborted = 0;
  // The callback stands in for stopping a turn and counts its calls, so the later check for 1
  // proves that the delete stopped the turn exactly once.
  ai_->running.map.emplace(std::string(kId), RunningTurn{"turn", [&] { ++aborted; }});
  const Json target = {{"connectionId", "c1"}, {"conversationId", kId}};
  EXPECT_EQ(call("ai_delete_conversation", target).json, "null");
  EXPECT_EQ(rooms_->closed, (std::vector<std::string>{"AAAA Room closed: the session was deleted.",
                                                      "BBBB Room closed: the session was deleted."}));
  EXPECT_EQ(rooms_->deleted, (std::vector<std::string>{"AAAA", "BBBB"})) << "a room that failed to close still goes";
  EXPECT_TRUE(rooms_->held.empty());
  EXPECT_EQ(aborted, 1);
  EXPECT_TRUE(ai_->sessions.map.empty());
  // The file, the rooms, the session and the turn are all gone by now, so the second call finds
  // nothing to do and must still succeed.
  EXPECT_EQ(call("ai_delete_conversation", target).json, "null") << "deleting twice succeeds";
  EXPECT_FALSE(stored());
}

// The child folder x matters: an empty folder could be removed by an ordinary remove call, one
// with content can't. The planted turn and the two rooms then show that nothing after the file
// step ran.
TEST_F(ConversationCommands, DeleteThatFailsLeavesRoomsAndTurn) {
  // A folder where the file should be cannot be removed as a file.
  fs::create_directories(folder_ / "assistant" / "conversations" / "c1" / (std::string(kId) + ".json") / "x");
  int aborted = 0;
  ai_->running.map.emplace(std::string(kId), RunningTurn{"turn", [&] { ++aborted; }});
  const Reply reply = call("ai_delete_conversation", {{"connectionId", "c1"}, {"conversationId", kId}});
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(Json::parse(reply.json)["kind"], "internal");
  EXPECT_TRUE(rooms_->closed.empty());
  EXPECT_EQ(rooms_->held.size(), 2u);
  EXPECT_EQ(aborted, 0);
  EXPECT_EQ(ai_->running.map.size(), 1u);
}

}  // namespace
}  // namespace pelmar
