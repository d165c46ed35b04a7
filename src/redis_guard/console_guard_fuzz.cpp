// libFuzzer target: any typed line goes through the console's tokenizer,
// check and destructive test without crashing; an accepted write never
// passes a read-only check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "redis_guard/console_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto arguments = pelmar::tokenize_redis_line(line);
  if (!arguments) return 0;
  auto writable = pelmar::check_redis_console_command(*arguments, true);
  auto read_only = pelmar::check_redis_console_command(*arguments, false);
  if (read_only && *read_only) std::abort();
  if (writable && *writable) (void)pelmar::is_destructive_redis_command(*arguments);
  return 0;
}
