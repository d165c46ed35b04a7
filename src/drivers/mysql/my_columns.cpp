/*
 * Builds a StructColumn from one catalog row by cell position, where a cell that is missing or
 * null counts as empty or absent. The extra text is rebuilt from fragments found in an uppercased
 * copy of the server's string, and the default is rewritten as SQL for the server at hand.
 * mysql_column_from_row drives the other two public functions and decides from the extra cell
 * whether the default is looked at. The functions depend on their arguments alone.
 */
#include "drivers/mysql/my_columns.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Needs both the keyword and a non-blank expression, so a generated column whose expression is
// unknown yields nothing instead of an empty pair of parentheses. "STORED GENERATED" with "  a + b
// " gives "GENERATED ALWAYS AS (a + b) STORED".
std::optional<std::string> generated_part(std::string_view upper_extra, const std::optional<std::string>& expression) {
  std::string_view keyword;
  if (upper_extra.find("STORED GENERATED") != std::string_view::npos) {
    keyword = "STORED";
  } else if (upper_extra.find("VIRTUAL GENERATED") != std::string_view::npos) {
    keyword = "VIRTUAL";
  }
  if (keyword.empty() || !expression) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*expression);
  if (trimmed.empty()) return std::nullopt;
  return "GENERATED ALWAYS AS (" + std::string(trimmed) + ") " + std::string(keyword);
}

std::optional<std::string> on_update_part(std::string_view extra, std::string_view upper_extra) {
  constexpr std::string_view kOnUpdate = "ON UPDATE ";
  const auto at = upper_extra.find(kOnUpdate);
  if (at == std::string_view::npos) return std::nullopt;
  // The offset comes from the uppercased copy but cuts the original text. That works because ASCII
  // uppercasing keeps the length, and it preserves the server's spelling, as in
  // "current_timestamp(3)".
  const std::string_view word = first_word(extra.substr(at + kOnUpdate.size()));
  if (word.empty()) return std::nullopt;
  return std::string(kOnUpdate) + std::string(word);
}

bool parses_as_decimal_number(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text has to be used up, so "12abc" fails. from_chars also reads "nan" and "inf",
  // which are no SQL numbers; the finite check turns them away.
  return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

bool is_numeric_type_word(std::string_view column_type) {
  // "decimal(10,2)" is cut to "decimal" and "bigint unsigned" to "bigint"; with neither blank nor
  // parenthesis the whole type is the word.
  const auto stop = column_type.find_first_of(" (");
  const std::string word = ascii_lowered(column_type.substr(0, stop));
  return is_one_of(word, {"int", "real", "year", "float", "bigint", "double", "tinyint", "integer", "decimal",
                          "numeric", "smallint", "mediumint"});
}

std::optional<std::string> optional_cell(const std::vector<nlohmann::json>& row, std::size_t index) {
  return index < row.size() ? json_as_text(row[index]) : std::nullopt;
}

std::string cell_or_empty(const std::vector<nlohmann::json>& row, std::size_t index) {
  return optional_cell(row, index).value_or("");
}

}  // namespace

std::optional<std::string> mysql_column_extra(std::string_view extra,
                                              const std::optional<std::string>& generation_expression) {
  const std::string upper = ascii_uppered(extra);
  std::vector<std::string> parts;
  if (auto generated = generated_part(upper, generation_expression)) parts.push_back(std::move(*generated));
  if (upper.find("AUTO_INCREMENT") != std::string::npos) parts.emplace_back("AUTO_INCREMENT");
  if (auto on_update = on_update_part(extra, upper)) parts.push_back(std::move(*on_update));
  // Compared word by word, because a plain search would also find it inside "NOTINVISIBLE".
  for (const auto word : white_space_words(upper)) {
    if (word == "INVISIBLE") {
      parts.emplace_back("INVISIBLE");
      break;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) joined += " " + parts[i];
  return joined;
}

std::optional<std::string> mysql_column_default(const std::optional<std::string>& column_default,
                                                std::string_view extra, std::string_view column_type, bool mariadb) {
  if (!column_default) return std::nullopt;
  const std::string& text = *column_default;
  if (mariadb) {
    // MariaDB writes a missing default as the bare word NULL. A default that is the string 'NULL'
    // arrives with its quotes and is kept.
    if (equals_ignoring_ascii_case(text, "null")) return std::nullopt;
    return text;
  }
  const std::string lower = ascii_lowered(text);
  // MySQL marks expression defaults this way. The current-time forms may stand bare in DDL, other
  // expressions need parentheses: "uuid()" becomes "(uuid())".
  if (ascii_uppered(extra).find("DEFAULT_GENERATED") != std::string::npos) {
    const bool bare = lower.starts_with("current_timestamp") || lower.starts_with("now(") ||
                      lower.starts_with("localtime") || lower.starts_with("current_date") ||
                      lower.starts_with("curdate(") || text.starts_with("(");
    return bare ? text : "(" + text + ")";
  }
  if (text.size() >= 2 && (lower.starts_with("b'") || lower.starts_with("0x"))) return text;
  // The text itself is returned, not the parsed value, so "1.50" keeps its last zero. "abc" on an
  // int column falls through and is quoted.
  if (is_numeric_type_word(column_type) && parses_as_decimal_number(text)) return text;
  return mysql_string_literal(text);
}

StructColumn mysql_column_from_row(const std::vector<nlohmann::json>& row, const ForeignKeyColumnMap& foreign_keys,
                                   bool mariadb) {
  StructColumn column;
  column.name = cell_or_empty(row, 0);
  const std::string column_type = cell_or_empty(row, 1);
  const std::string extra = cell_or_empty(row, 6);
  column.data_type = column_type;
  if (auto collation = optional_cell(row, 8)) column.data_type += " COLLATE " + *collation;
  column.nullable = cell_or_empty(row, 2) == "YES";
  column.is_pk = cell_or_empty(row, 4) == "PRI";
  // The leading blank matters: it matches "STORED GENERATED" but not "DEFAULT_GENERATED", which
  // marks an ordinary column with an expression default.
  column.is_computed = ascii_uppered(extra).find(" GENERATED") != std::string::npos;
  if (!column.is_computed)
    column.default_value = mysql_column_default(optional_cell(row, 3), extra, column_type, mariadb);
  if (const auto found = foreign_keys.find(column.name); found != foreign_keys.end()) {
    column.foreign_key = found->second;
  }
  if (std::string comment = cell_or_empty(row, 5); !comment.empty()) column.comment = std::move(comment);
  column.extra = mysql_column_extra(extra, optional_cell(row, 7));
  return column;
}

}  // namespace pelmar
