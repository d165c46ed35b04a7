// libFuzzer target: any bytes as a Parquet file (written to a temporary file,
// since the reader opens by path), read to its end with small limits; the
// same bytes also go to the metadata decoder as a footer and as a page header.
// Run: impexp_parquet_file_fuzz -max_len=16384
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

#include "impexp/read/parquet_meta.hpp"
#include "impexp/read/parquet_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelmar-parquet-fuzz-" + std::to_string(::getpid()) + ".parquet");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  pelmar::ReadLimits limits;
  limits.field_bytes = 4096;
  limits.max_columns = 64;
  limits.parquet_footer_bytes = 65536;
  limits.parquet_batch_bytes = 65536;
  {
    auto source = pelmar::open_parquet_source(path, limits);
    if (source) {
      while (true) {
        auto rows = (*source)->next_batch(100);
        if (!rows || rows->empty()) break;
      }
    }
  }
  // Removed once read, so that a run leaves nothing in the temporary folder.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const std::span<const std::uint8_t> bytes(data, size);
  (void)pelmar::parquet::decode_file_metadata(bytes);
  (void)pelmar::parquet::decode_page_header(bytes);
  return 0;
}
