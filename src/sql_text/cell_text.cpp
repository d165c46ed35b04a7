#include "sql_text/cell_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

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
    case SqlEngine::mssql: return national ? "' + NCHAR(0) + N'" : "' + CHAR(0) + '";
    case SqlEngine::sqlite: return "' || char(0) || '";
    case SqlEngine::mysql:  // written as bytes, never in quotes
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

void append_quoted_sql_string(std::string_view text, SqlEngine dialect, std::string& out) {
  const bool national =
      dialect == SqlEngine::mssql && std::ranges::any_of(text, [](char byte) { return (byte & 0x80) != 0; });
  // MariaDB reads a backslash as an escape or as itself by the session's
  // NO_BACKSLASH_ESCAPES, and a script can't know which: a text that needs
  // one goes as its bytes, which read the same either way. The same for a
  // CR, which the mariadb client drops from a script's CR LF, and a NUL.
  if (dialect == SqlEngine::mysql && text.find_first_of(std::string_view("\\\r\0", 3)) != std::string_view::npos) {
    out += "_utf8mb4 X'";
    out += hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    out += '\'';
    return;
  }
  // PostgreSQL reads a backslash in '' by standard_conforming_strings; in E'' always as an escape.
  const bool backslashes = dialect == SqlEngine::postgres && text.find('\\') != std::string_view::npos;
  if (national) out += 'N';
  if (backslashes) out += 'E';
  out += '\'';
  // Plain runs go out whole; only the bytes that need a change are looked at one by one.
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char byte = text[at];
    const bool raw_return = byte == '\r' && dialect == SqlEngine::sqlite;
    if (byte != '\'' && byte != '\0' && !raw_return && !(backslashes && byte == '\\')) continue;
    out.append(text.substr(run, at - run));
    run = at + 1;
    if (byte == '\0') {
      out += nul_piece(dialect, national);
    } else if (byte == '\r') {
      // The sqlite3 shell drops the CR of a CR LF it reads from a script.
      out += "' || char(13) || '";
    } else {
      out += byte;
      out += byte;
    }
  }
  out.append(text.substr(run));
  out += '\'';
}

std::string quote_sql_string(std::string_view text, SqlEngine dialect) {
  std::string literal;
  literal.reserve(text.size() + 3);
  append_quoted_sql_string(text, dialect, literal);
  return literal;
}

void append_json_text(const nlohmann::json& value, std::string& out) {
  if (value.is_number_unsigned()) {
    append_decimal(out, value.get<std::uint64_t>());
    return;
  }
  if (value.is_number_integer()) {
    append_decimal(out, value.get<std::int64_t>());
    return;
  }
  // What dump() does, straight into `out` instead of a string of its own.
  nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                          nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

namespace {

// SQLite reads a number literal as a 64-bit integer or a double: one with
// more digits than those keep goes as text, which its columns keep as written.
bool sqlite_reads_exactly(std::string_view plain) {
  std::string_view digits = plain;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.find('.') == std::string_view::npos) {
    std::int64_t whole = 0;
    const auto [end, error] =
        std::from_chars(plain.data() + (plain.front() == '+' ? 1 : 0), plain.data() + plain.size(), whole);
    if (error == std::errc() && end == plain.data() + plain.size()) return true;
  }
  std::size_t significant = 0;
  bool leading = true;
  std::size_t zeros = 0;  // trailing zeros seen after the last other digit
  for (const char byte : digits) {
    if (byte == '.') continue;
    if (leading && byte == '0') continue;
    leading = false;
    if (byte == '0') {
      ++zeros;
    } else {
      significant += zeros + 1;
      zeros = 0;
    }
  }
  return significant <= 15;
}

}  // namespace

void append_sql_value_literal(const nlohmann::json& value, bool numeric, SqlEngine dialect, std::string& out) {
  if (value.is_null()) {
    out += "NULL";
  } else if (value.is_boolean()) {
    const bool on = value.get<bool>();
    if (dialect == SqlEngine::mssql) {
      out += on ? '1' : '0';
    } else {
      out += on ? "TRUE" : "FALSE";
    }
  } else if (value.is_number()) {
    // PostgreSQL reads -0.0 as a numeric, which has no negative zero; the
    // quoted text goes to the column's own type and keeps the sign.
    if (dialect == SqlEngine::postgres && value.is_number_float() && value.get<double>() == 0.0 &&
        std::signbit(value.get<double>())) {
      out += "'-0'";
      return;
    }
    append_json_text(value, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = numeric ? trim_unicode_white_space(text) : std::string_view();
    if (numeric && is_plain_number_text(trimmed) && (dialect != SqlEngine::sqlite || sqlite_reads_exactly(trimmed))) {
      out += trimmed;
    } else {
      append_quoted_sql_string(text, dialect, out);
    }
  } else {
    append_quoted_sql_string(json_text(value), dialect, out);
  }
}

std::string sql_value_literal(const nlohmann::json& value, bool numeric, SqlEngine dialect) {
  std::string literal;
  append_sql_value_literal(value, numeric, dialect, literal);
  return literal;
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

namespace {

// One pass over the text (find_first_of would search the set once per byte).
bool needs_csv_quotes(std::string_view text, char delimiter) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return true;
  for (const char byte : text) {
    if (byte == delimiter || byte == '"' || byte == '\r' || byte == '\n') return true;
  }
  return false;
}

// Encloses the field that begins at `start`, the last one of `out`, in
// double quotes, doubling those inside: in place, from the end backwards.
void quote_field_at(std::string& out, std::size_t start) {
  const std::size_t end = out.size();
  const auto quotes =
      static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '"'));
  out.resize(end + quotes + 2);
  std::size_t write = out.size();
  out[--write] = '"';
  for (std::size_t read = end; read > start;) {
    const char byte = out[--read];
    out[--write] = byte;
    if (byte == '"') out[--write] = '"';
  }
  out[--write] = '"';
}

}  // namespace

void append_csv_field(std::string_view text, char delimiter, std::string& out) {
  const std::size_t start = out.size();
  out += text;
  if (needs_csv_quotes(text, delimiter)) quote_field_at(out, start);
}

std::string quote_csv_field(std::string_view text, char delimiter) {
  std::string field;
  append_csv_field(text, delimiter, field);
  return field;
}

namespace {

void append_csv_cell(const nlohmann::json& cell, bool numeric, bool formula_guard, char delimiter, std::string& out) {
  if (cell.is_null()) return;
  if (cell.is_number_integer()) {
    append_json_text(cell, out);  // digits and a sign never need quotes
    return;
  }
  if (!cell.is_string()) {
    const std::size_t start = out.size();
    append_json_text(cell, out);
    if (needs_csv_quotes(std::string_view(out).substr(start), delimiter)) quote_field_at(out, start);
    return;
  }
  const std::string& text = cell.get_ref<const std::string&>();
  const bool guarded =
      formula_guard && looks_like_formula(text) && !(numeric && is_plain_number_text(trim_unicode_white_space(text)));
  if (guarded) {
    append_csv_field("'" + text, delimiter, out);
  } else {
    append_csv_field(text, delimiter, out);
  }
}

}  // namespace

std::vector<std::string> csv_row_fields(const std::vector<nlohmann::json>& cells, const std::vector<bool>& numeric,
                                        bool formula_guard, char delimiter) {
  std::vector<std::string> fields(cells.size());
  for (std::size_t index = 0; index < cells.size(); ++index)
    append_csv_cell(cells[index], flag_at(numeric, index), formula_guard, delimiter, fields[index]);
  return fields;
}

void append_csv_row(const std::vector<nlohmann::json>& cells, const std::vector<bool>& numeric, bool formula_guard,
                    char delimiter, std::string& out) {
  for (std::size_t index = 0; index < cells.size(); ++index) {
    if (index > 0) out += delimiter;
    append_csv_cell(cells[index], flag_at(numeric, index), formula_guard, delimiter, out);
  }
}

std::vector<std::string> order_by_terms(const std::optional<Sort>& sort, const std::vector<std::string>& key_columns,
                                        QuoteIdent quote_ident) {
  std::vector<std::string> terms;
  if (sort) terms.push_back(quote_ident(sort->column) + (sort->desc ? " DESC" : " ASC"));
  other_key_columns(key_columns, sort ? std::optional<std::string_view>(sort->column) : std::nullopt, quote_ident,
                    terms);
  return terms;
}

void other_key_columns(const std::vector<std::string>& keys, std::optional<std::string_view> sort_column,
                       QuoteIdent map, std::vector<std::string>& out) {
  for (const std::string& key : keys) {
    if (sort_column && key == *sort_column) continue;
    out.push_back(map(key));
  }
}

}  // namespace pelmar
