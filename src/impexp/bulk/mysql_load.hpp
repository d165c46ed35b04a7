// A copy's load into MySQL / MariaDB through LOAD DATA LOCAL INFILE fed from
// memory: the statement, and the rows as its tab-separated text. A cell is
// written as a field only where the server stores that field as it would
// the INSERT literal of the same cell; the loader sends the other batches as
// INSERTs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impexp/bulk/import_values.hpp"

namespace pelmar {

// How a column takes a number: as a number, as its digits in a text or in
// bytes, or in ways of its own (dates, YEAR, ENUM, BIT, ...).
enum class LoadColumn : std::uint8_t { number, text, binary, other };

LoadColumn load_column_of(std::string_view type_name);

// What a MySQL column takes in a way of its own from what files hold: a BIT
// takes a number, where the digits of a text would be taken as the bytes of
// their characters; DATETIME and TIMESTAMP refuse a timestamp with a UTC
// offset, which goes as its UTC time (the load's session is in UTC, so a
// TIMESTAMP keeps the instant; a DATETIME loses the offset, which is told).
enum class MysqlCellFix : std::uint8_t { none, bits, datetime, timestamp, geometry };

MysqlCellFix mysql_cell_fix_of(std::string_view type_name);
// The cell as the column takes it, or none when it stays as it is.
std::optional<ImportValue> mysql_fixed_cell(const ImportValue& value, MysqlCellFix fix);
// The warning for a DATETIME column whose offsets were dropped.
std::string mysql_offsets_dropped_warning(std::string_view column);

// The fields in `charset`, tab between fields, a line feed after each row,
// backslash escapes; the separators as hex literals, so that no sql_mode
// changes them.
std::string mysql_load_statement(std::string_view qualified, std::string_view column_list, std::string_view charset);

// Whether a cell, coerced to its column's kind, lands as its INSERT literal
// would: text and null anywhere; whole numbers and booleans in number, text
// and binary columns; other numbers in number columns only (a text column
// would get the server's own spelling of the literal); bytes in binary ones.
bool load_field_fits(const ImportValue& value, LoadColumn column);

// Whether the cell's field reads as the same characters in latin1 as in
// utf8mb4: texts all in ASCII, numbers and null; bytes too, since only a
// binary column, which converts nothing, takes them.
bool load_field_is_ascii(const ImportValue& value);

// The rows of one batch as the statement's text, written as the client
// asks for more, so that a batch is never held as text whole.
class LoadText {
 public:
  LoadText(const std::vector<std::vector<ImportValue>>& rows, const std::vector<ColumnKind>& kinds)
      : rows_(rows), kinds_(kinds) {}
  // Up to `size` bytes into `buffer`; 0 once everything was given.
  std::size_t read(char* buffer, std::size_t size);

 private:
  void append_row(const std::vector<ImportValue>& row);

  const std::vector<std::vector<ImportValue>>& rows_;
  const std::vector<ColumnKind>& kinds_;
  std::size_t next_ = 0;
  std::string text_;
  std::size_t sent_ = 0;  // bytes of text_ already given
};

}  // namespace pelmar
