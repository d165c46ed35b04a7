/*
 * Turns rows of JSON cell values into export text, either CSV fields or SQL literals, with one
 * string out for each value in and in the same order. The row functions pair each value with its
 * column's numeric flag and pass both to a helper for a single cell. Text from a numeric column
 * counts as a number only if is_plain_decimal accepts it, a rule both formats share. Nothing is
 * joined here and no state is kept, so separators between fields are left to the caller.
 */
#include "ai/allow/export_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

bool looks_like_formula(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  // Leading spaces and quotes are skipped, so ' "=A1' is caught by its equals sign.
  const std::size_t start = text.find_first_not_of(" \"'");
  if (start == std::string_view::npos) return false;
  const char first = text[start];
  return first == '=' || first == '+' || first == '-' || first == '@';
}

bool is_numeric_column(const std::vector<bool>& numeric, std::size_t index) {
  // A flag list that is short or empty means "not numeric" for the columns it does not reach.
  return index < numeric.size() && numeric[index];
}

std::string plain_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

std::string csv_field(const nlohmann::json& value, bool numeric, const CsvSettings& settings) {
  // Null becomes an empty field without quotes, while an empty string is written as "", which
  // keeps the two apart.
  if (value.is_null()) return {};
  std::string text = plain_text(value);
  // Only strings are guarded: "-5" gets an apostrophe in a text column but not in a numeric one.
  // This comes before the quoting so that the apostrophe lands inside the quotes.
  if (value.is_string() && settings.formula_guard && looks_like_formula(text) && !(numeric && is_plain_decimal(text))) {
    text.insert(0, "'");
  }
  const bool quote = text.empty() || text.find(settings.delimiter) != std::string::npos ||
                     text.find_first_of("\"\r\n") != std::string::npos || text.front() == ' ' || text.back() == ' ';
  if (!quote) return text;
  std::string quoted = "\"";
  for (char byte : text) {
    if (byte == '"') quoted += '"';
    quoted += byte;
  }
  return quoted + "\"";
}

// A NUL byte would end the statement for the engines' script readers, so
// it is written as the engine's character function (or MySQL's escape).
std::string nul_piece(Engine dialect, bool national) {
  switch (dialect) {
    case Engine::mysql: return "\\0";
    // The piece closes the literal, adds the character and opens a new literal, which needs its
    // own N when the first one had it.
    case Engine::mssql: return national ? "' + NCHAR(0) + N'" : "' + CHAR(0) + '";
    case Engine::sqlite: return "' || char(0) || '";
    case Engine::postgres:
    case Engine::redis: break;
  }
  return "' || chr(0) || '";
}

std::string string_literal(std::string_view text, Engine dialect) {
  std::string literal;
  // A byte with the high bit set means text beyond ASCII, which SQL Server needs an N'...' literal
  // to keep whole.
  const bool national =
      dialect == Engine::mssql && std::ranges::any_of(text, [](char byte) { return (byte & 0x80) != 0; });
  if (national) literal += 'N';
  literal += '\'';
  for (char byte : text) {
    if (byte == '\0') {
      literal += nul_piece(dialect, national);
      continue;
    }
    // MySQL by default reads a backslash as an escape, so one at the end of the text would
    // otherwise swallow the closing quote.
    if (byte == '\\' && dialect == Engine::mysql) literal += '\\';
    if (byte == '\'') literal += '\'';
    literal += byte;
  }
  return literal + "'";
}

std::string sql_literal(const nlohmann::json& value, bool numeric, Engine dialect) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) {
    // SQL Server has no TRUE or FALSE literals.
    if (dialect == Engine::mssql) return value.get<bool>() ? "1" : "0";
    return value.get<bool>() ? "TRUE" : "FALSE";
  }
  if (value.is_number()) return value.dump();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // The digits are written as they came, without a detour through a float; "00123" in a text
    // column stays quoted and keeps its zeros.
    if (numeric && is_plain_decimal(text)) return std::string(trim_unicode_white_space(text));
    return string_literal(text, dialect);
  }
  return string_literal(value.dump(), dialect);
}

}  // namespace

// Accepts " -12 ", "+.5" and "5."; rejects "1e5", "1,000" and "1.2.3".
bool is_plain_decimal(std::string_view text) {
  std::string_view rest = trim_unicode_white_space(text);
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  bool digit = false;
  bool dot = false;
  for (char byte : rest) {
    if (is_ascii_digit(byte)) {
      digit = true;
    } else if (byte == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // Without a digit, an empty text, a lone sign or a lone dot would pass.
  return digit;
}

std::vector<std::string> csv_fields(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                    const CsvSettings& settings) {
  std::vector<std::string> fields;
  fields.reserve(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    fields.push_back(csv_field(values[index], is_numeric_column(numeric, index), settings));
  }
  return fields;
}

std::vector<std::string> csv_header_fields(const std::vector<std::string>& names, const CsvSettings& settings) {
  std::vector<std::string> fields;
  fields.reserve(names.size());
  // Names go through as text, so the formula guard applies to them as well.
  for (const std::string& name : names) fields.push_back(csv_field(nlohmann::json(name), false, settings));
  return fields;
}

std::vector<std::string> sql_literals(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                      Engine dialect) {
  std::vector<std::string> literals;
  literals.reserve(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    literals.push_back(sql_literal(values[index], is_numeric_column(numeric, index), dialect));
  }
  return literals;
}

}  // namespace pelmar
