// libFuzzer target: any bytes read as Redis replies and turned into the JSON
// the window, the assistant and the MCP server get. The JSON must serialise
// (the writer refuses text that isn't UTF-8) and every stream text and
// rendering must be valid UTF-8; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "drivers/redis/redis_json.hpp"
#include "resp/resp.hpp"
#include "text/text.hpp"

namespace {

void check_text(std::string_view text) {
  if (!pelmar::is_valid_utf8(text)) std::abort();
}

void check_reply(const pelmar::RespValue& reply) {
  try {
    (void)pelmar::redis_reply_to_json(reply).dump();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  check_text(pelmar::describe_resp(reply));
  if (!reply.is_aggregate()) return;
  bool binary = false;
  for (const pelmar::StreamEntry& entry : pelmar::stream_entries_from_reply(reply.elements, binary)) {
    check_text(entry.id);
    for (const auto& [field, value] : entry.fields) {
      check_text(field);
      check_text(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmar::RespLimits limits;
  limits.max_bulk_bytes = 1 << 20;
  limits.max_elements = 1 << 16;
  pelmar::RespParser parser(limits);
  parser.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    auto reply = parser.next();
    if (!reply || !*reply) return 0;
    check_reply(**reply);
  }
}
