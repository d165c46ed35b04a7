// export_database: one SQL script that rebuilds a database in an empty one
// (tables, the rows in foreign-key order, foreign keys, views), written
// through the scripting path of dump_schema; its table order; and the
// export_database_cmd job around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/schema_dump.hpp"
#include "diff/table_order.hpp"
#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/compare_records.hpp"
#include "records/operation_results.hpp"

namespace pelmar {

class JobContext;
class SqlDriver;
class TaskRuntime;

inline constexpr std::size_t kDumpInsertRows = 500;
inline constexpr std::size_t kDumpChannelEvents = 8;

// "schema.name", or the name alone without a schema.
std::string dump_table_key(const TableInfo& table);
std::vector<std::string> dump_table_keys(const std::vector<DumpTable>& tables);

// The data order of the tables. A foreign key names its table without a
// schema on some engines: it matches the key in its own (or the declaring
// table's) schema first, else the first table of that bare name.
TableOrder dump_table_order(const std::vector<DumpTable>& tables);

// Where the lines of COPY blocks come from: the server's own COPY text for
// the tables whose every column it writes as the cells would (the others
// read as cells), or the cells always.
enum class CopyText : std::uint8_t { server_where_same, cells };

// Writes the whole dump to `working` and, when it succeeded, renames it to
// `target`; on any failure the working file is gone and the target as it
// was. The rows are read in one read-only transaction of a session of their
// own, always rolled back. The reads of a read-only connection's tables
// go through the read gate before the file is opened.
Result<DumpResult> export_database(TaskRuntime& runtime, SqlDriver& driver, const SchemaScripting& scripting,
                                   const DumpOptions& options, const std::filesystem::path& target,
                                   const std::filesystem::path& working, JobContext& job,
                                   CopyText copy_text = CopyText::server_where_same, bool read_only_connection = false);

CommandSpec export_database_command();

}  // namespace pelmar
