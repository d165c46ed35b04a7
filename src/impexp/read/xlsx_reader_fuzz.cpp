// libFuzzer target: any bytes as an XLSX file (written to a temporary file,
// since workbooks are opened by path), read to its end with small limits.
// Run: impexp_xlsx_reader_fuzz -max_len=16384
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "impexp/read/xlsx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelmar-xlsx-fuzz-" + std::to_string(::getpid()) + ".xlsx");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  pelmar::ReadOptions options;
  options.limits.field_bytes = 4096;
  options.limits.max_columns = 64;
  options.limits.sheet_cells = 10000;
  auto source = pelmar::open_xlsx_source(path, options);
  if (source) {
    while (true) {
      auto rows = (*source)->next_batch(100);
      if (!rows || rows->empty()) break;
    }
  }
  (void)pelmar::list_workbook_sheets(path, options.limits);
  return 0;
}
