#include "ai/tools/redis_tools.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

TEST(RedisInfoText, UsedMemoryAndKeyspaceLines) {
  const std::string memory = "# Memory\r\nused_memory:1024\r\nused_memory_human:1.00K\r\nused_memory_human:2K\r\n";
  EXPECT_EQ(used_memory_human(memory), "1.00K");
  EXPECT_EQ(used_memory_human("# Memory\nused_memory:1024"), std::nullopt);
  EXPECT_EQ(used_memory_human("used_memory_human:3M"), "3M");
  EXPECT_EQ(keyspace_lines("# Keyspace\r\ndb0:keys=2,expires=0,avg_ttl=0\r\n\r\ndb3:keys=1,expires=1,avg_ttl=5"),
            (std::vector<std::string>{"db0:keys=2,expires=0,avg_ttl=0", "db3:keys=1,expires=1,avg_ttl=5"}));
  EXPECT_TRUE(keyspace_lines("").empty());
}

// No rooms hub: whatever the text and the engine, nothing is drafted.
TEST(RoomDraft, NoRoomIsOpenWhateverTheText) {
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

}  // namespace
}  // namespace pelmar
