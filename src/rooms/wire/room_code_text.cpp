/*
 * Brings typed text to one spelling of a room code by dropping separators and case, then checking
 * length, prefix and alphabet.
 */
#include "rooms/wire/room_code_text.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kCodePrefix = "PLM";

}  // namespace

std::optional<std::string> parse_room_code(std::string_view text) {
  std::string kept;
  for (const char c : trim_unicode_white_space(text)) {
    if (c != ' ' && c != '-' && c != '_') kept += ascii_upper(c);
  }
  if (kept.size() != 9 || !kept.starts_with(kCodePrefix)) return std::nullopt;
  const bool symbols = std::all_of(kept.begin() + 3, kept.end(),
                                   [](char c) { return kRoomCodeAlphabet.find(c) != std::string_view::npos; });
  if (!symbols) return std::nullopt;
  // For example, "plm_abc 234" is kept as PLMABC234 and comes out as PLM-ABC-234.
  return "PLM-" + kept.substr(3, 3) + "-" + kept.substr(6, 3);
}

}  // namespace pelmar
