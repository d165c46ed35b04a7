/*
 * Escaping walks the bytes one decoded character at a time; reading back walks the text and reacts
 * only to backslashes. The two must stay exact inverses: the four characters \x41 go out as \\x41,
 * so they don't come back as the byte A.
 */
#include "redis_guard/key_names.hpp"

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_redis_key(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const Utf8Char next = decode_utf8_at(bytes, offset);
    if (next.valid) {
      if (bytes[offset] == '\\') out += '\\';
      out.append(bytes.substr(offset, next.length));
    } else {
      for (std::size_t index = offset; index < offset + next.length; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        out += "\\x";
        out += kHexDigits[byte >> 4U];
        out += kHexDigits[byte & 0x0FU];
      }
    }
    // Relies on a length of at least 1 for invalid sequences too, or the loop wouldn't end.
    offset += next.length;
  }
  return out;
}

Expected<std::string, std::string> unescape_redis_key(std::string_view shown) {
  std::string out;
  out.reserve(shown.size());
  for (std::size_t index = 0; index < shown.size(); ++index) {
    if (shown[index] != '\\') {
      out += shown[index];
      continue;
    }
    if (index + 1 < shown.size() && shown[index + 1] == '\\') {
      out += '\\';
      ++index;
      continue;
    }
    // The bound covers both digits: "\x4" has size 3, so 0 + 3 < 3 fails and nothing past the end
    // is read.
    const int high = index + 3 < shown.size() && shown[index + 1] == 'x' ? hex_value(shown[index + 2]) : -1;
    const int low = high >= 0 ? hex_value(shown[index + 3]) : -1;
    if (low < 0) {
      return Unexpected<std::string>(
          "A backslash in a key name must be written \\\\ (or \\xNN for a byte that isn't text).");
    }
    out += static_cast<char>((high << 4) | low);
    // Three here plus the loop's own step pass the four characters of \xNN.
    index += 3;
  }
  return out;
}

}  // namespace pelmar
