/*
 * Draws room codes from the system's secure random source and decides whether a text may stand as
 * a code. The guard, the canonical check and the parser form one chain: the text is parsed, and
 * the result must equal the input byte for byte.
 */
#include "rooms/room_codes.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kPrefix = "PLM";

// A code or token from a broken source could be guessed; nothing may go on
// with one.
void fill_random_or_abort(std::span<std::uint8_t> bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  std::fputs("agent rooms: the system's random generator failed\n", stderr);
  std::abort();
}

}  // namespace

std::string generate_room_code() {
  std::array<std::uint8_t, 6> bytes{};
  fill_random_or_abort(bytes);
  std::string code(kPrefix);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index % 3 == 0) code += '-';
    // Since 256 is a multiple of 32, the low five bits pick each symbol equally often; a byte of
    // 200 gives 200 & 31 = 8, the ninth symbol.
    code += kRoomCodeAlphabet[bytes[index] & 31U];
  }
  return code;
}

std::string strip_code_separators(std::string_view text) {
  std::string out;
  for (char byte : text) {
    if (byte != ' ' && byte != '-' && byte != '_') out += byte;
  }
  return out;
}

bool is_canonical_room_code(std::string_view text) {
  const auto parsed = parse_room_code(text);
  return parsed && *parsed == text;
}

Result<void> require_room_code(std::string_view text) {
  if (!is_canonical_room_code(text)) return fail(AppError::query(std::string(kNoOpenRoom)));
  return {};
}

}  // namespace pelmar
