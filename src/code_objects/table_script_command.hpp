// The script_table command: a ready-to-edit SELECT, INSERT, UPDATE, DELETE,
// CREATE, DROP, TRUNCATE or REFRESH script of one table or view of the
// calling window's live SQL connection. It only reads: the structure, key
// or view definition through the driver and, for a partitioned PostgreSQL
// table, its partition key in a read-only transaction of its own.
#pragma once

#include <optional>
#include <string>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class SqlSession;
struct TableInfo;

// The partition key of a partitioned PostgreSQL table, such as
// RANGE (created_at); nothing for any other table.
Result<std::optional<std::string>> read_partition_key_for_script(SqlSession& session, const TableInfo& table);

CommandSpec script_table_command();

}  // namespace pelmar
