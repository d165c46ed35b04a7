// The commands of the schema sidebar, the table grid and the databases view:
// list_tables, table_structure, schema_columns, fetch_rows, list_databases,
// create_database, drop_database and dump_schema. They read through the
// calling window's live connection; create and drop also pass the
// read-only guard and the audit hook. They need the managed states
// ConnectionStore and ConnectionRegistry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

enum class SqlEngine;
struct RowFilter;
struct Sort;
struct TableInfo;

std::vector<CommandSpec> browse_commands();

// The statement that reads a whole table with the grid's filters and sort,
// in the engine's dialect: every filter value written as a literal, the
// sort column and then the key columns as order terms, no LIMIT and no
// trailing semicolon. Used by the exports.
Result<std::string> build_table_select(SqlEngine engine, const TableInfo& table, const std::optional<Sort>& sort,
                                       const std::vector<RowFilter>& filters,
                                       const std::vector<std::string>& key_columns);

}  // namespace pelmar
