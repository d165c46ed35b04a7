// Name patterns of the redaction policy ("*password*", "ssn", "t?x"): a
// case-insensitive wildcard match of whole names. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// "?" is any one character, "*" any run; both sides Unicode lower-cased.
// A pattern character equal to the text character matches it first, so a
// "*" meeting a "*" of the text is taken literally.
bool glob_match(std::string_view pattern, std::string_view text);

// A pattern matches the whole name or the part after its last dot.
bool matches_any_pattern(const std::vector<std::string>& patterns, std::string_view name);

// The trimmed text when it is a short plain label that cannot carry a
// secret (no URL, address, token or masked secret); else nothing.
std::optional<std::string> mask_secret_like(std::string_view text);

}  // namespace pelmar
