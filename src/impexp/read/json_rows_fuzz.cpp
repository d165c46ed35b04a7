// libFuzzer target: any bytes as a JSON or NDJSON file (the first byte picks
// the mode and the header), read to its end with small limits.
// Run: impexp_json_rows_fuzz -max_len=4096
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "impexp/read/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  pelmar::ReadOptions options;
  options.header = (flags & 2) != 0;
  options.limits.record_bytes = 512;
  options.limits.max_columns = 16;
  options.limits.json_depth = 8;
  pelmar::ImportStream stream;
  stream.reader = pelmar::memory_reader(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  stream.bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  stream.file_bytes = size - 1;
  auto source = pelmar::json_source_over(std::move(stream), "utf-8", options,
                                         (flags & 1) != 0 ? pelmar::JsonMode::array : pelmar::JsonMode::lines);
  if (!source) return 0;
  while (true) {
    auto rows = (*source)->next_batch(3);
    if (!rows || rows->empty()) break;
  }
  (void)(*source)->warnings();
  return 0;
}
