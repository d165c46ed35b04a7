// libFuzzer target: any bytes as a delimited file. The first byte picks the
// delimiter, the quote, the header and the encoding; the rest is the file,
// read to its end with small limits. Run: impexp_csv_records_fuzz -max_len=4096
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "impexp/read/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  pelmar::ReadOptions options;
  options.header = (flags & 1) != 0;
  options.quote = (flags & 2) != 0 ? "\"" : "'";
  options.empty_is_null = (flags & 4) != 0;
  options.null_token = (flags & 8) != 0 ? std::optional<std::string>("NULL") : std::nullopt;
  options.limits.field_bytes = 64;
  options.limits.record_bytes = 256;
  options.limits.max_columns = 16;
  options.limits.header_bytes = 128;
  const char delimiters[] = {',', ';', '\t', '|'};
  const char* encodings[] = {"utf-8", "windows-1252", "utf-16le", "shift_jis"};
  pelmar::ImportStream stream;
  stream.reader = pelmar::memory_reader(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  stream.bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  stream.file_bytes = size - 1;
  auto source =
      pelmar::csv_source_over(std::move(stream), encodings[(flags >> 4) & 3], delimiters[(flags >> 6) & 3], options);
  if (!source) return 0;
  while (true) {
    auto rows = (*source)->next_batch(3);
    if (!rows || rows->empty()) break;
  }
  return 0;
}
