// Character classes and token tests the guard's scanners share.
#pragma once

#include <string_view>

#include "ddl/guard/guard.hpp"
#include "text/text.hpp"

namespace pelmar::guard_detail {

// A control character other than TAB, LF and CR.
inline bool is_hard_control(char32_t scalar) {
  return is_control_char(scalar) && scalar != U'\t' && scalar != U'\n' && scalar != U'\r';
}
constexpr bool is_ascii_letter_scalar(char32_t scalar) {
  return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z');
}
constexpr bool is_ascii_digit_scalar(char32_t scalar) { return scalar >= U'0' && scalar <= U'9'; }
constexpr bool is_word_scalar(char32_t scalar) {
  return is_ascii_letter_scalar(scalar) || is_ascii_digit_scalar(scalar) || scalar == U'_';
}

inline bool is_symbol(const GuardToken& token, std::string_view text) {
  return token.kind == GuardTokenKind::Symbol && token.text == text;
}
inline bool is_word(const GuardToken& token, std::string_view word) {
  return token.kind == GuardTokenKind::Word && equals_ignoring_ascii_case(token.text, word);
}

}  // namespace pelmar::guard_detail
