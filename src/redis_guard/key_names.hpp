// Key names between the server and the page. Redis keys are bytes, the page
// holds text: a name is carried in an escaped form that every byte sequence
// has and that reads back to the same bytes, so a key that is not UTF-8 can
// be listed, opened and changed like any other.
#pragma once

#include <string>
#include <string_view>

#include "errors/expected.hpp"

namespace pelmar {

// The bytes with each backslash doubled and each byte of a sequence that is
// not UTF-8 written as "\x" and two lower-case hex digits; any other name
// stays as it is. Never fails.
std::string escape_redis_key(std::string_view bytes);

// The bytes of an escaped name: "\\" and "\xNN" are read back, any other
// backslash is refused with a sentence (a name the page did not escape).
Expected<std::string, std::string> unescape_redis_key(std::string_view shown);

}  // namespace pelmar
