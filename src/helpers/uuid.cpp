/*
 * Makes UUID text from random bytes and checks text for the same form. new_uuid_v4 fills 16 bytes
 * through fill_secure_random, sets the version and variant bits and writes them as hexadecimal; a
 * failure of the random source is handed on and no text is made.
 */
#include "helpers/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kUuidLength = 36;

bool is_hyphen_position(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

bool is_lower_hex(char byte) { return is_ascii_digit(byte) || (byte >= 'a' && byte <= 'f'); }

}  // namespace

// Checks the form only: upper-case digits are refused, while any version or variant passes.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (is_hyphen_position(index) ? text[index] != '-' : !is_lower_hex(text[index])) return false;
  }
  return true;
}

Result<void> fill_secure_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // getrandom may return fewer bytes than asked for, so the loop asks for the rest.
    const ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(app_error_from_io(std::error_code(errno, std::generic_category())));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fill_secure_random(bytes); !filled) return fail(std::move(filled).error());
  // The high half of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, so its
  // first digit is 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(kUuidLength);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += kHex[bytes[index] >> 4];
    text += kHex[bytes[index] & 0x0F];
  }
  return text;
}

}  // namespace pelmar
