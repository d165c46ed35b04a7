// Character classes the guard's scanners share.
#pragma once

namespace pelmar::guard_detail {

// Below U+0020 or U+007F to U+009F.
constexpr bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }
// A control character other than TAB, LF and CR.
constexpr bool is_hard_control(char32_t scalar) {
  return is_control(scalar) && scalar != U'\t' && scalar != U'\n' && scalar != U'\r';
}
constexpr bool is_ascii_letter_scalar(char32_t scalar) {
  return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z');
}
constexpr bool is_ascii_digit_scalar(char32_t scalar) { return scalar >= U'0' && scalar <= U'9'; }
constexpr bool is_word_scalar(char32_t scalar) {
  return is_ascii_letter_scalar(scalar) || is_ascii_digit_scalar(scalar) || scalar == U'_';
}

}  // namespace pelmar::guard_detail
