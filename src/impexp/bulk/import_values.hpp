// The values of a load: the kind of a target column read from its type
// name, the conversion of a file's cell to that kind, and the texts cells
// become on the way to a server (COPY text, SQL literals) or into a reject
// file. Pure functions: no I/O, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

enum class SqlEngine;
struct StructColumn;

using ImportValue = CellValue;

// Which conversions a cell may undergo before it is written; never a
// refusal by itself.
enum class ColumnKind : std::uint8_t { Bool = 0, Int = 1, Float = 2, Bytes = 3, Text = 4 };

ColumnKind classify_type_name(std::string_view type_name);
ImportValue coerce_import_value(ImportValue value, ColumnKind kind);
// The same without a copy where the conversion keeps the cell as it is (the
// common case); a converted value is put in `scratch`.
const ImportValue& coerced_view(const ImportValue& value, ColumnKind kind, ImportValue& scratch);
// "1", "t", "y", "on", "yes", "true" and "0", "f", "n", "no", "off",
// "false", trimmed, ASCII letters in any case.
std::optional<bool> parse_bool_text(std::string_view text);

// One field of PostgreSQL's COPY text format, appended.
void write_copy_text_value(const ImportValue& value, std::string& out);
// One field of MySQL's LOAD DATA text (tab-separated, backslash escapes),
// appended: \N for null; texts and bytes with backslash, tab and line feed
// escaped; numbers as their INSERT literals without quotes; booleans 1, 0.
void append_load_field(std::string& out, const ImportValue& value);
// A reject file's field: quoted when empty, holding a comma, a double
// quote, a carriage return or a line feed, or with a space at either end.
std::string csv_quote_field(std::string_view text);
// The text in double quotes; a double quote and a backslash get a backslash
// before them, tab, line feed, carriage return and NUL are written \t, \n,
// \r and \0, other control characters \u{hex}.
std::string escaped_quoted_text(std::string_view text);
// "<value> isn't a valid <type name>" (queryError).
AppError invalid_value_error(const ImportValue& value, std::string_view type_name);

// Literals of a cell already coerced to its column's kind. Under the MySQL
// sql_mode NO_BACKSLASH_ESCAPES a backslash is plain text and is not doubled.
std::string mysql_value_literal(const ImportValue& value, bool backslash_escapes = true);
void append_mysql_value_literal(std::string& out, const ImportValue& value, bool backslash_escapes = true);
std::string mssql_value_literal(const ImportValue& value);

// A table column as a load sees it.
struct TargetColumn {
  std::string name{};
  std::string type{};
  bool nullable = false;
  bool has_default = false;
  bool auto_generated = false;
  bool computed = false;
};

bool is_auto_generated_column(SqlEngine engine, const StructColumn& column);
TargetColumn target_column(SqlEngine engine, const StructColumn& column);

// ------------------------------------------------------------ row values --

// The bytes a row's cells hold, their own and on the heap.
std::size_t row_cell_bytes(const std::vector<ImportValue>& row);

// Which file column each loaded value comes from, worked out once per import.
struct ColumnPick {
  struct Step {
    std::size_t from = 0;
    bool copy = false;  // the column is picked again later: only its last place may take the cell
  };
  std::vector<std::size_t> indices;
  std::vector<Step> steps;            // the n-th for the n-th loaded value
  std::vector<std::size_t> unpicked;  // the file's columns no value comes from
  bool whole_rows = false;            // every column, in order: rows move as they are
};
// Every index must lie below `width`.
ColumnPick pick_columns(const std::vector<std::size_t>& indices, std::size_t width);

// The picked values into `values` (resized to the pick), whose old values
// go into the row in their place, so both keep their room; a row of the
// file's width only. Gives the row's row_cell_bytes as it was read.
std::size_t swap_mapped_values(std::vector<ImportValue>& row, const ColumnPick& pick, std::vector<ImportValue>& values);
// Copies; a position at or past the row's end gives a null.
std::vector<ImportValue> clone_mapped_values(const std::vector<ImportValue>& row,
                                             const std::vector<std::size_t>& indices);
// Values and kinds paired by position, stopping at the shorter list.
std::vector<ImportValue> coerce_row(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds);
std::vector<std::vector<ImportValue>> coerce_rows(const std::vector<std::vector<ImportValue>>& rows,
                                                  const std::vector<ColumnKind>& kinds);
// "(" the row's literals (coerced first) joined with "," ")": one INSERT tuple.
std::string mysql_row_tuple(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds,
                            bool backslash_escapes = true);
std::vector<std::string> mssql_row_literals(const std::vector<ImportValue>& row, const std::vector<ColumnKind>& kinds);
// "(" literals joined with "," ")" per row, no spaces.
std::vector<std::string> mssql_row_tuples(const std::vector<std::vector<ImportValue>>& rows,
                                          const std::vector<ColumnKind>& kinds);
// "row", "error", then each column name through csv_quote_field.
std::vector<std::string> reject_header_fields(const std::vector<std::string>& columns);
// An empty field for a null, otherwise the quoted text form.
std::vector<std::string> reject_cell_fields(const std::vector<ImportValue>& values);

// ----------------------------------------------------- column fragments --

// The targets whose name is not a key (exact comparison), in their order.
std::vector<const TargetColumn*> non_key_columns(const std::vector<TargetColumn>& targets,
                                                 const std::vector<std::string>& keys);
// q(c) = EXCLUDED.q(c)
std::vector<std::string> pg_upsert_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote);
// q(c) = VALUES(q(c)); with no column, the first key assigned to itself.
std::vector<std::string> mysql_upsert_assignments(const std::vector<const TargetColumn*>& columns,
                                                  const std::vector<std::string>& keys, QuoteIdent quote);
// q(c) = excluded.q(c)
std::vector<std::string> sqlite_upsert_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote);
// tgt.q(k) = src.q(k)
std::vector<std::string> merge_match_conditions(const std::vector<std::string>& keys, QuoteIdent quote);
// tgt.q(c) = src.q(c)
std::vector<std::string> merge_update_assignments(const std::vector<const TargetColumn*>& columns, QuoteIdent quote);
// src.q(c)
std::vector<std::string> merge_source_values(const std::vector<TargetColumn>& columns, QuoteIdent quote);

}  // namespace pelmar
