/*
 * Decodes UTF-8 one character at a time and builds the whole-text functions on that step.
 * decode_utf8_at says what stands at an offset and how many bytes it takes; that is at least one,
 * so the loops that add it to their offset end on any input. Bad bytes are reported in the result
 * and not thrown, and each caller chooses between stopping, replacing and counting them. UTF-16
 * input goes through an ICU string instead.
 */
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The same character as kReplacement, already encoded; the two must stay in step.
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// Both ends belong to the range.
struct ByteRange {
  unsigned char low;
  unsigned char high;
};

constexpr ByteRange kContinuation{0x80, 0xBF};

// Unicode's table of well-formed UTF-8: the range of the second byte depends
// on the lead byte, every later byte is a plain continuation byte.
struct LeadRule {
  // Bytes of the whole sequence, the lead included.
  std::size_t length;
  ByteRange second;
  // The value bits of the lead, not yet shifted into place.
  char32_t lead_bits;
};

// ED must be tested before the range E1 to EF, which contains it. No rule means that the byte
// cannot start a multi-byte character: 80 to C1 and F5 to FF. ASCII gets no rule either, so the
// caller handles it first.
std::optional<LeadRule> lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return LeadRule{2, kContinuation, static_cast<char32_t>(lead & 0x1F)};
  // A second byte below A0 would spell a value under U+0800, which fits in two bytes; F0 has the
  // same kind of bound at U+10000.
  if (lead == 0xE0) return LeadRule{3, {0xA0, 0xBF}, 0};
  // A second byte from A0 up would give a surrogate: ED A0 80 is U+D800.
  if (lead == 0xED) return LeadRule{3, {0x80, 0x9F}, 0x0D};
  if (lead >= 0xE1 && lead <= 0xEF) return LeadRule{3, kContinuation, static_cast<char32_t>(lead & 0x0F)};
  if (lead == 0xF0) return LeadRule{4, {0x90, 0xBF}, 0};
  if (lead >= 0xF1 && lead <= 0xF3) return LeadRule{4, kContinuation, static_cast<char32_t>(lead & 0x07)};
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (lead == 0xF4) return LeadRule{4, {0x80, 0x8F}, 4};
  return std::nullopt;
}

bool in(ByteRange range, unsigned char byte) { return byte >= range.low && byte <= range.high; }

bool is_continuation(unsigned char byte) { return in(kContinuation, byte); }

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  if (lead < 0x80) return {lead, 1, true};
  const auto rule = lead_rule(lead);
  if (!rule) return {kReplacement, 1, false};
  char32_t scalar = rule->lead_bits;
  for (std::size_t taken = 1; taken < rule->length; ++taken) {
    const std::size_t index = offset + taken;
    const ByteRange allowed = taken == 1 ? rule->second : kContinuation;
    // The end of the text counts as a wrong byte. The byte that does not fit is not taken, so the
    // next call starts on it.
    if (index >= text.size() || !in(allowed, static_cast<unsigned char>(text[index]))) {
      return {kReplacement, taken, false};
    }
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[index]) & 0x3F);
  }
  return {scalar, rule->length, true};
}

Utf8Char decode_utf8_before(std::string_view text, std::size_t end) {
  // A character is at most four bytes: the first one that starts in reach
  // and ends exactly here is it.
  for (std::size_t start = end >= 4 ? end - 4 : 0; start < end; ++start) {
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const Utf8Char candidate = decode_utf8_at(text, start);
    if (start + candidate.length == end) return candidate;
  }
  // No character ends here, as with a stray continuation byte: the last byte is taken alone, which
  // still moves a backward loop on.
  return {kReplacement, 1, false};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // Eight ASCII bytes at a time: most cell texts hold nothing else. The
    // last eight bytes, overlapping what was read, settle a short tail.
    std::uint64_t word = 0;
    if (offset + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + offset, sizeof word);
      // The mask picks the top bit of each byte, so the test does not depend on the machine's byte
      // order.
      if ((word & 0x8080808080808080ULL) == 0) {
        offset += sizeof word;
        continue;
      }
    } else if (text.size() >= sizeof word) {
      std::memcpy(&word, text.data() + text.size() - sizeof word, sizeof word);
      // Fewer than eight bytes are left, so they all lie in this word, and what came before the
      // offset has already passed. Texts under eight bytes are read byte by byte.
      if ((word & 0x8080808080808080ULL) == 0) return true;
    }
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      continue;
    }
    const Utf8Char next = decode_utf8_at(text, offset);
    if (!next.valid) return false;
    offset += next.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess: a single bad byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t offset = 0; offset < bytes.size();) {
    const Utf8Char next = decode_utf8_at(bytes, offset);
    out.append(next.valid ? bytes.substr(offset, next.length) : kReplacementBytes);
    offset += next.length;
  }
  return out;
}

// The size of the scalar picks the shortest form; each byte after the first carries six bits.
// U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

std::u32string utf8_scalars(std::string_view text) {
  std::u32string scalars;
  // Each scalar takes at least one byte, so this is enough room.
  scalars.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    scalars.push_back(next.scalar);
    offset += next.length;
  }
  return scalars;
}

std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes) {
  icu::UnicodeString units;
  for (std::size_t offset = 0; offset + 1 < bytes.size(); offset += 2) {
    // Units are stored as they come; ICU joins the surrogate pairs when it converts the whole
    // string below.
    units.append(static_cast<char16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
  }
  std::string out;
  units.toUTF8String(out);
  if (bytes.size() % 2 != 0) out.append(kReplacementBytes);
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) offset += decode_utf8_at(text, offset).length;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    offset += decode_utf8_at(text, offset).length;
  }
  return text.substr(0, offset);
}

std::string_view prefix_within_bytes(std::string_view text, std::size_t bytes) {
  // Past this line the text is longer than the limit, so text[end] can be read.
  if (text.size() <= bytes) return text;
  // The byte after the cut decides: while it is a continuation byte, the cut would split a
  // character and moves back.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

}  // namespace pelmar
