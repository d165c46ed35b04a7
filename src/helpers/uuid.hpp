// Version 4 UUIDs as the application writes them, and the system's secure
// random source they and the assistant's keys come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

// The lower-case hyphenated text of a UUID, 8-4-4-4-12 hexadecimal digits.
bool is_canonical_uuid(std::string_view text);

// Fills `bytes` from the operating system's secure random source; the
// system's error text (kind internal) when it cannot.
Result<void> fill_secure_random(std::span<std::uint8_t> bytes);

// A new random version 4 UUID in canonical text.
Result<std::string> new_uuid_v4();

}  // namespace pelmar
