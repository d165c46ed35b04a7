// Small text rules shared by the readers of outside texts (connection URLs,
// environment files, the SSH configuration): Unicode white space, character
// counts, ASCII case and plain decimal numbers. Every function takes any
// bytes; a byte that starts no valid UTF-8 sequence counts as one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::text {

struct DecodedChar {
  char32_t code = 0;       // U+FFFD when the bytes are not valid UTF-8
  std::size_t length = 0;  // bytes taken: the sequence, or its longest valid beginning (at least 1)
  bool valid = false;
};

// The character that starts at byte `at` (which must be inside `text`).
DecodedChar decode_char(std::string_view text, std::size_t at);

// The Unicode White_Space property.
bool is_white_space(char32_t code);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The first `count` characters (whole UTF-8 sequences).
std::string_view first_chars(std::string_view text, std::size_t count);

// Invalid sequences become U+FFFD, one per longest valid beginning.
std::string lossy_utf8(std::string_view bytes);

std::string ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (value == choice) return true;
  }
  return false;
}

// Decimal digits only, with at most one leading "+", at most `max`.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max);

}  // namespace pelmar::text
