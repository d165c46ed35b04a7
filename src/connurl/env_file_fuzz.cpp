// libFuzzer target: any bytes through the .env reader (which feeds its URL
// variables to the connection-text reader). Run: connurl_env_file_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connurl/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pelmar::connurl::parse_env_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
