// Data-map values as safe, predictable text for SQL comments, labels and
// index names: character by character, never failing. The parameter names
// of a deletion plan are sql_text's subject_identifier.
#pragma once

#include <string>
#include <string_view>

#include "records/data_map.hpp"

namespace pelmar {

inline constexpr std::size_t kShortNameChars = 80;

// "100,000+" when capped; else the count with thousands commas, below 1 "0".
std::string format_row_estimate(const ImpactStep& step);
// Every character but an ASCII letter or digit becomes "_".
std::string ascii_identifier(std::string_view text);
// Every character but an ASCII letter, digit, "." or "_" becomes "?".
std::string ascii_name(std::string_view text);
std::string short_ascii_name(std::string_view text);

}  // namespace pelmar
