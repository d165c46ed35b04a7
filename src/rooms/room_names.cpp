/*
 * Builds a member name in stages: control characters blanked, words rejoined with single spaces,
 * length cut, and the finished name compared with the reserved ones through a simplified key.
 */
#include "rooms/room_names.hpp"

#include <array>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::array<std::string_view, 7> kReservedNames{"you",    "user",      "owner",          "pelmar",
                                                         "system", "assistant", "pelmarassistant"};

std::string reserved_refusal(std::string_view cleaned) {
  return "“" + std::string(cleaned) +
         "” is reserved in Pelmar rooms — join with your own name (e.g. \"Claude Code · api-worker\").";
}

}  // namespace

std::string keep_alphanumerics(std::string_view text) {
  std::string out;
  for (char32_t scalar : utf8_scalars(text)) {
    if (is_unicode_alphanumeric(scalar)) append_utf8(out, scalar);
  }
  return out;
}

RoomResult<std::string> clean_member_name(std::string_view name) {
  const std::string blanked = blank_control_chars(name);
  const std::string joined = join_texts(to_owned_strings(white_space_words(blanked)), " ");
  // The cut can fall right after a joining space, so the trim has to follow it.
  const std::string cleaned(trim_unicode_white_space(first_chars(joined, kMaxMemberNameChars)));
  if (cleaned.empty()) return refuse("Give a name to join with.");
  // “Pelmar Assistant!” gives the key “pelmarassistant” and is refused; “Owner 2” gives “owner2”
  // and passes.
  const std::string key = keep_alphanumerics(unicode_lower(cleaned));
  for (std::string_view reserved : kReservedNames) {
    if (key == reserved) return refuse(reserved_refusal(cleaned));
  }
  return cleaned;
}

}  // namespace pelmar
