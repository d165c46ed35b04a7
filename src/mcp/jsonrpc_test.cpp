/*
 * Pins the JSON-RPC layer to exact reply bytes. Fixture tests send a request text through
 * parse_mcp_line and handle_mcp_request against a context of their own, then compare the written
 * line or its members. The plain tests cover parse faults, the id's original spelling, and the
 * agreement between the directly written tool reply and the one dumped from a tree. The last test
 * checks how a change of the program file is noticed, since that decides whether tool calls are
 * refused.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so a client name remembered in one test doesn't
// reach the next.
class JsonRpcTest : public ::testing::Test {
 protected:
  // Takes a line that parses, and returns nothing when the request is one that gets no answer.
  std::optional<Json> answer(std::string_view line) {
    auto parsed = parse_mcp_line(line);
    EXPECT_TRUE(parsed) << line;
    return handle_mcp_request(context_, *parsed);
  }
  // Writes "(none)" for silence, so that a table of expected texts can hold both outcomes.
  std::string answer_text(std::string_view line) {
    auto reply = answer(line);
    return reply ? reply_line(*reply) : std::string("(none)");
  }

  // Declared before context_, which is built with it: members are constructed in this order and
  // destroyed in reverse.
  TaskRuntime runtime_{2};
  // With an empty stamp, binaryModified is null and tool calls aren't refused as coming from an
  // updated program.
  McpContext context_{"/nonexistent/pelmar-data", ExecutableStamp{}, runtime_};
};

TEST_F(JsonRpcTest, AnswersEachMethodOrStaysSilent) {
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  // Members come out sorted by key, so "error" stands before "id" and "id" before "jsonrpc". An id
  // of null still counts as an id and is answered. A method that is absent or no string reads as
  // the empty name, and "notifications" without its slash is an ordinary unknown method. Values
  // that aren't objects get no reply.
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
  // A version the server speaks is echoed. An unknown one, a number in place of a string, and a
  // missing one all give the default.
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
  // None of the five requests above carried clientInfo, so no name has been stored yet.
  EXPECT_EQ(context_.client_name(), "");
  const auto reply = answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"a"}}})");
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(result["serverInfo"]["name"], "pelmar");
  EXPECT_EQ(result["serverInfo"]["version"], "0.5.0");
  // The fixture's stamp holds no modification time; the next test covers a stamp that does.
  EXPECT_TRUE(result["serverInfo"]["binaryModified"].is_null());
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("Pelmar exposes the database connections"));
  EXPECT_EQ(context_.client_name(), "a");
  (void)answer(R"({"id":2,"method":"initialize","params":{"clientInfo":{"name":"b"}}})");
  (void)answer(R"({"method":"initialize","params":{"clientInfo":{"name":"ignored"}}})");
  (void)answer(R"({"id":3,"method":"initialize","params":{"clientInfo":{"name":7}}})");
  // The later requests change nothing: the one naming "ignored" has no id and so is a
  // notification, and a name of 7 is no string and leaves the stored one in place.
  EXPECT_EQ(context_.client_name(), "b");
}

TEST_F(JsonRpcTest, BinaryModifiedIsLocalRfc3339) {
  // The zone lies 5 hours 30 minutes ahead of UTC without daylight saving, so the offset's minutes
  // are tested too. tzset makes the C library read the changed variable.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // A quarter of a second after the Unix epoch, converted to the file clock, whose own epoch may
  // differ. In local time that is 05:30:00.250 on the first day of 1970.
  ExecutableStamp stamp{"/x", 1,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{0}} +
                                                          std::chrono::milliseconds{250})};
  // A context of its own carries this stamp; the runtime is the fixture's.
  McpContext context("/nonexistent", stamp, runtime_);
  const auto reply = handle_mcp_request(context, Json::parse(R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ((*reply)["result"]["serverInfo"]["binaryModified"], "1970-01-01T05:30:00.250+05:30");
  // The zone belongs to the whole process, so the variable is removed for the tests that run after
  // this one.
  unsetenv("TZ");
  tzset();
}

TEST_F(JsonRpcTest, ToolListIsTheSameBytesEachTime) {
  // Compares whole lines, so a change in the order of tools or members between two calls would
  // show.
  const std::string first = answer_text(R"({"id":1,"method":"tools/list"})");
  EXPECT_EQ(answer_text(R"({"id":1,"method":"tools/list"})"), first);
  const auto tools = Json::parse(first)["result"]["tools"];
  ASSERT_TRUE(tools.is_array());
  EXPECT_EQ(tools[0]["name"], "list_connections");
  // A tool without arguments still has an object schema with an empty "properties". Comparing the
  // dumped text also fixes the absence of a "required" member.
  EXPECT_EQ(tools[0]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  for (const auto& tool : tools) {
    if (tool["name"] == "explain") {
      // The sql argument of explain is listed without a description of its own.
      EXPECT_FALSE(tool["inputSchema"]["properties"]["sql"].contains("description"));
    }
    if (tool["name"] == "query") {
      EXPECT_EQ(tool["inputSchema"]["required"], Json::parse(R"(["connection","sql"])"));
    }
  }
}

TEST(McpLineParse, FaultsBecomeParseErrors) {
  // The input ends where a key or a closing brace is due, one past the single byte, hence column 2
  // in the message.
  const auto broken = parse_mcp_line("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("parse error: ")) << broken.error().message;
  EXPECT_NE(broken.error().message.find("line 1, column 2"), std::string::npos) << broken.error().message;
  // Well-formed JSON, but 100 levels exceed the 64 allowed, so it is refused before the parser
  // sees it.
  EXPECT_FALSE(parse_mcp_line(std::string(100, '[') + std::string(100, ']')));
  // Brackets inside a string are no nesting, and the escaped quote doesn't end the string, so the
  // bracket after it doesn't count either.
  EXPECT_TRUE(parse_mcp_line(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["})"));
  // The line was never parsed, so the reply's id is null; the 16 comes from the input cap.
  EXPECT_EQ(reply_line(overlong_line_error()),
            "{\"error\":{\"code\":-32700,\"message\":\"parse error: the line is longer than 16 MiB, the most this "
            "server reads; send smaller requests\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

// The id's text as the request spelled it: the parser would turn a number
// past 64 bits into a float, and 1.5e3 into 1500.0.
TEST(McpLineParse, TheIdKeepsItsTextInTheReply) {
  struct Case {
    std::string_view request;
    // Nothing here means that raw_member_text must find no text.
    std::optional<std::string_view> id_text;
  };
  // The params case hides one id in a nested object and a second, with a closing brace before it,
  // inside a string; both are passed over because a member's value is skipped whole. A repeated
  // key gives its last value. An escaped key gives none, and neither does an array at the top,
  // even with an id inside it.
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
  // The tree's id differs from the text on purpose, so the expected line can only come from the
  // text. The number is 2^64 + 1, which no 64-bit integer holds.
  const Json reply{{"jsonrpc", "2.0"}, {"id", 1.0}, {"result", Json::object()}};
  EXPECT_EQ(reply_line(reply, std::string("18446744073709551617")),
            "{\"id\":18446744073709551617,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Here "error" sorts before "id", so the replaced member stands in the middle of the line and
  // the commas on both sides are tested.
  const Json error = jsonrpc_error(1.0, kJsonRpcMethodNotFound, "method not found: x");
  EXPECT_EQ(reply_line(error, std::string("1.5e3")),
            "{\"error\":{\"code\":-32601,\"message\":\"method not found: x\"},\"id\":1.5e3,\"jsonrpc\":\"2.0\"}\n");
}

// The id's text as the server takes it from the line: numbers and strings
// as spelled, anything else dumped.
std::optional<std::string> id_text_in(std::string_view line, const Json& request) {
  // Throws when the request has no id, so callers pass requests that hold one.
  const Json& id = request.at("id");
  // Null, an object or an array gives no text, and the reply then dumps the parsed id.
  if (!id.is_number() && !id.is_string()) return std::nullopt;
  // None also when a key before or after the id is spelled with escapes. The view is copied, so
  // the result doesn't depend on the line's buffer.
  const auto raw = raw_member_text(line, "id");
  return raw ? std::optional<std::string>(*raw) : std::nullopt;
}

// A tool call's reply is written straight to its line; every byte must be
// the one the reply's tree gave.
TEST(McpToolReply, TheLineIsTheTreesLine) {
  // Ids whose spelling a dump would change (-0, 1.5e3, escaped letters), ids that are neither
  // number nor string, and one request where an escaped key makes the raw search give up, so the
  // parsed 5 is written.
  const std::string_view requests[] = {
      R"({"id":1,"method":"tools/call"})",
      R"({"id":18446744073709551617,"method":"tools/call"})",
      R"({"id":1.5e3,"method":"tools/call"})",
      R"({"id":-0,"method":"tools/call"})",
      R"({"id":"a\u00e9\"b","method":"tools/call"})",
      R"({"id":"\u00e9t\u00e9","method":"tools/call"})",
      R"({"id":null,"method":"tools/call"})",
      R"({"id":{"b":[1,true]},"method":"tools/call"})",
      R"({"\u0069d":4,"id":5,"method":"tools/call"})",
  };
  // Empty text, quotes and backslashes, control bytes, multi-byte characters, and several kinds of
  // broken UTF-8, which both writers must replace in the same way. The explicit lengths matter for
  // the text with a zero byte, where a plain literal would be cut short.
  const std::string texts[] = {
      "",
      "{\n  \"rowCount\": 1,\n  \"rows\": [[\"a\\\\b\"]]\n}",
      std::string("\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f/", 11),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff tail",
      "cut \xe2\x82",
      "surrogate \xed\xa0\x80 and overlong \xc0\xaf",
      std::string("nul \0 inside", 12),
  };
  // 9 ids, 8 texts and both outcomes make 144 comparisons.
  for (const std::string_view request_text : requests) {
    const Json request = Json::parse(request_text);
    const std::optional<std::string> id_text = id_text_in(request_text, request);
    for (const std::string& text : texts) {
      for (const bool is_error : {false, true}) {
        const Result<std::string> outcome = is_error ? Result<std::string>(fail(AppError::query(text))) : text;
        // tool_reply_line takes finished text, so an error is turned into its text first; it must
        // be the text mcp_tool_result puts into the tree.
        const std::string shown = is_error ? tool_error_text(outcome.error()) : text;
        const Json reply{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", mcp_tool_result(outcome)}};
        EXPECT_EQ(tool_reply_line(request.at("id"), id_text, shown, is_error), reply_line(reply, id_text))
            << request_text << " / " << text;
      }
    }
  }
}

TEST_F(JsonRpcTest, AToolCallsReplyLineIsTheRequestsAnswer) {
  // Params that are no object, a name that is no string, unknown tools, an unknown connection and
  // arguments of the wrong type must give the same line on both paths.
  const std::string_view requests[] = {
      R"({"id":4,"method":"tools/call"})",
      R"({"id":"x","method":"tools/call","params":7})",
      R"({"id":12345678901234567890123,"method":"tools/call","params":{"name":"Query","arguments":{}}})",
      R"({"id":null,"method":"tools/call","params":{"name":5}})",
      R"({"id":6,"method":"tools/call","params":{"name":"query","arguments":{"connection":"none","sql":"SELECT 1"}}})",
      R"({"id":7,"method":"tools/call","params":{"name":"list_connections","arguments":[]}})",
  };
  for (const std::string_view request_text : requests) {
    const Json request = Json::parse(request_text);
    const std::optional<std::string> id_text = id_text_in(request_text, request);
    // The call runs twice, once on each path, so the comparison needs requests whose outcome
    // doesn't change between runs.
    EXPECT_EQ(tool_call_reply_line(context_, request, id_text), reply_line(*answer(request_text), id_text))
        << request_text;
  }
}

// The program's stamp is read with one stat: it must read as the file
// system library's size and time did, or every call would be refused.
TEST(ExecutableStampTest, OneStatReadsWhatTheFileSystemLibraryReads) {
  // The process id keeps test runs that share the temporary folder apart.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pelmar-stamp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "program";
  // The temporary stream closes at the end of this statement, so the 7 bytes are written before
  // the size is read.
  std::ofstream(file) << "program";
  const ExecutableStamp stamp{file, std::filesystem::file_size(file), std::filesystem::last_write_time(file)};
  EXPECT_FALSE(executable_changed(stamp));
  // One nanosecond is enough to count as a change, so the stamp must keep the time's full
  // precision. The file system has to store it as well.
  std::filesystem::last_write_time(file, *stamp.modified + std::chrono::nanoseconds(1));
  EXPECT_TRUE(executable_changed(stamp));
  std::filesystem::last_write_time(file, *stamp.modified);
  EXPECT_FALSE(executable_changed(stamp));
  // The size grows from 7 to 8 and the next line puts the old time back, so the size alone must
  // reveal the change.
  std::ofstream(file, std::ios::app) << "!";
  std::filesystem::last_write_time(file, *stamp.modified);
  EXPECT_TRUE(executable_changed(stamp));
  // A folder at the program's path doesn't pass for the program.
  EXPECT_TRUE(executable_changed(ExecutableStamp{folder, stamp.size, stamp.modified}));
  std::filesystem::remove_all(folder);
  // A missing file counts as changed.
  EXPECT_TRUE(executable_changed(stamp));
  // The file is gone here too, but a stamp without size and time has nothing to compare and never
  // reports a change.
  EXPECT_FALSE(executable_changed(ExecutableStamp{file, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace pelmar
