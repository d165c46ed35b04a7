// libFuzzer target: any bytes as a history file (one JSON array, or one entry
// a line). What it reads, written back one entry a line, reads as as many
// entries, which write the same lines again (bytes that aren't UTF-8 become
// U+FFFD once). A difference aborts. Run: history_lines_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_store.hpp"
#include "records/record_io.hpp"

namespace {

std::string lines_of(const std::vector<pelmar::HistoryEntry>& entries) {
  std::string lines;
  for (const pelmar::HistoryEntry& entry : entries) {
    auto line = pelmar::record::to_compact_json(entry);
    if (!line) std::abort();
    lines += *line + '\n';
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = pelmar::parse_history_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries || entries->empty()) return 0;
  const std::string lines = lines_of(*entries);
  const auto again = pelmar::parse_history_text(lines);
  if (!again || again->size() != entries->size() || lines_of(*again) != lines) std::abort();
  return 0;
}
