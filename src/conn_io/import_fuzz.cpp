// libFuzzer target: any bytes as the text of a connections file through the
// import preview, against a small saved list. Run: conn_io_import_fuzz -max_len=4096
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "conn_io/import_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<pelmar::ConnectionConfig> saved = [] {
    pelmar::ConnectionConfig config;
    config.id = "saved-1";
    config.name = "Main";
    config.is_production = true;
    return std::vector<pelmar::ConnectionConfig>{config};
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelmar::preview_connections_import(text, saved);
  return 0;
}
