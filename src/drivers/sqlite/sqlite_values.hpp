// SQLite values and result columns as the rest of the program sees them:
// each value by its storage class (never by its declared type), and each
// result column with a type name from a closed list derived from the
// declared type.
#pragma once

#include <sqlite3.h>

#include <string_view>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {

// The JSON value of one column of the statement's current row: null, a
// number (integers beyond 2^53 and non-finite floats as text), the text, or
// the bytes of a BLOB (or of text that is not UTF-8) in padded base64.
nlohmann::json sqlite_row_value(sqlite3_stmt* row, int index);
ResultRow sqlite_row_values(sqlite3_stmt* row);
// The same written over `values`, reusing its storage.
void sqlite_read_row(sqlite3_stmt* row, ResultRow& values);

// Turns the base64 text of each blob in a column not declared BLOB (its
// type fixes no storage class, or SQLite keeps a blob where the type says
// otherwise) into JSON binary, the bytes: that text is no value of the column.
void sqlite_mark_untyped_blobs(sqlite3_stmt* row, ResultRow& values);

// The type name for a declared column type (none for an expression).
std::string_view sqlite_type_name(const char* declared_type);
// One ColumnBrief per result column of a prepared statement.
std::vector<ColumnBrief> sqlite_result_columns(sqlite3_stmt* statement);
// One ColumnBrief per row of PRAGMA table_info: the name (cell 2) and the
// declared type exactly as written (cell 3, empty when none).
std::vector<ColumnBrief> sqlite_table_info_columns(const std::vector<ResultRow>& rows);

}  // namespace pelmar
