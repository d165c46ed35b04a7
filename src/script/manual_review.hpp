// The fallback of a script writer for a stored definition that failed the
// guard over generated DDL: the text kept as comment lines under a header
// saying what needs review and why, so the script still runs and the user
// still sees it. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The manual-review comment line, then "-- " and each line of `text`
// (cut at line feeds, empty pieces kept) with its control characters
// blanked; no line feed at the end.
std::string manual_review_text(std::string_view what, std::string_view why, std::string_view text);

}  // namespace pelmar
