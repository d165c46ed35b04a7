// How result cells become text in written files: the SQL literal of a value
// for a dialect (dumps, SQL exports, the assistant's policy), the fields of
// a CSV or TSV row with the spreadsheet formula guard, and the terms of an
// ORDER BY. Pure functions; none fails.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_text/quoting.hpp"

namespace pelmar {

enum class SqlEngine;
struct Sort;

// An optional sign, then digits with at most one ".", at least one digit;
// nothing else, not even a blank (callers trim first where they allow one).
bool is_plain_number_text(std::string_view text);

// A tab or carriage return first, or "=", "+", "-" or "@" after leading
// blanks, double quotes and apostrophes.
bool looks_like_formula(std::string_view text);

// Single quotes doubled, enclosed in single quotes; SQL Server adds "N" in
// front of a text holding non-ASCII. Each reads the same whatever the
// session's string settings: PostgreSQL's text holding a backslash is an
// E'' string with the backslashes doubled, MySQL's holding a backslash, a CR
// or a NUL is _utf8mb4 X'hex'. A NUL byte, which ends the text for the
// engines' script readers, is written as the engine's character function.
std::string quote_sql_string(std::string_view text, SqlEngine dialect);
void append_quoted_sql_string(std::string_view text, SqlEngine dialect, std::string& out);

// NULL; 1/0 on SQL Server, TRUE/FALSE elsewhere; numbers bare; numeric
// text of a numeric column bare and trimmed; other texts, arrays and
// objects quoted.
std::string sql_value_literal(const nlohmann::json& value, bool numeric, SqlEngine dialect);
void append_sql_value_literal(const nlohmann::json& value, bool numeric, SqlEngine dialect, std::string& out);
// One literal per value; a value past the end of the flags is non-numeric.
std::vector<std::string> row_sql_literals(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                          SqlEngine dialect);

// The compact JSON text of a value (integers without the serializer).
void append_json_text(const nlohmann::json& value, std::string& out);

// Null is the empty field; a text is enclosed in double quotes when it holds
// a double quote, a line break or the delimiter or begins or ends with a
// blank (an empty text too, so it differs from null).
std::string quote_csv_field(std::string_view text, char delimiter);
void append_csv_field(std::string_view text, char delimiter, std::string& out);
// One field per cell; a string that looks like a formula gets "'" in front
// when the guard is on, unless its column is numeric and it is a number.
std::vector<std::string> csv_row_fields(const std::vector<nlohmann::json>& cells, const std::vector<bool>& numeric,
                                        bool formula_guard, char delimiter);
// The fields joined by the delimiter onto `out`: a row costs no string a field.
void append_csv_row(const std::vector<nlohmann::json>& cells, const std::vector<bool>& numeric, bool formula_guard,
                    char delimiter, std::string& out);

// The quoted sort column with ASC or DESC, then every key column (quoted, no
// direction) except one byte-equal to the sort column; without a sort the
// quoted key columns.
std::vector<std::string> order_by_terms(const std::optional<Sort>& sort, const std::vector<std::string>& key_columns,
                                        QuoteIdent quote_ident);
// Appends `map` of each key column not byte-equal to the sort column, in key order.
void other_key_columns(const std::vector<std::string>& keys, std::optional<std::string_view> sort_column,
                       QuoteIdent map, std::vector<std::string>& out);

}  // namespace pelmar
