// The name an agent joins a room with: cleaned of control characters and
// runs of white space, cut to 60 characters, and refused when it reads as one
// of the names the room itself uses, in any spelling.
#pragma once

#include <string>
#include <string_view>

#include "rooms/room_rules.hpp"

namespace pelmar {

// The letters and digits of any script, every other character dropped.
std::string keep_alphanumerics(std::string_view text);
RoomResult<std::string> clean_member_name(std::string_view name);

}  // namespace pelmar
