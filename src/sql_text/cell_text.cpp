#include "sql_text/cell_text.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "records/catalog_details.hpp"
#include "records/query_records.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool flag_at(const std::vector<bool>& flags, std::size_t index) { return index < flags.size() && flags[index]; }

std::string nul_piece(SqlEngine dialect, bool national) {
  switch (dialect) {
    case SqlEngine::mysql: return "\\0";
    case SqlEngine::mssql: return national ? "' + NCHAR(0) + N'" : "' + CHAR(0) + '";
    case SqlEngine::sqlite: return "' || char(0) || '";
    case SqlEngine::postgres: break;
  }
  return "' || chr(0) || '";
}

}  // namespace

bool is_plain_number_text(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  for (const std::string_view part : {whole, fraction})
    for (const char byte : part)
      if (!is_ascii_digit(byte)) return false;
  return true;
}

bool looks_like_formula(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  const std::size_t start = text.find_first_not_of(" \"'");
  if (start == std::string_view::npos) return false;
  const char first = text[start];
  return first == '=' || first == '+' || first == '-' || first == '@';
}

std::string quote_sql_string(std::string_view text, SqlEngine dialect) {
  const bool national =
      dialect == SqlEngine::mssql && std::ranges::any_of(text, [](char byte) { return (byte & 0x80) != 0; });
  std::string literal;
  literal.reserve(text.size() + 3);
  if (national) literal += 'N';
  literal += '\'';
  for (const char byte : text) {
    if (byte == '\0') {
      literal += nul_piece(dialect, national);
      continue;
    }
    if (byte == '\\' && dialect == SqlEngine::mysql) literal += '\\';
    if (byte == '\'') literal += '\'';
    literal += byte;
  }
  literal += '\'';
  return literal;
}

std::string sql_value_literal(const nlohmann::json& value, bool numeric, SqlEngine dialect) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) {
    const bool on = value.get<bool>();
    if (dialect == SqlEngine::mssql) return on ? "1" : "0";
    return on ? "TRUE" : "FALSE";
  }
  if (value.is_number()) return json_text(value);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (numeric && is_plain_number_text(trimmed)) return std::string(trimmed);
    return quote_sql_string(text, dialect);
  }
  return quote_sql_string(json_text(value), dialect);
}

std::vector<std::string> row_sql_literals(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                          SqlEngine dialect) {
  std::vector<std::string> literals;
  literals.reserve(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    literals.push_back(sql_value_literal(values[index], flag_at(numeric, index), dialect));
  }
  return literals;
}

std::string quote_csv_field(std::string_view text, char delimiter) {
  const bool quote = text.empty() || text.front() == ' ' || text.back() == ' ' ||
                     text.find(delimiter) != std::string_view::npos ||
                     text.find_first_of("\"\r\n") != std::string_view::npos;
  if (!quote) return std::string(text);
  std::string quoted = "\"";
  for (const char byte : text) {
    if (byte == '"') quoted += '"';
    quoted += byte;
  }
  quoted += '"';
  return quoted;
}

std::vector<std::string> csv_row_fields(const std::vector<nlohmann::json>& cells, const std::vector<bool>& numeric,
                                        bool formula_guard, char delimiter) {
  std::vector<std::string> fields;
  fields.reserve(cells.size());
  for (std::size_t index = 0; index < cells.size(); ++index) {
    const nlohmann::json& cell = cells[index];
    if (cell.is_null()) {
      fields.emplace_back();
      continue;
    }
    if (!cell.is_string()) {
      fields.push_back(quote_csv_field(json_text(cell), delimiter));
      continue;
    }
    const std::string& text = cell.get_ref<const std::string&>();
    const bool guarded = formula_guard && looks_like_formula(text) &&
                         !(flag_at(numeric, index) && is_plain_number_text(trim_unicode_white_space(text)));
    fields.push_back(quote_csv_field(guarded ? "'" + text : text, delimiter));
  }
  return fields;
}

std::vector<std::string> order_by_terms(const std::optional<Sort>& sort, const std::vector<std::string>& key_columns,
                                        QuoteIdent quote_ident) {
  std::vector<std::string> terms;
  if (sort) terms.push_back(quote_ident(sort->column) + (sort->desc ? " DESC" : " ASC"));
  for (const std::string& key : key_columns) {
    if (sort && key == sort->column) continue;
    terms.push_back(quote_ident(key));
  }
  return terms;
}

}  // namespace pelmar
