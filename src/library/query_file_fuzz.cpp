// libFuzzer target: any bytes through the query file's decoder, header
// parser and header replacement, and the history file's parser and the
// secret scrubbing it applies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/history_store.hpp"
#include "history/secret_scrub.hpp"
#include "library/library_charts.hpp"
#include "library/query_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto text = pelmar::decode_library_text(bytes, "fuzz.sql")) {
    const auto parsed = pelmar::parse_library_header(*text);
    (void)pelmar::replace_library_header(*text, parsed.header);
    (void)pelmar::set_chart_header_line(*text, "c.vl.json");
  }
  (void)pelmar::parse_history_text(bytes);
  (void)pelmar::scrub_secret_text(bytes);
  return 0;
}
