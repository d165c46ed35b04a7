// The Unicode facts that SQL text rules need: walking UTF-8 by scalar value,
// the White_Space set, control characters, and (through ICU) full lower
// case and the alphanumeric test. Invalid UTF-8 never stops a walk: each
// bad byte reads as U+FFFD, one character long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

struct Utf8Char {
  char32_t scalar = 0;
  std::size_t length = 0;  // bytes taken from the text, at least 1
};

// The character starting at `offset` (which must lie inside the text).
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);

// The character that ends right before `end` (which must be above 0).
Utf8Char decode_utf8_before(std::string_view text, std::size_t end);

bool is_valid_utf8(std::string_view text);

// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t scalar);

// U+0000-U+001F and U+007F-U+009F.
bool is_control_char(char32_t scalar);

std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);

// Full Unicode lower case (root locale); invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);
// Alphabetic or numeric (Nd, Nl, No) in the Unicode sense.
bool is_unicode_alphanumeric(char32_t scalar);

// The number of Unicode scalar values in the text.
std::size_t count_chars(std::string_view text);

bool is_ascii_letter(char byte);
bool is_ascii_digit(char byte);
// ASCII letters, digits and "_".
bool is_ascii_word_byte(char byte);
char ascii_lower(char byte);
char ascii_upper(char byte);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace pelmar
