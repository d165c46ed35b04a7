// libFuzzer target: any text as a typed room code. A code it reads as must
// be canonical, read as itself and pass the guard that lets a code name a
// file; a text the guard passes must already be that code. A difference
// aborts.
// Run: room_code_fuzz -max_len=256
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rooms/room_codes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelmar::strip_code_separators(text);
  const auto code = pelmar::parse_room_code(text);
  if (code) {
    if (!pelmar::is_canonical_room_code(*code) || !pelmar::require_room_code(*code)) std::abort();
    if (pelmar::parse_room_code(*code) != code) std::abort();
  }
  if (pelmar::require_room_code(text) && (!code || *code != text)) std::abort();
  return 0;
}
