/*
 * Runs catalog statements through a session and turns their loosely typed JSON cells into numbers,
 * texts, flags and object records. A failed query is passed on as an error, whereas a cell that is
 * missing or doesn't fit reads as nothing, an empty text or false, and a row without a usable kind
 * or name is skipped. Rows are read through cell_at, so they may be shorter than expected. Other
 * functions search definition texts, either for numbered excerpts of masked lines or for a
 * whole-word mention.
 */
#include "drivers/catalog/catalog_queries.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "drivers/mod/cell_values.hpp"
#include "drivers/mod/object_labels.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// An object takes cells 0 to 4 (schema, name, kind, signature, id), so the definition that follows
// it is at index 5.
constexpr std::size_t kObjectCells = 5;
constexpr std::size_t kExcerptBefore = 60;
constexpr std::size_t kExcerptAfter = 80;
constexpr std::size_t kDefinitionMatchLines = 5;
constexpr std::int64_t kKilobyte = 1024;
constexpr std::int64_t kMegabyte = 1048576;

// Rounds halves away from zero (2.5 gives 3) and clamps to the int64 range, because casting a
// double outside that range is undefined. NaN gives 0.
std::int64_t saturated(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // This bound is 2^63, one above the int64 maximum, so it must be clamped itself. The lower bound
  // is exactly the minimum and may go through the cast.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// A text without its one optional leading "+", or nothing when a sign
// follows it.
std::optional<std::string_view> unsigned_or_signed(std::string_view text) {
  // from_chars takes a leading minus but no plus, so the plus is cut here. "+-5" has to be
  // refused, or it would read as -5.
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return text;
}

std::optional<std::int64_t> whole_number_text(std::string_view text) {
  const auto digits = unsigned_or_signed(text);
  if (!digits) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // The whole text must be used up: "12abc" stops at the "a" and is refused, as are an empty text
  // and a value beyond int64.
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

std::optional<double> finite_float_text(std::string_view text) {
  const auto number = unsigned_or_signed(text);
  if (!number) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), value);
  // from_chars also reads "inf" and "nan", so finiteness needs its own test.
  if (error != std::errc() || end != number->data() + number->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The characters [from, to) of a text, counted as Unicode scalar values.
std::string_view char_range(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t index = 0;
  std::size_t offset = 0;
  std::size_t begin = text.size();
  while (offset < text.size() && index < to) {
    if (index == from) begin = offset;
    offset += decode_utf8_at(text, offset).length;
    ++index;
  }
  // begin stays at the text's end if `from` was not reached. When `to` then stopped the loop
  // earlier, offset lies before begin and the subtraction would wrap.
  if (begin > offset) return {};
  return text.substr(begin, offset - begin);
}

// The needle must already be in lower case. It is found in the lowered line, but the excerpt is
// cut from the original, so the position is carried over as a character count: lowering can change
// a character's length in bytes. With a needle of 4 characters found at character 100 of 300, the
// excerpt covers characters 40 to 184, with an ellipsis on both sides.
std::optional<std::string> line_excerpt(std::string_view line, std::string_view needle) {
  const std::string lowered = unicode_lower(line);
  const std::size_t found = lowered.find(needle);
  if (found == std::string::npos) return std::nullopt;
  const std::size_t length = count_chars(line);
  // Lowering can also change the number of characters, so the start is held within the line.
  const std::size_t start = std::min(count_chars(std::string_view(lowered).substr(0, found)), length);
  const std::size_t end = start + count_chars(needle) + kExcerptAfter;
  const std::size_t from = start > kExcerptBefore ? start - kExcerptBefore : 0;
  std::string excerpt(trim_unicode_white_space(char_range(line, from, std::min(length, end))));
  if (start > kExcerptBefore) excerpt = "…" + excerpt;
  if (end < length) excerpt += "…";
  return excerpt;
}

bool is_word_char(char32_t scalar) { return scalar == '_' || scalar == '$' || is_unicode_alphanumeric(scalar); }

}  // namespace

namespace {

// Takes the page by value so that names and rows can be moved out of it; of a column only the name
// is kept.
Result<CatalogResult> catalog_result(Result<RowsPage> page) {
  if (!page) return fail(std::move(page).error());
  CatalogResult result;
  result.columns.reserve(page->columns.size());
  for (ColumnBrief& column : page->columns) result.columns.push_back(std::move(column.name));
  result.rows = std::move(page->rows);
  return result;
}

}  // namespace

Result<CatalogResult> catalog_query(SqlSession& session, std::string_view sql, const std::vector<ParamValue>& params) {
  return catalog_result(params.empty() ? collect_results(session, sql)
                                       : collect_results_with_params(session, sql, params));
}

Result<CatalogResult> catalog_query(SqlSession& session, std::string_view sql, const StatementAnalysis& analysis) {
  return catalog_result(collect_analysed_results(session, sql, analysis));
}

Result<std::vector<ResultRow>> catalog_rows(SqlSession& session, std::string_view sql,
                                            const std::vector<ParamValue>& params) {
  auto result = catalog_query(session, sql, params);
  if (!result) return fail(std::move(result).error());
  return std::move(result->rows);
}

const nlohmann::json& cell_at(const ResultRow& row, std::size_t index) {
  // Static, so that the reference returned for a missing cell outlives the call. A reference to a
  // present cell lasts only as long as the row's own cell.
  static const nlohmann::json kAbsent;
  return index < row.size() ? row[index] : kAbsent;
}

std::optional<std::int64_t> json_as_i64(const nlohmann::json& cell) {
  if (cell.is_boolean()) return cell.get<bool>() ? 1 : 0;
  // Asked before is_number_integer, which is true for unsigned values as well; read as signed, one
  // above the int64 maximum would turn negative.
  if (cell.is_number_unsigned()) {
    const std::uint64_t value = cell.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(value);
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  if (cell.is_number_float()) return saturated(cell.get<double>());
  if (!cell.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_white_space(cell.get_ref<const std::string&>());
  // Whole numbers come first because a double loses digits above 2^53. The second pass takes the
  // rest: "2.5" gives 3, and "9223372036854775808" ends at the int64 maximum.
  if (auto whole = whole_number_text(text)) return whole;
  if (auto number = finite_float_text(text)) return saturated(*number);
  return std::nullopt;
}

// Unlike in json_as_i64, a boolean gives nothing here.
std::optional<double> json_as_f64(const nlohmann::json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  return finite_float_text(trim_unicode_white_space(cell.get_ref<const std::string&>()));
}

std::optional<std::string> json_as_text(const nlohmann::json& cell) {
  if (cell.is_null()) return std::nullopt;
  if (cell.is_boolean()) return cell.get<bool>() ? "true" : "false";
  if (cell.is_string()) return cell.get<std::string>();
  return json_text(cell);
}

// Trimming only decides whether there is a value: " x " comes back with its spaces, "  " as
// nothing.
std::optional<std::string> json_as_non_blank(const nlohmann::json& cell) {
  std::optional<std::string> text = json_as_text(cell);
  if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::string text_or_empty(const nlohmann::json& cell) { return json_as_text(cell).value_or(""); }

bool json_as_bool(const nlohmann::json& cell) {
  if (cell.is_boolean()) return cell.get<bool>();
  if (cell.is_number_unsigned()) {
    const std::uint64_t value = cell.get<std::uint64_t>();
    return value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>() != 0;
  // Null, floats, arrays and objects end here as false.
  if (!cell.is_string()) return false;
  const std::string text = ascii_lowered(trim_unicode_white_space(cell.get_ref<const std::string&>()));
  // The list is closed: " ON " is true, while the text "2" is false although the number 2 is true.
  return text == "1" || text == "t" || text == "on" || text == "yes" || text == "true";
}

std::string text_or_empty(const ResultRow& row, std::size_t index) { return text_or_empty(cell_at(row, index)); }

// An unknown kind or a null name drops the row, but an empty name is kept. A blank schema,
// signature or id becomes nothing.
std::optional<DbObject> read_db_object_row(const ResultRow& row, std::size_t start) {
  const auto kind_text = json_as_text(cell_at(row, start + 2));
  const auto kind = kind_text ? parse_object_kind(*kind_text) : std::nullopt;
  if (!kind) return std::nullopt;
  auto name = json_as_text(cell_at(row, start + 1));
  if (!name) return std::nullopt;
  DbObject object;
  object.schema = json_as_non_blank(cell_at(row, start));
  object.name = std::move(*name);
  object.kind = *kind;
  object.signature = json_as_non_blank(cell_at(row, start + 3));
  object.id = json_as_non_blank(cell_at(row, start + 4));
  return object;
}

std::vector<DbObject> collect_db_objects(const std::vector<ResultRow>& rows) {
  std::vector<DbObject> objects;
  for (const ResultRow& row : rows) {
    if (auto object = read_db_object_row(row, 0)) objects.push_back(std::move(*object));
  }
  return objects;
}

std::vector<std::string> definition_matches(std::string_view definition, std::string_view search, std::size_t max,
                                            const SecretMasker& mask) {
  std::vector<std::string> lines;
  const std::string needle = unicode_lower(search);
  if (needle.empty()) return lines;
  // The mask sees the whole definition before it is split, so a value that runs over a line break
  // reaches it in one piece. Both the search and the excerpts then work on the masked text.
  const std::string masked = mask(definition);
  std::string_view rest = masked;
  // The number also advances on lines without a match, while max counts matches only: searching
  // "a\nfoo\n" for "foo" gives "2: foo".
  for (std::size_t number = 1; !rest.empty() && lines.size() < max; ++number) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto excerpt = line_excerpt(line, needle)) lines.push_back(fmt::format("{}: {}", number, *excerpt));
  }
  return lines;
}

std::optional<DefinitionMatch> read_definition_match(const ResultRow& row, std::string_view search,
                                                     const SecretMasker& mask) {
  auto object = read_db_object_row(row, 0);
  if (!object) return std::nullopt;
  const std::string definition = json_as_text(cell_at(row, kObjectCells)).value_or(std::string());
  // The object is returned even when no line matches, as with a null definition; its list of lines
  // is then empty.
  return DefinitionMatch{std::move(*object), definition_matches(definition, search, kDefinitionMatchLines, mask)};
}

std::vector<DefinitionMatch> collect_definition_matches(const std::vector<ResultRow>& rows, std::string_view search,
                                                        const SecretMasker& mask) {
  std::vector<DefinitionMatch> matches;
  for (const ResultRow& row : rows) {
    if (auto match = read_definition_match(row, search, mask)) matches.push_back(std::move(*match));
  }
  return matches;
}

bool mentions_word(std::string_view definition, std::string_view search) {
  const std::string needle = unicode_lower(search);
  // An empty needle is found everywhere and would not move the next start on, so the loop below
  // might never end.
  if (needle.empty()) return false;
  const std::string text = unicode_lower(definition);
  for (std::size_t found = text.find(needle); found != std::string::npos;
       found = text.find(needle, found + needle.size())) {
    const std::size_t end = found + needle.size();
    // A hit counts only between non-word characters or the text's edges. Searching "user_id, user"
    // for "user", the first hit fails on the underscore and the second, at the end, passes.
    const bool open_before = found == 0 || !is_word_char(decode_utf8_before(text, found).scalar);
    const bool open_after = end >= text.size() || !is_word_char(decode_utf8_at(text, end).scalar);
    if (open_before && open_after) return true;
  }
  return false;
}

void collect_name_numbers(std::map<std::string, std::int64_t>& map, const std::vector<ResultRow>& rows) {
  for (const ResultRow& row : rows) {
    auto name = json_as_text(cell_at(row, 0));
    auto number = json_as_i64(cell_at(row, 1));
    // A repeated name takes the number of its last row, also over an entry the map already held.
    if (name && number) map[std::move(*name)] = *number;
  }
}

std::optional<std::string> byte_size_text(const nlohmann::json& cell) {
  const auto bytes = json_as_i64(cell);
  if (!bytes) return std::nullopt;
  // 1023 gives "1023 B" and 1536 gives "1.5 KB". Megabytes are the largest unit, so 5368709120
  // gives "5120.0 MB".
  if (*bytes < kKilobyte) return fmt::format("{} B", *bytes);
  if (*bytes < kMegabyte) return fmt::format("{:.1f} KB", static_cast<double>(*bytes) / kKilobyte);
  return fmt::format("{:.1f} MB", static_cast<double>(*bytes) / kMegabyte);
}

ObjectKind object_kind_of_schema_type(std::string_view type) {
  if (type == "view") return ObjectKind::view;
  if (type == "trigger") return ObjectKind::trigger;
  // The fallback for every other type, "index" included; the comparisons above are exact in case.
  return ObjectKind::table;
}

bool schema_entry_matches(std::string_view entry_type, std::string_view entry_name, std::string_view name) {
  // An index never matches, even if its name does. Only ASCII case is ignored: "Users" matches
  // "USERS", but "é" and "É" differ.
  return entry_type != "index" && equals_ignoring_ascii_case(entry_name, name);
}

}  // namespace pelmar
