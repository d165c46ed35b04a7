/*
 * Puts every line of the text behind its own comment marker, so none of it runs as SQL.
 */
#include "script/manual_review.hpp"

#include "ddl/guard/guard.hpp"

namespace pelmar {

std::string manual_review_text(std::string_view what, std::string_view why, std::string_view text) {
  std::string out = manual_review_comment(what, why);
  std::size_t start = 0;
  // The break follows the append, so an empty text still gives one "-- " line.
  while (true) {
    const std::size_t end = text.find('\n', start);
    out += "\n-- ";
    out +=
        blank_control_chars(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace pelmar
