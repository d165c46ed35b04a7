// libFuzzer target: any bytes an agent writes to the MCP server, whole and in
// two pieces, must cut into the same lines (or the same overlong and invalid
// ends), and each line must parse or give a parse error whose reply writes;
// never a crash, a loop or deep recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/line_reader.hpp"

namespace {

std::vector<std::string> cut(std::string_view first, std::string_view second) {
  pelmar::McpLineReader reader(64);
  std::vector<std::string> events;
  const auto drain = [&] {
    while (auto event = reader.next()) {
      if (const auto* line = std::get_if<std::string>(&*event)) {
        events.push_back("L" + *line);
      } else if (std::holds_alternative<pelmar::McpOverlongLine>(*event)) {
        events.push_back("O");
      } else {
        events.push_back("I");
      }
    }
  };
  reader.feed(first);
  drain();
  reader.feed(second);
  drain();
  reader.finish();
  drain();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> whole = cut(bytes, {});
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  if (cut(bytes.substr(0, split), bytes.substr(split)) != whole) std::abort();
  for (const std::string& event : whole) {
    if (event.front() != 'L') continue;
    auto parsed = pelmar::parse_mcp_line(std::string_view(event).substr(1));
    const nlohmann::json reply =
        parsed
            ? pelmar::jsonrpc_error(parsed->is_object() && parsed->contains("id") ? (*parsed)["id"] : nullptr, 1, "x")
            : pelmar::jsonrpc_error(nullptr, pelmar::kJsonRpcParseError, parsed.error().message);
    if (pelmar::reply_line(reply).back() != '\n') std::abort();
  }
  return 0;
}
