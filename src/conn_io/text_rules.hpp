// The text rules the import, the duplication and the save share: Unicode
// white space trimmed at both ends, cuts counted in characters, Unicode
// lower case for name comparisons, and fresh connection ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

// The text trimmed, then cut to at most `max_chars` characters.
std::string trimmed_and_cut(std::string_view text, std::size_t max_chars);
bool is_blank(std::string_view text);

// Full Unicode lower case (root locale), for comparing names.
std::string lower_case(std::string_view text);

// A random version-4 UUID in its hyphenated lower-case form.
std::string new_connection_id();

}  // namespace pelmar
