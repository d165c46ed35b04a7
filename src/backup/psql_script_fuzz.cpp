// libFuzzer target: any bytes through the restore's reading of a psql
// script. Run: backup_psql_script_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/psql_script_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pelmar::check_psql_script_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
