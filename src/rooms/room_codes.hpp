// Room codes: PLM-XXX-XXX over 32 symbols without 0, 1, I and O, drawn from
// the system's secure random source; how a typed code reads back; the guard
// that lets only canonical codes name a file. Pure apart from the random
// source; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kRoomCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// The one lookup failure of every room operation.
inline constexpr std::string_view kNoOpenRoom = "No open room with that code.";

// A new code in canonical form.
std::string generate_room_code();
// The text without any space, hyphen or underscore.
std::string strip_code_separators(std::string_view text);
// The canonical form of a typed code; none when the text is no code.
std::optional<std::string> parse_room_code(std::string_view text);
bool is_canonical_room_code(std::string_view text);
// Only an already canonical code passes ("No open room with that code." otherwise).
Result<void> require_room_code(std::string_view text);

// Lower-case hexadecimal of `bytes` random bytes: member and bridge tokens.
std::string random_hex_token(std::size_t bytes);

}  // namespace pelmar
