// Word-level text steps shared by the driver framework's leading-word tests,
// product detection and type readings. White space is the Unicode
// White_Space set; case changes are ASCII only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

std::string ascii_lowered(std::string_view text);
std::string ascii_uppered(std::string_view text);

// The text without its leading white space.
std::string_view trim_white_space_start(std::string_view text);
bool starts_with_white_space(std::string_view text);

// The words between runs of white space (and of `extra`, when it is not
// NUL), empty ones skipped; they point into `text`.
std::vector<std::string_view> white_space_words(std::string_view text, char extra = '\0');

// The first white-space separated word, or the empty text.
std::string_view first_word(std::string_view text);

}  // namespace pelmar
