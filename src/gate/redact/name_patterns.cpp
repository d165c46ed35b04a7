/*
 * Matches names against the wildcard patterns of a policy and decides whether a short text can be
 * shown as a label. glob_match compares one pattern with one text, and matches_any_pattern applies
 * it to a whole name and to its last dotted part. mask_secret_like is separate: it refuses a
 * doubtful text as a whole instead of masking pieces of it.
 */
#include "gate/redact/name_patterns.hpp"

#include <algorithm>

#include "ai/secrets/secret_masking.hpp"
#include "text/text.hpp"
#include "text/wildcard.hpp"

namespace pelmar {
namespace {

// Works on code points, not bytes, so that "?" consumes one character such as é, which takes two
// bytes in UTF-8.
std::u32string lowered_scalars(std::string_view text) { return utf8_scalars(unicode_lower(text)); }

bool is_ascii(std::string_view text) {
  // Where char is signed, bytes above 0x7F are negative and would pass the comparison without the
  // cast.
  return std::ranges::all_of(text, [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

constexpr std::size_t kMaxLabelBytes = 48;
constexpr std::size_t kTokenMinBytes = 20;
constexpr std::string_view kMiddleDot = "\u00b7";

bool is_label_text(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // The middle dot takes two bytes in UTF-8, so it is matched as a unit before the single-byte
    // tests, which would reject its first byte.
    if (text.substr(offset).starts_with(kMiddleDot)) {
      offset += kMiddleDot.size();
      continue;
    }
    const char byte = text[offset];
    if (!is_ascii_letter(byte) && !is_ascii_digit(byte) &&
        std::string_view(" ._-/:(),").find(byte) == std::string_view::npos) {
      return false;
    }
    ++offset;
  }
  return true;
}

bool is_token_like(std::string_view text) {
  if (text.size() < kTokenMinBytes) return false;
  std::size_t letters = 0;
  std::size_t digits = 0;
  bool all_hex = true;
  for (char byte : text) {
    letters += is_ascii_letter(byte) ? 1 : 0;
    digits += is_ascii_digit(byte) ? 1 : 0;
    all_hex = all_hex && (is_ascii_digit(byte) || (ascii_lower(byte) >= 'a' && ascii_lower(byte) <= 'f'));
  }
  return all_hex || (letters > 3 && digits > 3);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Names and patterns are mostly ASCII, which lowers byte by byte: matched
  // in place, with no lowered copies.
  if (is_ascii(pattern) && is_ascii(text)) {
    return wildcard_match(pattern, text, [](char byte) { return ascii_lower(byte); });
  }
  return wildcard_match(lowered_scalars(pattern), lowered_scalars(text), [](char32_t scalar) { return scalar; });
}

bool matches_any_pattern(const std::vector<std::string>& patterns, std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  const bool dotted = last.size() != name.size();
  for (const std::string& pattern : patterns) {
    // The second attempt runs only for dotted names; for "users.ssn" the pattern "ssn" fails on
    // the whole name and matches the last part.
    if (glob_match(pattern, name) || (dotted && glob_match(pattern, last))) return true;
  }
  return false;
}

std::optional<std::string> mask_secret_like(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxLabelBytes || !is_label_text(trimmed)) return std::nullopt;
  if (trimmed.find("://") != std::string_view::npos || trimmed.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  // mask_secrets serves as a detector: if it would change anything, the whole text is refused.
  if (is_token_like(trimmed) || mask_secrets(trimmed) != trimmed) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace pelmar
