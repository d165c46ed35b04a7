/*
 * Reads the current row of a SQLite statement into JSON cells and maps declared column types to a
 * short list of names. Values follow the storage class of each cell, while column types follow the
 * declaration, so the two may disagree for the same column. Whole rows go through sqlite_read_row,
 * which handles valid text itself and leaves the rest to sqlite_row_value. Marking blobs is a
 * second pass over the filled cells and must happen before the statement is stepped again.
 */
#include "drivers/sqlite/sqlite_values.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The view points into memory owned by SQLite and holds only until the statement moves on or the
// column is converted, so callers copy it at once. A zero-length blob comes back as a null pointer
// and gives an empty view.
std::string_view bytes_of(sqlite3_stmt* row, int index, bool as_text) {
  // The pointer must be taken before the size: the size call would convert.
  const void* data =
      as_text ? static_cast<const void*>(sqlite3_column_text(row, index)) : sqlite3_column_blob(row, index);
  const int size = sqlite3_column_bytes(row, index);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

nlohmann::json sqlite_row_value(sqlite3_stmt* row, int index) {
  // The class is asked for before any read, since SQLite leaves it undefined after a conversion.
  switch (sqlite3_column_type(row, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return json_from_i64(sqlite3_column_int64(row, index));
    case SQLITE_FLOAT: return json_from_f64(sqlite3_column_double(row, index));
    case SQLITE_TEXT: {
      const std::string_view text = bytes_of(row, index, true);
      // A JSON string must be UTF-8 to be serialised, so other text is encoded: the single byte ff
      // becomes "/w==".
      if (is_valid_utf8(text)) return std::string(text);
      return encode_base64(text);
    }
    default: return encode_base64(bytes_of(row, index, false));
  }
}

void sqlite_read_row(sqlite3_stmt* row, ResultRow& values) {
  values.resize(static_cast<std::size_t>(sqlite3_column_count(row)));
  for (std::size_t column = 0; column < values.size(); ++column) {
    const int index = static_cast<int>(column);
    // Text goes into the string the cell already holds.
    if (sqlite3_column_type(row, index) == SQLITE_TEXT) {
      // Text that isn't UTF-8 falls through to the general path below, which encodes it.
      if (const std::string_view text = bytes_of(row, index, true); is_valid_utf8(text)) {
        assign_string_cell(values[column], text);
        continue;
      }
    }
    values[column] = sqlite_row_value(row, index);
  }
}

ResultRow sqlite_row_values(sqlite3_stmt* row) {
  ResultRow values;
  sqlite_read_row(row, values);
  return values;
}

void sqlite_mark_untyped_blobs(sqlite3_stmt* row, ResultRow& values) {
  for (std::size_t column = 0; column < values.size(); ++column) {
    const int index = static_cast<int>(column);
    if (sqlite3_column_type(row, index) != SQLITE_BLOB) continue;
    // A column declared as a blob keeps its base64 text. An expression has no declared type, maps
    // to "NULL" and so is marked.
    if (sqlite_type_name(sqlite3_column_decltype(row, index)) == "BLOB") continue;
    const std::string_view bytes = bytes_of(row, index, false);
    values[column] = nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
}

// Exact names are tested before fragments. The fragment tests run in SQLite's own affinity order,
// with "int" first, so "POINT" gives INTEGER; "timestamptz" matches nothing and gives NULL.
std::string_view sqlite_type_name(const char* declared_type) {
  if (declared_type == nullptr) return "NULL";
  const std::string lowered = ascii_lowered(declared_type);
  if (lowered == "int4" || lowered == "int8") return "INTEGER";
  if (lowered == "bool" || lowered == "boolean") return "BOOLEAN";
  if (lowered == "date") return "DATE";
  if (lowered == "time") return "TIME";
  if (lowered == "datetime" || lowered == "timestamp") return "DATETIME";
  if (contains(lowered, "int")) return "INTEGER";
  if (contains(lowered, "char") || contains(lowered, "clob") || contains(lowered, "text")) return "TEXT";
  if (contains(lowered, "blob")) return "BLOB";
  if (contains(lowered, "real") || contains(lowered, "floa") || contains(lowered, "doub")) return "REAL";
  return "NULL";
}

std::vector<ColumnBrief> sqlite_result_columns(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  std::vector<ColumnBrief> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    // SQLite returns a null name when it runs out of memory.
    const char* name = sqlite3_column_name(statement, index);
    columns.push_back(
        ColumnBrief{name ? name : "", std::string(sqlite_type_name(sqlite3_column_decltype(statement, index)))});
  }
  return columns;
}

// Cell 0 of each row is the column's number, so the name and type sit at indexes 1 and 2.
std::vector<ColumnBrief> sqlite_table_info_columns(const std::vector<ResultRow>& rows) {
  std::vector<ColumnBrief> columns;
  columns.reserve(rows.size());
  for (const ResultRow& row : rows) {
    columns.push_back(
        ColumnBrief{json_as_text(cell_at(row, 1)).value_or(""), json_as_text(cell_at(row, 2)).value_or("")});
  }
  return columns;
}

}  // namespace pelmar
