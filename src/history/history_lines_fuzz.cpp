// libFuzzer target: any bytes as a history file (one JSON array, or one entry
// a line). What it reads, written back one entry a line, reads as the same
// entries. A difference aborts. Run: history_lines_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history/history_store.hpp"
#include "records/record_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = pelmar::parse_history_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries || entries->empty()) return 0;
  std::string lines;
  for (const pelmar::HistoryEntry& entry : *entries) {
    auto line = pelmar::record::to_compact_json(entry);
    if (!line) std::abort();
    lines += *line + '\n';
  }
  const auto again = pelmar::parse_history_text(lines);
  if (!again || !(*again == *entries)) std::abort();
  return 0;
}
