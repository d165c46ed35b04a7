/*
 * Classifies and converts letters in two families. The ASCII functions work byte by byte and
 * ignore the C locale, so bytes of multi-byte UTF-8 characters pass through unchanged. The Unicode
 * ones use ICU, with the root locale for conversions, so results don't vary with the user's
 * language.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "text/text.hpp"

namespace pelmar {

bool is_ascii_letter(char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); }
bool is_ascii_digit(char byte) { return byte >= '0' && byte <= '9'; }
bool is_ascii_word_byte(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_'; }

// For example, 'G' is 6 past 'A' and becomes the letter 6 past 'a', 'g'.
char ascii_lower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }
char ascii_upper(char byte) { return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string ascii_uppered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view text) {
  // Most names are ASCII, which the root locale lowers as ASCII does.
  if (std::ranges::all_of(text, [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
    return ascii_lowered(text);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The result can have more characters than the input: "ß" becomes "SS".
std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_unicode_alphabetic(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0;
}
bool is_unicode_lowercase(char32_t scalar) { return u_isULowercase(static_cast<UChar32>(scalar)) != 0; }
bool is_unicode_uppercase(char32_t scalar) { return u_isUUppercase(static_cast<UChar32>(scalar)) != 0; }

// Numbers count beyond decimal digits, so "½" passes; the underscore doesn't, unlike in
// is_ascii_word_byte.
bool is_unicode_alphanumeric(char32_t scalar) {
  const auto code_point = static_cast<UChar32>(scalar);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace pelmar
