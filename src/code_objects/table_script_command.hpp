// The script_table command: a ready-to-edit SELECT, INSERT, UPDATE, DELETE,
// CREATE, DROP, TRUNCATE or REFRESH script of one table or view of the
// calling window's live SQL connection. It only reads: the structure, key
// or view definition through the driver and, for a partitioned PostgreSQL
// table, its partition key in a read-only transaction of its own.
#pragma once

#include "dispatch/command.hpp"

namespace pelmar {

CommandSpec script_table_command();

}  // namespace pelmar
