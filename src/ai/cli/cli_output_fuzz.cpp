// libFuzzer target: any bytes as the agent program's standard output, read
// line by line the way a turn reads it. The translation must never throw,
// never grow without the bytes that ask for it, and give only the events
// the panel knows, each of its own shape. A difference aborts.
// Run: cli_output_fuzz -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/cli/cli_output.hpp"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::set<std::string, std::less<>>& event_types() {
  static const std::set<std::string, std::less<>> kTypes = {"status",     "limits",         "block_start",
                                                            "text_delta", "thinking_delta", "tool_input",
                                                            "block_stop", "fallback",       "tool_done"};
  return kTypes;
}

void check_event(const json& event) {
  check(event.is_object() && event.contains("type") && event["type"].is_string());
  const std::string& type = event["type"].get_ref<const std::string&>();
  check(event_types().contains(type));
  if (type == "block_start" || type == "text_delta" || type == "thinking_delta" || type == "tool_input" ||
      type == "block_stop") {
    check(event["block"].is_number_unsigned());
  }
  if (type == "text_delta" || type == "thinking_delta" || type == "status") check(event["text"].is_string());
  if (type == "tool_input") check(event["input"].is_object());
  if (type == "tool_done") {
    check(event["text"].is_string() && event["isError"].is_boolean());
    check(event["text"].get_ref<const std::string&>().size() <= 2000 * 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmar::CliOutputState state;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const json line = json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) {
      for (const json& event : pelmar::translate_cli_line(state, line)) check_event(event);
      pelmar::mcp_server_connected(line.is_object() && line.contains("mcp_servers") ? line["mcp_servers"] : json());
    }
    // A message's blocks are the ones its lines started: never more than the input's bytes.
    if (state.stream) check(state.stream->blocks.size() <= size);
    start = end + 1;
  }
  if (state.result) {
    if (const auto usage = pelmar::cli_usage(*state.result)) {
      for (const char* key : {"input", "output", "cacheRead", "cacheWrite"}) {
        check((*usage)["usage"][key].is_number_unsigned());
      }
    }
    check(!pelmar::cli_error_message(*state.result).empty());
  }
  return 0;
}
