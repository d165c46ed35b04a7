// Standard Base64 encoding, and strict decoding (alphabet A-Z a-z 0-9 + /, canonical "="
// padding, no stray bits in the last character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"

namespace pelmar {

// The decoded bytes, or the decoder's reason, such as
// "Invalid symbol 35, offset 4." or "Invalid padding.".
Expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// The bytes in standard Base64 with "=" padding.
std::string encode_base64(std::string_view bytes);
// The same appended to `text`, reusing its storage.
void append_base64(std::string& text, std::string_view bytes);

}  // namespace pelmar
