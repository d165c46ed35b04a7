/*
 * Turns row estimates and names into plain ASCII text, one replacement for each character and not
 * for each byte.
 */
#include "datamap_cmd/map_text.hpp"

#include "datamap/build/build_map.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kCappedRows = 100000;

template <class Keep>
std::string mapped(std::string_view text, char replacement, Keep keep) {
  std::string out;
  for (char32_t scalar : utf8_scalars(text)) {
    // The range test must come before the cast: cut to one byte, U+0141 would become 0x41, "A",
    // and be kept.
    const bool kept = scalar < 0x80 && keep(static_cast<char>(scalar));
    out += kept ? static_cast<char>(scalar) : replacement;
  }
  return out;
}

bool is_ascii_alnum(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte); }

}  // namespace

std::string format_row_estimate(const ImpactStep& step) {
  if (step.capped) return format_thousands(kCappedRows) + "+";
  // Negative counts are caught before the cast, which would turn -5 into a huge unsigned number.
  return format_thousands(step.count < 1 ? 0 : static_cast<std::uint64_t>(step.count));
}

std::string ascii_identifier(std::string_view text) { return mapped(text, '_', is_ascii_alnum); }

std::string ascii_name(std::string_view text) {
  return mapped(text, '?', [](char byte) { return is_ascii_alnum(byte) || byte == '.' || byte == '_'; });
}

// Cuts first, then maps, so the limit counts characters of the original text.
std::string short_ascii_name(std::string_view text) { return ascii_name(first_chars(text, kShortNameChars)); }

}  // namespace pelmar
