// Table details (row estimates, sizes and partition counts of every table of
// a database) and the partitions of one table, read from the engine's
// catalog in a verified read-only transaction of their own under the
// 30-second limit of every code-object read; and the two commands that serve
// them, table_details and table_partitions.
//
// Each read blocks its calling task until it ends; the runtime runs the
// rollback and must outlive it. Nothing is cached.
#pragma once

#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;
enum class Engine;
struct TableDetails;
struct TableInfo;
struct TablePartitions;

// One record per table of the database in catalog order; SQLite and Redis
// answer an empty list without opening a session.
Result<std::vector<TableDetails>> read_table_details(TaskRuntime& runtime, SqlDriver& driver, Engine engine);

// How the table is partitioned; a table that is not, or that does not exist,
// answers no method and no partitions. SQLite and Redis answer that at once.
Result<TablePartitions> read_table_partitions(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                              const TableInfo& table);

std::vector<CommandSpec> table_detail_commands();

}  // namespace pelmar
