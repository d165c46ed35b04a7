/*
 * Turns the agent program's output lines, already parsed as JSON, into events, and reads the usage
 * and error text from its result line. translate_cli_line sorts lines by type and hands stream
 * events to translate_stream_event, which works on the StreamState of the message in progress. A
 * message start opens that state and a message stop closes it, moving block_base on so that block
 * numbers keep rising through the run. Lines must therefore arrive in output order with one
 * CliOutputState per run.
 */
#include "ai/cli/cli_output.hpp"

#include <fmt/format.h>

#include "ai/cli/cli_options.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using nlohmann::json;

// Counted in characters, not bytes: UTF-8 text cut to this length can still take 8000 bytes.
constexpr std::size_t kToolDoneChars = 2000;
constexpr std::string_view kToolPrefix = "mcp__pelmar__";
// A message has a few dozen blocks; an index past this is no block of one
// (and a block list grown to it would take the whole memory).
constexpr std::size_t kMaxMessageBlocks = 4096;
// The input is kept only to show the call; the agent program sends the call
// itself to Pelmar's own server, which bounds it there.
constexpr std::size_t kMaxShownToolInputBytes = std::size_t{1} << 20;

// A missing key or a value that is no object gives a reference to one shared null, so calls can be
// nested without checks between them. Otherwise the reference points into the object passed in,
// which must outlive it.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string text_or(const json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// Each round steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut never
// splits a character. With count 1, the bytes C3 A9 61 give at = 2 and keep both bytes of the
// first character.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::vector<json> tool_done_events(const json& line) {
  std::vector<json> events;
  const json& content = member(member(line, "message"), "content");
  if (!content.is_array()) return events;
  for (const json& element : content) {
    if (member(element, "type") != "tool_result") continue;
    const json& body = member(element, "content");
    std::string text;
    if (body.is_string()) {
      text = body.get<std::string>();
    } else if (body.is_array()) {
      // A flag rather than a test for empty text, so an empty first part still gets its line
      // break: "" and "b" give "\nb". Parts without text are skipped before the separator is
      // added.
      bool first = true;
      for (const json& part : body) {
        const json& part_text = member(part, "text");
        if (!part_text.is_string()) continue;
        if (!first) text += "\n";
        text += part_text.get<std::string>();
        first = false;
      }
    }
    // Only a JSON true counts as an error; a missing is_error or the string "true" gives false.
    events.push_back({{"type", "tool_done"},
                      {"toolUseId", member(element, "tool_use_id")},
                      {"isError", member(element, "is_error") == true},
                      {"text", first_chars(text, kToolDoneChars)}});
  }
  return events;
}

// Missing, fractional and negative indexes give nullopt, and so does an unsigned value past the
// int64 range, which reads as negative here. The caller picks the substitute: a block start takes
// the next free position, a delta or stop takes block 0.
std::optional<std::size_t> index_of(const json& event) {
  const json& index = member(event, "index");
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) return index.get<std::size_t>();
  return std::nullopt;
}

// Adds the length of the block list, gaps included, so a first message with two blocks makes the
// next one start at 2. Without an open message it does nothing, so a stop followed by a start does
// not count a message twice.
void close_stream(CliOutputState& state) {
  if (!state.stream) return;
  state.block_base += state.stream->blocks.size();
  state.stream.reset();
}

json strip_tool_prefix(json event) {
  const json& name = member(event, "name");
  if (name.is_string() && name.get_ref<const std::string&>().starts_with(kToolPrefix)) {
    event["name"] = name.get<std::string>().substr(kToolPrefix.size());
  }
  return event;
}

// The caller has checked that partial is a string. Once one piece would pass the cap, the block is
// marked cut and later pieces are dropped even if they would fit, since a tail without its
// beginning is no input to show.
void append_tool_input(StreamState& stream, std::pair<const std::size_t, std::string>& buffer, const json& partial) {
  if (stream.cut_inputs.contains(buffer.first)) return;
  const std::string& piece = partial.get_ref<const std::string&>();
  if (buffer.second.size() + piece.size() <= kMaxShownToolInputBytes) {
    buffer.second += piece;
    return;
  }
  stream.cut_inputs.insert(buffer.first);
  // Swapping with a temporary gives the memory back; clear() could keep the capacity.
  std::string().swap(buffer.second);
}

}  // namespace

bool mcp_server_connected(const json& servers) {
  if (!servers.is_array()) return false;
  for (const json& server : servers) {
    if (member(server, "name") == "pelmar" && member(server, "status") == "connected") return true;
  }
  return false;
}

// The state is keyed by the index within the message, while events carry index + base, the
// position within the run. Unknown event types give an empty list; only a streamed error gives the
// Unexpected text.
Expected<std::vector<json>, std::string> translate_stream_event(StreamState& stream, const json& event) {
  std::vector<json> events;
  const std::string type = text_or(member(event, "type"), "");
  if (type == "error") {
    const json& error = member(event, "error");
    return Unexpected<std::string>(fmt::format("{}: {}", text_or(member(error, "type"), "error"),
                                               text_or(member(error, "message"), "the API reported an error")));
  }
  if (type == "content_block_start") {
    const std::size_t index = index_of(event).value_or(stream.blocks.size());
    // Has to come before the resize below, which would otherwise grow the list to whatever index
    // the line names.
    if (index >= kMaxMessageBlocks) return events;
    const json block = member(event, "content_block");
    const std::string kind = text_or(member(block, "type"), "");
    const std::size_t number = index + stream.base;
    if (kind == "tool_use") {
      // Creating the entry is what marks this block as a tool call for later deltas and its stop.
      // A block started again at the same index begins with an empty input and without the cut
      // mark.
      stream.tool_inputs[index].clear();
      stream.cut_inputs.erase(index);
      events.push_back({{"type", "block_start"},
                        {"block", number},
                        {"kind", "tool_use"},
                        {"toolUseId", member(block, "id")},
                        {"name", member(block, "name")}});
    } else if (kind == "text" || kind == "thinking" || kind == "redacted_thinking") {
      events.push_back({{"type", "block_start"}, {"block", number}, {"kind", kind}});
      const json& initial = member(block, "text");
      // A block may start with text already in it; block_start carries none, so that text follows
      // as a delta of its own.
      if (kind == "text" && initial.is_string() && !initial.get_ref<const std::string&>().empty()) {
        events.push_back({{"type", "text_delta"}, {"block", number}, {"text", initial}});
      }
    } else if (kind == "fallback") {
      events.push_back({{"type", "fallback"},
                        {"from", member(member(block, "from"), "model")},
                        {"to", member(member(block, "to"), "model")}});
    }
    // Skipped positions are filled with null. Blocks of a kind not handled above are stored too,
    // so they still count when close_stream moves the base on.
    if (stream.blocks.size() <= index) stream.blocks.resize(index + 1);
    stream.blocks[index] = block;
  } else if (type == "content_block_delta") {
    const std::size_t index = index_of(event).value_or(0);
    if (index >= stream.blocks.size()) return events;
    const json& delta = member(event, "delta");
    const std::string delta_type = text_or(member(delta, "type"), "");
    const std::size_t number = index + stream.base;
    if (delta_type == "text_delta") {
      events.push_back({{"type", "text_delta"}, {"block", number}, {"text", text_or(member(delta, "text"), "")}});
    } else if (delta_type == "thinking_delta") {
      const std::string thinking = text_or(member(delta, "thinking"), "");
      if (!thinking.empty()) events.push_back({{"type", "thinking_delta"}, {"block", number}, {"text", thinking}});
    } else if (delta_type == "input_json_delta") {
      const auto buffer = stream.tool_inputs.find(index);
      const json& partial = member(delta, "partial_json");
      if (buffer != stream.tool_inputs.end() && partial.is_string()) append_tool_input(stream, *buffer, partial);
    }
  } else if (type == "content_block_stop") {
    const std::size_t index = index_of(event).value_or(0);
    const std::size_t number = index + stream.base;
    if (const auto buffer = stream.tool_inputs.find(index); buffer != stream.tool_inputs.end()) {
      if (stream.cut_inputs.contains(index)) {
        events.push_back({{"type", "status"},
                          {"text", fmt::format("A tool call's input is longer than {} MiB, so it isn't shown.",
                                               kMaxShownToolInputBytes >> 20)}});
      }
      json input = json::object();
      // Parsing runs without exceptions, and a discarded value is no object. Empty, broken or cut
      // input, or a valid array, thus leaves the empty object, so input is an object in every
      // tool_input event.
      if (!is_blank(buffer->second)) {
        json parsed = json::parse(buffer->second, nullptr, false);
        if (parsed.is_object()) input = std::move(parsed);
      }
      const json id = index < stream.blocks.size() ? member(stream.blocks[index], "id") : json();
      events.push_back({{"type", "tool_input"}, {"block", number}, {"toolUseId", id}, {"input", std::move(input)}});
    }
    events.push_back({{"type", "block_stop"}, {"block", number}});
  }
  return events;
}

std::vector<json> translate_cli_line(CliOutputState& state, const json& line) {
  const json& type = member(line, "type");
  if (!type.is_string()) return {};
  const std::string& kind = type.get_ref<const std::string&>();
  if (kind == "user") return tool_done_events(line);
  if (kind == "system") {
    const json& subtype = member(line, "subtype");
    if (subtype == "init") {
      // Set before the server check, so it holds even when the tools did not connect.
      state.init_seen = true;
      if (mcp_server_connected(member(line, "mcp_servers"))) return {};
      return {{{"type", "status"}, {"text", "Pelmar's tools did not connect — answers may be limited."}}};
    }
    if (subtype == "api_retry") return {{{"type", "status"}, {"text", "The Claude API is busy — retrying…"}}};
    return {};
  }
  if (kind == "result") {
    // Gives no event; the line is kept for cli_usage and cli_error_message, and a later result
    // replaces an earlier one.
    state.result = line;
    return {};
  }
  if (kind == "rate_limit_event") return {{{"type", "limits"}, {"info", member(line, "rate_limit_info")}}};
  if (kind != "stream_event") return {};
  // A sub-agent's own messages stay inside the agent program.
  if (member(line, "parent_tool_use_id").is_string()) return {};
  const json& event = member(line, "event");
  const json& event_type = member(event, "type");
  if (event_type == "message_start") {
    // Closing first covers a message that never got its message_stop: its blocks enter block_base
    // before the new state copies it.
    close_stream(state);
    state.stream = StreamState{.blocks = {}, .tool_inputs = {}, .base = state.block_base, .cut_inputs = {}};
  }
  std::vector<json> events;
  if (state.stream) {
    auto translated = translate_stream_event(*state.stream, event);
    // The text of a streamed error is dropped here; only a direct caller of translate_stream_event
    // gets it.
    if (translated) {
      for (json& translated_event : *translated) events.push_back(strip_tool_prefix(std::move(translated_event)));
    }
  }
  if (event_type == "message_stop") close_stream(state);
  return events;
}

// Gives nullopt only when there is no usage key. A usage that is null still gives an event, with
// all four counts 0, as does a negative or non-integer count for its own field.
std::optional<json> cli_usage(const json& result) {
  if (!result.is_object() || !result.contains("usage")) return std::nullopt;
  const json& usage = result["usage"];
  auto count = [&](const char* key) {
    const json& value = member(usage, key);
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 ? value.get<std::uint64_t>() : std::uint64_t{0};
  };
  return json{{"type", "usage"},
              {"usage",
               {{"input", count("input_tokens")},
                {"output", count("output_tokens")},
                {"cacheRead", count("cache_read_input_tokens")},
                {"cacheWrite", count("cache_creation_input_tokens")}}},
              {"costUsd", member(result, "total_cost_usd")},
              {"durationMs", member(result, "duration_ms")}};
}

// The result string comes first, then the error strings joined with "; ". If what was found is
// blank, the subtype is named instead, as in "Claude Code reported error_max_turns".
std::string cli_error_message(const json& result) {
  std::string text;
  const json& said = member(result, "result");
  if (said.is_string()) {
    text = said.get<std::string>();
  } else if (const json& errors = member(result, "errors"); errors.is_array()) {
    bool first = true;
    for (const json& error : errors) {
      if (!error.is_string()) continue;
      if (!first) text += "; ";
      text += error.get<std::string>();
      first = false;
    }
  }
  if (is_blank(text)) text = fmt::format("Claude Code reported {}", text_or(member(result, "subtype"), "an error"));
  const std::string lowered = ascii_lowered(text);
  // Searched in a lowered copy so that the message keeps its own case. "not logged in" does not
  // contain "login" and needs its own search; "authenticat" covers both "authenticate" and
  // "authentication".
  if (lowered.find("login") != std::string::npos || lowered.find("not logged in") != std::string::npos ||
      lowered.find("authenticat") != std::string::npos) {
    return fmt::format("{} — open {}, run `claude`, and sign in with /login.", text, kAgentTerminalText);
  }
  return text;
}

}  // namespace pelmar
