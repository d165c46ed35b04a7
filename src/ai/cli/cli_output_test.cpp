/*
 * Feeds hand-built output lines through translate_cli_line and compares the complete list of
 * events, then checks what is read from result lines. The small helpers wrap a block or delta in
 * the same two layers the agent program prints, a stream_event line around an event. Block numbers
 * and open messages live in CliOutputState, so a test's lines share one state and their order
 * matters.
 */
#include "ai/cli/cli_output.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using nlohmann::json;

json stream(json event) { return {{"type", "stream_event"}, {"event", std::move(event)}}; }
json start(std::size_t index, json block) {
  return stream({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}
json delta(std::size_t index, json value) {
  return stream({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(value)}});
}
json stop(std::size_t index) { return stream({{"type", "content_block_stop"}, {"index", index}}); }
const json kMessageStart = stream({{"type", "message_start"}});
const json kMessageStop = stream({{"type", "message_stop"}});

// The events of all lines are joined into one list, so a line that gives nothing leaves no trace
// in it. The state belongs to the caller, who can go on with it or look into it afterwards.
std::vector<json> translate_all(const std::vector<json>& lines, CliOutputState& state) {
  std::vector<json> events;
  for (const json& line : lines) {
    for (json& event : translate_cli_line(state, line)) events.push_back(std::move(event));
  }
  return events;
}

// Block numbers show how messages are chained. In the case with two messages, the first starts two
// blocks and gets no message_stop; the next message_start closes it, so its block 0 is numbered 2.
// That message holds one block, and the third therefore begins at 3.
TEST(TranslateCliLine, SequencesOfLines) {
  // Longer than the 2000 characters a tool result may show, so the expected text is cut to exactly
  // 2000.
  const std::string long_text(3000, 'x');
  struct Case {
    const char* name;
    // An empty thinking delta gives no event, while a text delta without text gives one with an
    // empty string; the first case holds both. A delta for block 5, which was never started, gives
    // nothing.
    std::vector<json> lines;
    // Block numbers are written here as plain ints although the translation makes them unsigned;
    // JSON numbers compare by value, so both match.
    std::vector<json> events;
  };
  // In the case past the cap, the first piece has 700,008 bytes and the second 700,000. Together
  // they pass 1,048,576, so the second piece marks the input as cut and the closing piece is
  // dropped. The stop then gives the status, an empty input and the block_stop, in that order. In
  // the case on large indexes, 4096 is the first one refused and 4095 the last one taken; the huge
  // one still fits a signed 64-bit integer, so it is the block limit that drops it.
  const Case cases[] = {
      {"thinking, text and a tool call with its input",
       {kMessageStart, start(0, {{"type", "thinking"}}), delta(0, {{"type", "thinking_delta"}, {"thinking", "hm"}}),
        delta(0, {{"type", "thinking_delta"}, {"thinking", ""}}), stop(0), start(1, {{"type", "text"}, {"text", "Hi"}}),
        delta(1, {{"type", "text_delta"}}),
        start(2, {{"type", "tool_use"}, {"id", "tu1"}, {"name", "mcp__pelmar__run_query"}}),
        delta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"sql\":"}}),
        delta(2, {{"type", "input_json_delta"}, {"partial_json", "\"select 1\"}"}}), stop(2), kMessageStop},
       {{{"type", "block_start"}, {"block", 0}, {"kind", "thinking"}},
        {{"type", "thinking_delta"}, {"block", 0}, {"text", "hm"}},
        {{"type", "block_stop"}, {"block", 0}},
        {{"type", "block_start"}, {"block", 1}, {"kind", "text"}},
        {{"type", "text_delta"}, {"block", 1}, {"text", "Hi"}},
        {{"type", "text_delta"}, {"block", 1}, {"text", ""}},
        {{"type", "block_start"}, {"block", 2}, {"kind", "tool_use"}, {"toolUseId", "tu1"}, {"name", "run_query"}},
        {{"type", "tool_input"}, {"block", 2}, {"toolUseId", "tu1"}, {"input", {{"sql", "select 1"}}}},
        {{"type", "block_stop"}, {"block", 2}}}},
      {"two messages are numbered on, also without a message_stop",
       {kMessageStart, start(0, {{"type", "text"}}), start(1, {{"type", "text"}}), kMessageStart,
        start(0, {{"type", "text"}}), kMessageStop, kMessageStart, start(0, {{"type", "text"}})},
       {{{"type", "block_start"}, {"block", 0}, {"kind", "text"}},
        {{"type", "block_start"}, {"block", 1}, {"kind", "text"}},
        {{"type", "block_start"}, {"block", 2}, {"kind", "text"}},
        {{"type", "block_start"}, {"block", 3}, {"kind", "text"}}}},
      {"sub-agent lines and events outside a message give nothing",
       {start(0, {{"type", "text"}}),
        {{"type", "stream_event"}, {"parent_tool_use_id", "p"}, {"event", {{"type", "message_start"}}}},
        kMessageStart,
        {{"type", "stream_event"}, {"parent_tool_use_id", "p"}, {"event", start(0, {{"type", "text"}})["event"]}},
        delta(5, {{"type", "text_delta"}, {"text", "unstarted"}})},
       {}},
      {"broken or missing tool input is an empty object; a bare prefix name is empty",
       {kMessageStart, start(0, {{"type", "tool_use"}, {"id", "a"}, {"name", "mcp__pelmar__"}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", "[1,"}}), stop(0)},
       {{{"type", "block_start"}, {"block", 0}, {"kind", "tool_use"}, {"toolUseId", "a"}, {"name", ""}},
        {{"type", "tool_input"}, {"block", 0}, {"toolUseId", "a"}, {"input", json::object()}},
        {{"type", "block_stop"}, {"block", 0}}}},
      {"an input past the cap is said and shown empty; the next call's is whole",
       {kMessageStart, start(0, {{"type", "tool_use"}, {"id", "big"}, {"name", "mcp__pelmar__run_query"}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"sql\":\"" + std::string(700'000, 'x')}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", std::string(700'000, 'x')}}),
        delta(0, {{"type", "input_json_delta"}, {"partial_json", "\"}"}}), stop(0),
        start(1, {{"type", "tool_use"}, {"id", "small"}, {"name", "mcp__pelmar__run_query"}}),
        delta(1, {{"type", "input_json_delta"}, {"partial_json", "{\"sql\":\"select 1\"}"}}), stop(1)},
       {{{"type", "block_start"}, {"block", 0}, {"kind", "tool_use"}, {"toolUseId", "big"}, {"name", "run_query"}},
        {{"type", "status"}, {"text", "A tool call's input is longer than 1 MiB, so it isn't shown."}},
        {{"type", "tool_input"}, {"block", 0}, {"toolUseId", "big"}, {"input", json::object()}},
        {{"type", "block_stop"}, {"block", 0}},
        {{"type", "block_start"}, {"block", 1}, {"kind", "tool_use"}, {"toolUseId", "small"}, {"name", "run_query"}},
        {{"type", "tool_input"}, {"block", 1}, {"toolUseId", "small"}, {"input", {{"sql", "select 1"}}}},
        {{"type", "block_stop"}, {"block", 1}}}},
      {"a block numbered past any message's is left out",
       {kMessageStart, start(4'000'000'000'000'000'000, {{"type", "text"}}), start(4096, {{"type", "text"}}),
        start(4095, {{"type", "text"}})},
       {{{"type", "block_start"}, {"block", 4095}, {"kind", "text"}}}},
      {"a streamed error gives nothing",
       {kMessageStart, stream({{"type", "error"}, {"error", {{"type", "overloaded_error"}}}})},
       {}},
      {"tool results, notices, limits and a fallback",
       {{{"type", "user"},
         {"message",
          {{"content",
            {{{"type", "tool_result"},
              {"tool_use_id", "t1"},
              {"is_error", "true"},
              {"content", {{{"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}}},
             {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"is_error", true}, {"content", long_text}},
             {{"type", "text"}, {"text", "skipped"}}}}}}},
        {{"type", "system"}, {"subtype", "init"}, {"mcp_servers", {{{"name", "pelmar"}, {"status", "failed"}}}}},
        {{"type", "system"}, {"subtype", "init"}, {"mcp_servers", {{{"name", "pelmar"}, {"status", "connected"}}}}},
        {{"type", "system"}, {"subtype", "api_retry"}},
        {{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed_warning"}}}},
        {{"type", "assistant"}},
        kMessageStart,
        start(0, {{"type", "fallback"}, {"from", {{"model", "opus"}}}, {"to", {{"model", "sonnet"}}}})},
       {{{"type", "tool_done"}, {"toolUseId", "t1"}, {"isError", false}, {"text", "a\nb"}},
        {{"type", "tool_done"}, {"toolUseId", "t2"}, {"isError", true}, {"text", std::string(2000, 'x')}},
        {{"type", "status"}, {"text", "Pelmar's tools did not connect — answers may be limited."}},
        {{"type", "status"}, {"text", "The Claude API is busy — retrying…"}},
        {{"type", "limits"}, {"info", {{"status", "allowed_warning"}}}},
        {{"type", "fallback"}, {"from", "opus"}, {"to", "sonnet"}}}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so numbering starts at 0 and no open message carries over.
    CliOutputState state;
    // Compared as whole arrays: an extra, missing or misplaced event fails the case too.
    EXPECT_EQ(json(translate_all(c.lines, state)), json(c.events)) << c.name;
  }
}

TEST(TranslateCliLine, ResultLineIsKeptAndInitSeen) {
  CliOutputState state;
  // Without mcp_servers the server counts as not connected, but the init line is still noted as
  // seen.
  translate_cli_line(state, {{"type", "system"}, {"subtype", "init"}});
  translate_cli_line(state, {{"type", "result"}, {"subtype", "error"}});
  // The second result line has to replace the first, as the check on the subtype shows.
  translate_cli_line(state, {{"type", "result"}, {"subtype", "success"}});
  EXPECT_TRUE(state.init_seen);
  EXPECT_EQ(state.result.value()["subtype"], "success");
}

TEST(CliResult, UsageAndErrorMessages) {
  EXPECT_EQ(cli_usage({{"type", "result"}}), std::nullopt);
  // The key is there, so an event comes back even though its value is null; cost and duration are
  // passed on as null rather than 0.
  EXPECT_EQ(cli_usage({{"usage", nullptr}}).value(),
            json({{"type", "usage"},
                  {"usage", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
                  {"costUsd", nullptr},
                  {"durationMs", nullptr}}));
  // The -1 is reported as 0, and so are the two counts that are missing.
  EXPECT_EQ(cli_usage({{"usage", {{"input_tokens", 5}, {"cache_read_input_tokens", -1}}},
                       {"total_cost_usd", 0.25},
                       {"duration_ms", 900}})
                .value()["usage"],
            json({{"input", 5}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}));

  // The rows follow the order in which a text is looked for. The login row keeps the program's own
  // words and adds the hint after them; the number 1 among the errors is skipped without a stray
  // separator. An empty error list falls back to the subtype, and a blank result without a subtype
  // falls back to "an error".
  const std::pair<json, std::string> cases[] = {
      {{{"result", "Invalid API key · Please run /login"}},
       "Invalid API key · Please run /login — open a terminal, run `claude`, and sign in with /login."},
      {{{"errors", {"a", 1, "b"}}}, "a; b"},
      {{{"errors", json::array()}, {"subtype", "error_max_turns"}}, "Claude Code reported error_max_turns"},
      {{{"result", "  "}}, "Claude Code reported an error"},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(cli_error_message(line), message) << line;
}

}  // namespace
}  // namespace pelmar
