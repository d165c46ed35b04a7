/*
 * Reads UTF-8 one character at a time through decode_char, and builds trimming, clipping and lossy
 * conversion on the lengths it returns. An invalid sequence still yields a length of at least 1,
 * so these loops move forward on any bytes. The case helpers and the number parser work on single
 * bytes instead and touch only ASCII.
 */
#include "ssh_config/text_scan.hpp"

namespace pelmar::text {
namespace {

struct Range {
  unsigned char low;
  unsigned char high;
};

constexpr Range kContinuation{0x80, 0xBF};

// Unicode's well-formed UTF-8 table: the range of the second byte depends on
// the lead byte, every later byte is a plain continuation byte.
struct LeadRule {
  std::size_t length;
  Range second;
  char32_t lead_bits;
};

// Narrowed second-byte ranges shut out bad code points before they are assembled: 0xE0 and 0xF0
// refuse overlong forms, 0xED refuses surrogates, 0xF4 stops at U+10FFFF. 0xC0, 0xC1 and
// everything from 0xF5 have no rule.
std::optional<LeadRule> lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return LeadRule{2, kContinuation, static_cast<char32_t>(lead & 0x1F)};
  if (lead == 0xE0) return LeadRule{3, {0xA0, 0xBF}, 0};
  // Must stay ahead of the 0xE1 to 0xEF test, which also covers 0xED and would let surrogates
  // through.
  if (lead == 0xED) return LeadRule{3, {0x80, 0x9F}, 0x0D};
  if (lead >= 0xE1 && lead <= 0xEF) return LeadRule{3, kContinuation, static_cast<char32_t>(lead & 0x0F)};
  if (lead == 0xF0) return LeadRule{4, {0x90, 0xBF}, 0};
  if (lead >= 0xF1 && lead <= 0xF3) return LeadRule{4, kContinuation, static_cast<char32_t>(lead & 0x07)};
  if (lead == 0xF4) return LeadRule{4, {0x80, 0x8F}, 4};
  return std::nullopt;
}

bool in(Range range, unsigned char byte) { return byte >= range.low && byte <= range.high; }

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DecodedChar decode_char(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  const auto rule = lead_rule(lead);
  if (!rule) return {U'\uFFFD', 1, false};
  char32_t code = rule->lead_bits;
  for (std::size_t offset = 1; offset < rule->length; ++offset) {
    const std::size_t index = at + offset;
    const Range allowed = offset == 1 ? rule->second : kContinuation;
    if (index >= text.size() || !in(allowed, static_cast<unsigned char>(text[index]))) {
      // The offset equals the bytes accepted so far, so the offending byte is not consumed and is
      // decoded afresh as a possible lead.
      return {U'\uFFFD', offset, false};
    }
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (static_cast<unsigned char>(text[index]) & 0x3F);
  }
  return {code, rule->length, true};
}

bool is_white_space(char32_t code) {
  if ((code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0) return true;
  if (code < 0x1680) return false;
  return code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = decode_char(text, at);
    if (!is_white_space(decoded.code)) break;
    at += decoded.length;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
  // Scans forward because characters can only be delimited from their lead byte. The end moves
  // past each character that is not white space, so " a " ends at 2 and all-blank text at 0.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_char(text, at);
    at += decoded.length;
    if (!is_white_space(decoded.code)) end = at;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += decode_char(text, at).length;
  return text.substr(0, at);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode_char(bytes, at);
    if (decoded.valid)
      out.append(bytes.substr(at, decoded.length));
    else
      out += "\xEF\xBF\xBD";
    at += decoded.length;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (ascii_lower_char(a[index]) != ascii_lower_char(b[index])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing overflows; the digit > max test keeps max - digit from
    // wrapping. With max 65535 and value 6553, digit 5 passes (65530 / 10 = 6553) but digit 6
    // fails (65529 / 10 = 6552).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace pelmar::text
