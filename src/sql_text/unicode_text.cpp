/*
 * Decodes UTF-8 by hand, one scalar at a time, and builds trimming, validation and counting on
 * that decoder; lower-casing and the alphanumeric test are left to ICU. A decoding step reports at
 * least one byte, so loops that advance by its length come to an end. Malformed input shows up as
 * U+FFFD with length 1, a pair that validation relies on. The ASCII case functions leave bytes
 * from 0x80 up unchanged.
 */
#include "sql_text/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace pelmar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards would pass U+10FFFF, so they
  // fall to the replacement branch along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (offset + length > text.size()) return {kReplacement, 1};
  for (std::size_t index = 1; index < length; ++index) {
    const auto byte = static_cast<unsigned char>(text[offset + index]);
    if (!is_continuation(byte)) return {kReplacement, 1};
    // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and becomes 3 * 64 + 0x29 =
    // 0xE9, "é".
    scalar = (scalar << 6) | (byte & 0x3F);
  }
  // Refuses overlong forms and surrogates that passed the byte checks: 0xE0 0x80 0x80 gives 0,
  // below 0x800, and 0xED 0xA0 0x80 gives 0xD800.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {kReplacement, 1};
  return {scalar, length};
}

Utf8Char decode_utf8_before(std::string_view text, std::size_t end) {
  // A scalar is at most four bytes: try the longest well-formed one that ends here.
  const std::size_t earliest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = earliest; start < end; ++start) {
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const Utf8Char candidate = decode_utf8_at(text, start);
    // The candidate must end exactly at `end`: for "aé" with end 3, "a" covers only byte 0 and is
    // passed over, then the two bytes from 1 fit.
    if (start + candidate.length == end) return candidate;
  }
  // No start fitted, as with a stray continuation byte, so the last byte stands alone.
  const auto last = static_cast<unsigned char>(text[end - 1]);
  return last < 0x80 ? Utf8Char{last, 1} : Utf8Char{kReplacement, 1};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      continue;
    }
    const Utf8Char next = decode_utf8_at(text, offset);
    // A real U+FFFD in the text takes three bytes, so only length 1 marks a decoding failure.
    if (next.scalar == kReplacement && next.length == 1) return false;
    offset += next.length;
  }
  return true;
}

bool is_unicode_white_space(char32_t scalar) {
  if (scalar >= 0x09 && scalar <= 0x0D) return true;
  if (scalar >= 0x2000 && scalar <= 0x200A) return true;
  switch (scalar) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_control_char(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

std::string_view trim_unicode_white_space_end(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char last = decode_utf8_before(text, text.size());
    if (!is_unicode_white_space(last.scalar)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char first = decode_utf8_at(text, 0);
    if (!is_unicode_white_space(first.scalar)) break;
    text.remove_prefix(first.length);
  }
  return trim_unicode_white_space_end(text);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // Lower-casing may change the byte length, so offsets into the result do not apply to the input.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_unicode_alphanumeric(char32_t scalar) {
  const auto code_point = static_cast<UChar32>(scalar);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) offset += decode_utf8_at(text, offset).length;
  return count;
}

bool is_ascii_letter(char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); }
bool is_ascii_digit(char byte) { return byte >= '0' && byte <= '9'; }
bool is_ascii_word_byte(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_'; }
char ascii_lower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }
char ascii_upper(char byte) { return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace pelmar
