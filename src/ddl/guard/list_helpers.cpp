/*
 * Splits object and text lists in two and brings SQL fragments to a comparable form. Both splits
 * walk the input once and append to one side or the other, which is what keeps the input order
 * within each part.
 */
#include "ddl/guard/list_helpers.hpp"

#include "records/table_identity.hpp"
#include "text/text.hpp"

namespace pelmar {

// Takes the list by value so that each object can be moved into its part; a caller that still
// needs its list passes a copy.
std::pair<std::vector<TableInfo>, std::vector<TableInfo>> partition_objects_by_kind(std::vector<TableInfo> objects) {
  std::pair<std::vector<TableInfo>, std::vector<TableInfo>> parts;
  for (TableInfo& object : objects) {
    const bool view = object.kind == TableKind::view || object.kind == TableKind::materializedView;
    (view ? parts.second : parts.first).push_back(std::move(object));
  }
  return parts;
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_by_suffix(
    const std::vector<std::string>& texts, const std::vector<std::string>& suffixes) {
  std::pair<std::vector<std::string>, std::vector<std::string>> parts;
  for (const std::string& text : texts) {
    const std::string lower = ascii_lowered(text);
    bool matches = false;
    // Only the text is lower-cased, so a suffix with a capital letter never matches. With no
    // suffixes, every text lands in the second part.
    for (const std::string& suffix : suffixes) matches = matches || lower.ends_with(suffix);
    (matches ? parts.first : parts.second).push_back(text);
  }
  return parts;
}

std::string normalize_sql_fragment(std::string_view text) {
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    if (is_unicode_white_space(next.scalar)) {
      // A space is only owed once something has been written, and is paid before the next visible
      // character, so leading and trailing white space vanish.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(text.substr(offset, next.length));
    }
    offset += next.length;
  }
  std::string lower = unicode_lower(collapsed);
  std::string out;
  for (std::size_t index = 0; index < lower.size(); ++index) {
    out.push_back(lower[index]);
    // Skipping one space is enough because runs are already collapsed. A space before a comma
    // stays: "a , b" becomes "a ,b".
    if (lower[index] == ',' && index + 1 < lower.size() && lower[index + 1] == ' ') ++index;
  }
  return out;
}

}  // namespace pelmar
