// Conversions of single cell values with one fixed rule each: numbers into
// the JSON rows sent to the front end (exact integers, finite floats), a
// float as text, a spreadsheet cell into an import value, and a JSON cell
// adjusted to the kind of the column it is written to on another engine.
// None of them fails.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helpers/values.hpp"

namespace pelmar {

enum class SqlEngine;

// How a column's type reads for value conversions (the bulk import's
// classification of type names).
enum class ColumnValueKind { boolean, integer, floating, binary, other };

// One cell as the spreadsheet reader delivers it. A date-time is the
// workbook's serial number (days since 1899-12-30, the time of day as the
// fraction), marked when it is a duration rather than a point in time.
struct SpreadsheetCell {
  struct DateTime {
    double serial = 0;
    bool is_duration = false;
  };
  struct Error {};
  // A string is the cell's text, a shared string, or an ISO date-time or
  // duration text: all import as text.
  std::variant<std::monostate, std::int64_t, double, std::string, bool, DateTime, Error> value;
};

// A JSON integer when |x| <= 2^53, else the decimal digits as a string.
nlohmann::json json_from_i64(std::int64_t value);
// Whether a JSON document holds an integer beyond 2^53, which the page would
// round when it reads the document as a value: such a JSON cell goes out as
// its text instead, which the window shows and edits digit for digit.
bool json_holds_inexact_integer(const nlohmann::json& value);
// The cell of a JSON document: its value, or its text as received when an
// integer in it lies beyond 2^53 (one beyond 64 bits included, which the
// parser reads as a double); none when it isn't JSON.
std::optional<nlohmann::json> json_cell_from_text(std::string_view text);
// json_cell_from_text's value written over `cell`, reusing the objects, arrays and strings it holds (a refilled
// row's cell), for the common form of JSON text; false, with `cell` unspecified, for any other text, which
// json_cell_from_text then reads.
bool read_plain_json_cell(std::string_view text, nlohmann::json& cell);
// A JSON float when finite, else the string "NaN", "inf" or "-inf".
nlohmann::json json_from_f64(double value);
// "NaN", "Infinity", "-Infinity", or the shortest digits that read back,
// never with an exponent.
std::string float_text(double value);

// Makes `cell` the string `text`, reusing the string it already holds.
void assign_string_cell(nlohmann::json& cell, std::string_view text);
// Make `cell` what json_from_i64 and json_from_f64 give, and an unsigned
// integer when <= 2^53 (else its digits as a string), written in place when
// the cell holds a number of that kind already (a refilled row does).
void assign_integer_cell(nlohmann::json& cell, std::int64_t value);
void assign_unsigned_cell(nlohmann::json& cell, std::uint64_t value);
void assign_float_cell(nlohmann::json& cell, double value);
// Makes `cell` an empty string to be written into, keeping the storage of
// the string it already holds.
std::string& emptied_string_cell(nlohmann::json& cell);

// The compact JSON text of a value, as replies write it.
std::string json_text(const nlohmann::json& value);

// The import value (CellValue, never Bytes) of a spreadsheet cell: whole
// floats below 9e15 become integers; date-times become text at day,
// second or millisecond precision; durations and serials that are no
// calendar date stay numbers; errors and empty cells are null.
CellValue spreadsheet_cell_value(const SpreadsheetCell& cell);

// Booleans for boolean columns (1/0 on SQL Server) from their usual texts
// and numbers; 1/0 for booleans written to number columns; everything else
// unchanged.
nlohmann::json coerce_cell_value(const nlohmann::json& value, ColumnValueKind kind, SqlEngine engine);

}  // namespace pelmar
