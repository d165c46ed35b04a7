// Typed room codes: agents paste them in any case, with or without the
// dashes, so only the canonical form "PLM-XXX-XXX" is used as a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

inline constexpr std::string_view kRoomCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// The one lookup failure of every room operation.
inline constexpr std::string_view kNoOpenRoom = "No open room with that code.";

// The canonical form of a typed code; none when the text is no code.
std::optional<std::string> parse_room_code(std::string_view text);

}  // namespace pelmar
