#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

class JsonRpcTest : public ::testing::Test {
 protected:
  std::optional<Json> answer(std::string_view line) {
    auto parsed = parse_mcp_line(line);
    EXPECT_TRUE(parsed) << line;
    return handle_mcp_request(context_, *parsed);
  }
  std::string answer_text(std::string_view line) {
    auto reply = answer(line);
    return reply ? reply_line(*reply) : std::string("(none)");
  }

  TaskRuntime runtime_{2};
  McpContext context_{"/nonexistent/pelmar-data", ExecutableStamp{}, runtime_};
};

TEST_F(JsonRpcTest, AnswersEachMethodOrStaysSilent) {
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":"abc","method":"prompts/list"})", "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{\"prompts\":[]}}\n"},
      {R"({"id":2,"method":"resources/list","params":7})",
       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"resources\":[]}}\n"},
      {R"({"id":7,"method":"Ping"})",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: Ping\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
      {R"({"id":7})",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
      {R"({"id":7,"method":5})",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
      {R"({"id":8,"method":"notifications"})",
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: notifications\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"},
      // Notifications: no id, or a notifications/ method, whatever else.
      {R"({"jsonrpc":"2.0","method":"tools/list"})", "(none)"},
      {R"({"method":"no/such/method"})", "(none)"},
      {R"({"id":3,"method":"notifications/cancelled","params":{"requestId":1}})", "(none)"},
      {R"({"method":"notifications/initialized"})", "(none)"},
      {R"([1,2])", "(none)"},
      {R"(42)", "(none)"},
      // A call without params runs the empty tool name and fails as a tool result.
      {R"({"id":4,"method":"tools/call"})",
       "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"unknown tool: \",\"type\":\"text\"}],"
       "\"isError\":true}}\n"},
      {R"({"id":5,"method":"tools/call","params":{"name":"Query","arguments":{}}})",
       "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"unknown tool: Query\",\"type\":\"text\"}],"
       "\"isError\":true}}\n"},
  };
  for (const auto& test : cases) EXPECT_EQ(answer_text(test.request), test.reply) << test.request;
}

TEST_F(JsonRpcTest, InitializeNegotiatesAndRemembersTheClient) {
  const std::pair<std::string_view, std::string_view> versions[] = {
      {R"({"id":1,"method":"initialize"})", "2024-11-05"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", "2024-11-05"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", "2024-11-05"},
  };
  for (const auto& [request, version] : versions) {
    const auto reply = answer(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["protocolVersion"], version) << request;
  }
  EXPECT_EQ(context_.client_name(), "");
  const auto reply = answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"a"}}})");
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(result["serverInfo"]["name"], "pelmar");
  EXPECT_EQ(result["serverInfo"]["version"], "0.5.0");
  EXPECT_TRUE(result["serverInfo"]["binaryModified"].is_null());
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("Pelmar exposes the database connections"));
  EXPECT_EQ(context_.client_name(), "a");
  (void)answer(R"({"id":2,"method":"initialize","params":{"clientInfo":{"name":"b"}}})");
  (void)answer(R"({"method":"initialize","params":{"clientInfo":{"name":"ignored"}}})");
  (void)answer(R"({"id":3,"method":"initialize","params":{"clientInfo":{"name":7}}})");
  EXPECT_EQ(context_.client_name(), "b");
}

TEST_F(JsonRpcTest, BinaryModifiedIsLocalRfc3339) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  ExecutableStamp stamp{"/x", 1,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{0}} +
                                                          std::chrono::milliseconds{250})};
  McpContext context("/nonexistent", stamp, runtime_);
  const auto reply = handle_mcp_request(context, Json::parse(R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ((*reply)["result"]["serverInfo"]["binaryModified"], "1970-01-01T05:30:00.250+05:30");
  unsetenv("TZ");
  tzset();
}

TEST_F(JsonRpcTest, ToolListIsTheSameBytesEachTime) {
  const std::string first = answer_text(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(answer_text(R"({"id":1,"method":"tools/list"})"), first);
  const auto tools = Json::parse(first)["result"]["tools"];
  ASSERT_TRUE(tools.is_array());
  EXPECT_EQ(tools[0]["name"], "list_connections");
  EXPECT_EQ(tools[0]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  for (const auto& tool : tools) {
    if (tool["name"] == "explain") {
      EXPECT_FALSE(tool["inputSchema"]["properties"]["sql"].contains("description"));
    }
    if (tool["name"] == "query") {
      EXPECT_EQ(tool["inputSchema"]["required"], Json::parse(R"(["connection","sql"])"));
    }
  }
}

TEST(McpLineParse, FaultsBecomeParseErrors) {
  const auto broken = parse_mcp_line("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("parse error: ")) << broken.error().message;
  EXPECT_NE(broken.error().message.find("line 1, column 2"), std::string::npos) << broken.error().message;
  EXPECT_FALSE(parse_mcp_line(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(parse_mcp_line(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["})"));
  EXPECT_EQ(reply_line(overlong_line_error()),
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: the line is longer than 16 MiB, the most this "
            "server reads; send smaller requests\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

// The id's text as the request spelled it: the parser would turn a number
// past 64 bits into a float, and 1.5e3 into 1500.0.
TEST(McpLineParse, TheIdKeepsItsTextInTheReply) {
  struct Case {
    std::string_view request;
    std::optional<std::string_view> id_text;
  };
  const Case cases[] = {
      {R"({"id":18446744073709551617,"method":"ping"})", "18446744073709551617"},
      {R"({ "method" : "ping" , "id" : -1 })", "-1"},
      {R"({"id":1.5e3,"method":"ping"})", "1.5e3"},
      {R"({"id":1234567890123456789012345678901234567890,"method":"ping"})",
       "1234567890123456789012345678901234567890"},
      {R"({"params":{"id":5,"x":"},\"id\":6"},"id":"a\u00e9"})", R"("a\u00e9")"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"\u0069d":3})", std::nullopt},
      {R"([1,{"id":2}])", std::nullopt},
  };
  for (const Case& item : cases) {
    const std::optional<std::string_view> text = raw_member_text(item.request, "id");
    EXPECT_EQ(text, item.id_text) << item.request;
  }
  const Json reply{{"jsonrpc", "2.0"}, {"id", 1.0}, {"result", Json::object()}};
  EXPECT_EQ(reply_line(reply, std::string("18446744073709551617")),
            "{\"id\":18446744073709551617,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  const Json error = jsonrpc_error(1.0, kJsonRpcMethodNotFound, "method not found: x");
  EXPECT_EQ(reply_line(error, std::string("1.5e3")),
            "{\"error\":{\"code\":-32601,\"message\":\"method not found: x\"},\"id\":1.5e3,\"jsonrpc\":\"2.0\"}\n");
}

}  // namespace
}  // namespace pelmar
