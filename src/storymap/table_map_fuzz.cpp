// libFuzzer target: any bytes as the arguments of the assistant's
// create_table_map, drawn against a small shop map, each table's probe
// answered by a bit of the first byte. The store sits where nothing can be
// written, so every call that passes its checks ends at the save.
// Run: table_map_fuzz -max_len=16384
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storymap/story_map_fixture.hpp"
#include "storymap/table_map_drawing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto map = std::make_shared<const pelmar::DataMap>(pelmar::story_test::shop_map());
  static const auto store = std::make_shared<const pelmar::StoryStore>(pelmar::new_story_store("/proc/self/nowhere"));
  const std::uint8_t rows = data[0];
  const auto arguments =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), nullptr, false);
  if (arguments.is_discarded()) return 0;
  pelmar::TableMapChat chat;
  chat.connection_id = "conn-1";
  chat.chat_id = "chat-1";
  chat.store = store;
  chat.chat_map = []() -> pelmar::Result<std::shared_ptr<const pelmar::DataMap>> { return map; };
  std::size_t probes = 0;
  chat.probe_has_rows = [&probes, rows](std::string_view) -> std::optional<bool> {
    const unsigned bit = probes++ % 4;
    if (bit == 3) return std::nullopt;
    return ((rows >> bit) & 1U) != 0;
  };
  (void)pelmar::run_create_table_map(chat, arguments);
  return 0;
}
