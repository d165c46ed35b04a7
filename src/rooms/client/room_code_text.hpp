// Typed room codes: agents paste them in any case, with or without the
// dashes, so only the canonical form "PLM-XXX-XXX" is used as a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

std::optional<std::string> parse_room_code(std::string_view text);

}  // namespace pelmar
