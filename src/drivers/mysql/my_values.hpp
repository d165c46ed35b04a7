// The MySQL value conversion: result columns into ColumnBrief records and
// result values into the JSON cells sent to the front end. Each value goes
// through a fixed order of typed readers; the first that takes the column's
// type and can read the value decides its JSON form, and a value no reader
// takes is shown as the type marker "⟨TYPE⟩". Never fails.
//
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/mysql/my_client.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {

// The column's type name by type code and flags ("INT UNSIGNED", "VARBINARY", ...).
std::string mysql_type_name(const MyColumn& column);
std::vector<ColumnBrief> mysql_column_briefs(const std::vector<MyColumn>& columns);

nlohmann::json mysql_row_value(const MyColumn& column, const MyCell& cell);
std::vector<nlohmann::json> mysql_row_values(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells);
// The same written over `value` / `values`, keeping the storage of the
// strings they hold. A cell answers false when only the type marker shows it.
bool mysql_read_cell(const MyColumn& column, const MyCell& cell, nlohmann::json& value);
void mysql_read_row(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                    std::vector<nlohmann::json>& values);
// The row of an exact read (files, copies, compares): where the window's
// form would lose a value (a zero date, YEAR 0000, MariaDB's INET6 and UUID)
// its cell is the server's own text. Answers the first column whose value
// only the type marker shows.
std::optional<std::size_t> mysql_read_exact_row(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                                                std::vector<nlohmann::json>& values);
// For a session that keeps JSON documents as text: JSON columns named "JSON" and their cells the server's text,
// which parsing would strip of a string's quotes and of digits past a double.
void name_json_columns(const std::vector<MyColumn>& columns, std::vector<ColumnBrief>& briefs);
void keep_json_cells(const std::vector<MyColumn>& columns, const std::vector<MyCell>& cells,
                     std::vector<nlohmann::json>& values);
// How a script writes the text-protocol values of a column: the text as it
// came (numbers; a float's text is the server's shortest form, which reads
// back as the same value), quoted, as X'..' bytes, or through the cell the
// window would get (everything else, so the literal is the cells' one).
enum class MyTextLiteral : std::uint8_t { bare, quoted, hex, cell };
MyTextLiteral mysql_text_literal(const MyColumn& column, bool numeric, bool binary);
// One text-protocol value as that literal; what the form cannot confirm
// (a text that is no number, bytes that are no UTF-8) goes through the cell.
// `scratch` holds the cell between calls. False, nothing appended, for a
// value only the type marker shows.
bool append_mysql_text_literal(const MyColumn& column, const MyCell& cell, MyTextLiteral form, bool numeric,
                               nlohmann::json& scratch, std::string& out);

// A value wanted as text (catalog reads, warnings): a text column's string,
// else its bytes with invalid UTF-8 replaced; none for NULL and other types.
std::optional<std::string> mysql_row_text(const MyColumn& column, const MyCell& cell);

// An optional "-", hour digits, ":MM:SS", and an optional "." with digits.
bool is_time_text(std::string_view text);
// Drops the trailing zeros of the fraction, and the "." when none is left.
std::string trim_time_fraction(std::string_view text);
// A binary TIME as text: sign, hours (days counted in), minutes, seconds,
// the microseconds when not zero, then trimmed.
std::string format_mysql_time(const MYSQL_TIME& time);

}  // namespace pelmar
