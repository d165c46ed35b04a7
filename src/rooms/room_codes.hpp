// Room codes: PLM-XXX-XXX over 32 symbols without 0, 1, I and O, drawn from
// the system's secure random source; how a typed code reads back; the guard
// that lets only canonical codes name a file. Pure apart from the random
// source; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"
#include "rooms/wire/room_code_text.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {

// A new code in canonical form.
std::string generate_room_code();
// The text without any space, hyphen or underscore.
std::string strip_code_separators(std::string_view text);
bool is_canonical_room_code(std::string_view text);
// Only an already canonical code passes ("No open room with that code." otherwise).
Result<void> require_room_code(std::string_view text);

}  // namespace pelmar
