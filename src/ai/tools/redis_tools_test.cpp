/*
 * Pins the exact answers of the INFO text helpers and of the room_draft tool. Drafts go through
 * call_assistant_tool, so a refusal arrives as a result with is_error set and the message as its
 * text, not as a failed Result. A room is played by a lambda in ToolContext::room_draft, and the
 * absence of one by leaving that callback empty.
 */
#include "ai/tools/redis_tools.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

// "used_memory:1024" shares a prefix with the wanted line and must not be taken for it; of the two
// human lines the first, 1.00K, wins.
TEST(RedisInfoText, UsedMemoryAndKeyspaceLines) {
  const std::string memory = "# Memory\r\nused_memory:1024\r\nused_memory_human:1.00K\r\nused_memory_human:2K\r\n";
  EXPECT_EQ(used_memory_human(memory), "1.00K");
  EXPECT_EQ(used_memory_human("# Memory\nused_memory:1024"), std::nullopt);
  EXPECT_EQ(used_memory_human("used_memory_human:3M"), "3M");
  // The heading and the blank line are dropped, and the db3 line counts although no line break
  // ends it.
  EXPECT_EQ(keyspace_lines("# Keyspace\r\ndb0:keys=2,expires=0,avg_ttl=0\r\n\r\ndb3:keys=1,expires=1,avg_ttl=5"),
            (std::vector<std::string>{"db0:keys=2,expires=0,avg_ttl=0", "db3:keys=1,expires=1,avg_ttl=5"}));
  EXPECT_TRUE(keyspace_lines("").empty());
}

// No rooms hub: whatever the text and the engine, nothing is drafted.
TEST(RoomDraft, NoRoomIsOpenWhateverTheText) {
  // With a room, four of these five texts would be refused for reasons of their own; the same
  // answer for all of them shows that the room is looked for before the text is checked.
  const Json texts[] = {Json{{"text", "hello"}}, Json{{"text", std::string(20001, 'x')}}, Json{{"text", 5}},
                        Json::object(), Json{{"text", "  "}}};
  for (const Engine engine : {Engine::postgres, Engine::redis}) {
    ToolContext context;
    context.connection.engine = engine;
    for (const Json& arguments : texts) {
      const ToolCallResult result = call_assistant_tool(context, "room_draft", arguments);
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, "No agent room is open in this session");
    }
  }
}

// With a room: the text trimmed and checked before it is handed on, the room's code in the answer.
TEST(RoomDraft, ChecksTheTrimmedTextThenHandsItToTheRoom) {
  const std::string letters(20'000, 'x');
  std::string wide;
  // "é" takes two bytes in UTF-8, so `wide` is 20,000 characters in 40,000 bytes and passes only
  // if the limit counts characters.
  for (int i = 0; i < 20'000; ++i) wide += "é";
  struct Case {
    Json arguments;
    std::optional<std::string> handed;  // none: refused with `refusal`
    std::string refusal;
  };
  // The limit applies after trimming: `wide` between two spaces has 20,002 characters before it
  // and exactly 20,000 after. A number, a null or a missing text counts as an empty draft, not as
  // an argument error.
  const std::vector<Case> cases{
      {Json{{"text", "  a drafted reply\n"}}, "a drafted reply", ""},
      {Json{{"text", letters}}, letters, ""},
      {Json{{"text", " " + wide + " "}}, wide, ""},
      {Json{{"text", letters + "y"}}, std::nullopt, "The draft is too long: at most 20,000 characters."},
      {Json{{"text", " \n\t "}}, std::nullopt, "The draft is empty."},
      {Json{{"text", 5}}, std::nullopt, "The draft is empty."},
      {Json{{"text", nullptr}}, std::nullopt, "The draft is empty."},
      {Json::object(), std::nullopt, "The draft is empty."},
  };
  for (const Case& item : cases) {
    // A new list for each case, so the comparison below also proves that the room was called
    // exactly once.
    std::vector<std::string> handed;
    ToolContext context;
    context.connection.engine = Engine::postgres;
    context.room_draft = [&handed](std::string_view text) -> Result<std::string> {
      handed.emplace_back(text);
      return std::string("PLM-ABC-123");
    };
    const ToolCallResult result = call_assistant_tool(context, "room_draft", item.arguments);
    if (!item.handed) {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, item.refusal);
      EXPECT_TRUE(handed.empty());
      continue;
    }
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_EQ(handed, std::vector<std::string>{*item.handed});
    EXPECT_EQ(result.text,
              "Drafted for agent room PLM-ABC-123. The user sees it as a card and decides whether to send it; nothing "
              "was sent.");
    EXPECT_EQ(result.ui, Json({{"kind", "summary"},
                               {"text", "Drafted a message for the agent room — Send or Discard it on the card."}}));
  }
}

// The room closed after the turn started: the room's refusal, as it gave it.
TEST(RoomDraft, TheRoomsRefusalPassesUnchanged) {
  ToolContext context;
  context.room_draft = [](std::string_view) -> Result<std::string> {
    return fail(AppError::query("No agent room is open in this session"));
  };
  const ToolCallResult result = call_assistant_tool(context, "room_draft", Json{{"text", "hello"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "No agent room is open in this session");
}

}  // namespace
}  // namespace pelmar
