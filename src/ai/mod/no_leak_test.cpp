// A chat holding a planted password, in an attached text file and in a
// production result, is saved through the command table: neither the sealed
// file, nor its decrypted text, nor anything the store writes to standard
// error carries the password or the production rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/files/file_attachments.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/mod/conversation_commands.hpp"
#include "ai/mod/room_hub.hpp"
#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "atomic_file/test_folder.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "dispatch/test_app.hpp"
#include "helpers/base64.hpp"
#include "records/library_records.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::write_bytes;

// Serves as the conversation's id, as its file name and as part of the label needed for
// decrypting, so the three must agree.
constexpr std::string_view kConversation = "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";
// The checks search for this exact text, so it has to be distinctive enough not to turn up by
// chance in ids, JSON keys or sealed bytes.
constexpr std::string_view kPassword = "Pl4nted-Secr3t-Qx";
constexpr std::string_view kProductionRow = "customer-row-7731";

// Plants the secrets, saves, lists and loads through the commands, then searches every output for
// them. The searches for absent text are paired with checks that expected text is present, so an
// empty file or a silent store can't pass.
TEST(AssistantNoLeak, PlantedSecretsNeverReachTheSavedFileOrStandardError) {
  atomic_file::testing_support::TestFolder folder;
  ConnectionConfig production;
  production.id = "prod";
  production.name = "Production";
  production.is_production = true;
  ASSERT_TRUE(save_connections_file(folder / "connections.json", {production}));
  MemoryCredentialStore credentials;
  auto store = std::make_shared<ConversationStore>(folder / "assistant" / "conversations",
                                                   std::make_shared<ConversationKeyCache>(credentials));
  TestApp app{ai_conversation_commands()};
  app.states().manage(std::make_shared<ConnectionStore>(folder.path()));
  app.states().manage(std::make_shared<AiState>());
  app.states().manage(store);
  // The command table includes a delete that asks for a RoomHub. This test has no rooms, so the
  // empty hub is enough.
  app.states().manage<RoomHub>(std::make_shared<NoRooms>());

  // The message as the turn start builds it: the user's text and the attached file's text.
  auto files = build_attachment_blocks(
      {FileAttachment{"app.env", encode_base64("HOST=db.internal\nDB_PASSWORD=" + std::string(kPassword) + "\n")}});
  // Stops here on failure, because the turn below reads the attachment's text out of the result.
  ASSERT_TRUE(files) << files.error();
  // A single row carries both markers, so one table plants the production value and the password
  // together.
  const Json rows = Json::array({Json::array({1, kProductionRow, kPassword})});
  // The password enters by three routes: the attached file's text, the result attachment and the
  // table inside the tool block. The production row enters by the last two, so stripping just one
  // of those places would fail the test.
  const Json turn = {
      {"text", "Why does login fail?\n" + files->file_text},
      {"attachments", Json::array({Json{{"kind", "result"}, {"sql", "select * from users"}, {"rows", rows}}})},
      {"blocks", Json::array({Json{{"kind", "tool"},
                                   {"ui", {{"kind", "table"}, {"connection", {{"id", "prod"}}}, {"rows", rows}}}}})}};
  const Json conversation = {{"id", kConversation}, {"connectionId", "prod"}, {"turns", Json::array({turn})}};

  ::testing::internal::CaptureStderr();
  const Reply saved = app.call("ai_save_conversation", Json{{"conversation", conversation}}.dump());
  // A damaged file beside it makes the listing write the line that keeps it aside.
  const auto file = folder / "assistant" / "conversations" / "prod" / (std::string(kConversation) + ".json");
  write_bytes(file.parent_path() / "1b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f.json", "{\"v\":1}");
  const Reply listed = app.call("ai_list_conversations", R"({"connectionId":"prod"})");
  const Reply loaded = app.call("ai_load_conversation",
                                R"({"connectionId":"prod","conversationId":")" + std::string(kConversation) + "\"}");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The outcomes are asserted only after the capture has ended, since a failed ASSERT returns at
  // once and would leave standard error redirected.
  ASSERT_EQ(saved.outcome, Reply::Outcome::resolved) << saved.json;
  ASSERT_EQ(listed.outcome, Reply::Outcome::resolved) << listed.json;
  // Proves that the damaged file did make the store write to standard error, so the searches of
  // that text below have something to search.
  EXPECT_NE(errors.find("its bytes are kept in"), std::string::npos);

  const std::string sealed = read_bytes(file);
  // A fresh key cache over the same credentials acts as the next start of the application: the key
  // has to come from the credential store, not from the first cache's memory.
  ConversationKeyCache next_run(credentials);
  auto plaintext = decrypt_conversation(next_run, conversation_label("prod", kConversation), sealed);
  ASSERT_TRUE(plaintext) << plaintext.error().message;
  EXPECT_NE(plaintext->find("Why does login fail?"), std::string::npos) << "the file is the conversation";
  // Covers the text at rest, the decrypted text, the log output and both replies, so a secret that
  // is stripped only on loading is still caught in the plaintext.
  for (const std::string& text : {sealed, *plaintext, errors, loaded.json, listed.json}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kProductionRow), std::string::npos) << text;
  }
  // The word login comes from the user's question. It is allowed in the decrypted text, but
  // finding it here or in the sealed bytes would mean that conversation text got out unencrypted.
  EXPECT_EQ(errors.find("login"), std::string::npos) << "no plaintext on standard error: " << errors;
  EXPECT_EQ(sealed.find("login"), std::string::npos);
}

}  // namespace
}  // namespace pelmar
