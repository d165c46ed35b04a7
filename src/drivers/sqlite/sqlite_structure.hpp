// The column lists and structure of one SQLite table, read from the catalog
// pragmas and the stored SQL text on connections taken from the pool, one
// statement after another. Names are quoted into the pragmas, never bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drivers/sqlite/sqlite_connection.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

struct TableInfo;
struct TableSnap;
struct TableStructure;

// The table's primary-key columns in key order (not table order); empty for
// no declared key, a view or a missing table.
Result<std::vector<std::string>> sqlite_primary_key(SqlitePool& pool, std::string_view table);

// Columns, indexes, foreign keys, constraints (primary, unique, check) and
// triggers; every list empty for a name that is neither table nor view.
Result<TableStructure> sqlite_table_structure(SqlitePool& pool, const std::string& table);
// The same with the primary keys for many tables, in the order given: each
// pragma is asked once for the whole schema, sqlite_master read once.
Result<std::vector<TableSnap>> sqlite_table_snapshots(SqlitePool& pool, std::vector<TableInfo> tables);

}  // namespace pelmar
