// libFuzzer target: any bytes as a story-map file read from the data folder.
// A file that reads must be written back, compact and as the store saves it,
// to text that reads as the same file, and its list entry must be made
// without fault. A difference aborts.
// Run: story_file_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/record_io.hpp"
#include "records/story_map.hpp"
#include "storymap/story_map_listing.hpp"
#include "text/text.hpp"

namespace {

bool reads_back(const pelmar::Expected<std::string, std::string>& text, const pelmar::StoryFile& file) {
  if (!text) return false;
  const auto again = pelmar::record::read_text<pelmar::StoryFile>(*text);
  return again && *again == file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The store refuses bytes that aren't UTF-8 before they reach the reader.
  if (!pelmar::is_valid_utf8(bytes)) return 0;
  const auto file = pelmar::record::read_text<pelmar::StoryFile>(bytes);
  if (!file) return 0;
  if (!reads_back(pelmar::record::to_compact_json(*file), *file)) std::abort();
  if (!reads_back(pelmar::record::to_file_json(*file), *file)) std::abort();
  (void)pelmar::story_map_summary_of("0f8fad5b-d9cb-469f-a165-70867728950e.json",
                                     [&file](std::string_view) -> pelmar::Result<pelmar::StoryFile> { return *file; });
  return 0;
}
