// The forms a value kind takes in Pelmar's files and how SQL reads them back:
// the drivers give bytes as base64 text and PostgreSQL arrays as JSON arrays,
// which the data files keep, while SQL scripts and loads need the engine's
// own bytes literal and array input. One rule each, for every writer and
// loader.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class SqlEngine;

enum class ValueForm { plain, binary, pg_array, pg_box_array, geometry };

// From the column's type name: the binary types of the engines, and
// PostgreSQL's arrays ("…[]" or ARRAY), a box's with ";" between elements,
// and shapes ("geometry"), whose cells are their WKT (geometry_text.hpp).
ValueForm value_form_of(std::string_view type_name);
bool is_pg_array_form(ValueForm form);
// json and jsonb: a cell of one is a document's text, which JSON files embed as it is and read back so.
bool is_json_document_type(std::string_view type_name);

// PostgreSQL's array input of a JSON array: {a,b}, nested braces, NULL,
// every other element quoted.
std::string pg_array_text(const nlohmann::json& array, ValueForm form);
// The same of a JSON array's text; none for any other text.
std::optional<std::string> pg_array_from_json_text(std::string_view text, ValueForm form);

// The engine's literal of the bytes a base64 text holds; none when the
// text isn't base64.
std::optional<std::string> binary_literal_from_base64(std::string_view text, SqlEngine engine);
std::string binary_literal_of_hex(std::string_view hex, SqlEngine engine);

// "YYYY-MM-DD( |T)HH:MM[:SS[.f]]" followed by "Z" or an offset (±HH, ±HHMM,
// ±HH:MM) as the same instant in UTC without one, "YYYY-MM-DD HH:MM:SS[.f]"
// with the fraction's digits kept: MySQL refuses a timestamp with an offset.
// None for any other text, a time without an offset among them.
std::optional<std::string> utc_timestamp_text(std::string_view text);

// A double's -0, or a number text of it ("-0", "-0.0", "-0e3"): MariaDB's
// columns and SQLite's numeric ones store it as 0.
bool is_negative_zero_text(std::string_view text);
bool is_negative_zero(const nlohmann::json& value);
// "column <name>: <engine> stores a double's -0 as 0 …", the one note for it
// (MySQL and SQLite; a load names the column it stored, a script the column
// it wrote).
std::string negative_zero_note(std::string_view column, SqlEngine engine);

// A plain decimal text that SQLite's numeric columns (INTEGER, REAL, NUMERIC)
// store as a double of another number: that double's shortest digits. None
// for a text the double holds exactly or a 64-bit integer.
std::optional<std::string> sqlite_double_of_number_text(std::string_view text);

// A value of a column of `form` as a literal: binary, array and shape forms
// as above, everything else (and what doesn't fit its form) by
// append_sql_value_literal.
void append_form_literal(const nlohmann::json& value, ValueForm form, bool numeric, SqlEngine dialect,
                         std::string& out);

}  // namespace pelmar
