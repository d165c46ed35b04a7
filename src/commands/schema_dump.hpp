// dump_schema: a SQL connection's tables, foreign keys and views as one
// script, assembled from the scripting operations of the code-objects
// subsystem (SchemaScripting, a managed state that subsystem registers),
// and the small text pieces of a dump that other dumps share.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

enum class SqlEngine;
class SqlDriver;
struct TablePartitions;
struct PartitionStatement;
struct ScriptAssumptions;

inline constexpr std::string_view kManualScriptPrefix = "-- manual:";

// One table of a dump, kept in listing order. A script beginning
// "-- manual:" is a note that the table can't be scripted: no foreign keys,
// no data.
struct DumpTable {
  TableInfo table;
  TableStructure structure;
  std::string script;
  // Columns of types the database defines itself, whose values only their text writes back.
  std::vector<std::string> user_typed_columns = {};
  // MariaDB and MySQL: the table's collation, which its columns of no
  // collation of their own have.
  std::optional<std::string> collation = {};
  // PostgreSQL: the columns of money or a domain over it, and the arrays of either, as the catalog resolves them.
  std::vector<std::string> money_columns = {};
  std::vector<std::string> money_array_columns = {};
};

// The scripting operations a dump needs. Each adds a warning to the list for
// a part it judged unsafe to emit.
struct SchemaScripting {
  // The CREATE TABLE script; a text beginning "-- manual:" in place of a
  // statement it could not write safely.
  std::function<std::string(const TableInfo& table, const TableStructure& structure,
                            const std::vector<std::string>& key_columns, SqlEngine engine,
                            std::vector<std::string>& warnings)>
      script_create_table;
  // One ALTER TABLE ... ADD foreign key statement per foreign key.
  std::function<std::vector<std::string>(const TableInfo& table, const TableStructure& structure, SqlEngine engine,
                                         std::vector<std::string>& warnings)>
      script_foreign_keys;
  // The stored CREATE VIEW text after the view-text guard, ending in one ";".
  std::function<std::string(const TableInfo& view, std::string_view definition, SqlEngine engine,
                            std::vector<std::string>& warnings)>
      script_view_definition;
  // A PostgreSQL partitioned table's key and direct partitions; unset where no catalog read is wired.
  std::function<Result<TablePartitions>(SqlDriver& driver, const TableInfo& table)> table_partitions = {};
  // A partition's own indexes and constraints; unset where no catalog read is wired.
  std::function<Result<std::vector<PartitionStatement>>(SqlDriver& driver, const TableInfo& partition)>
      partition_statements = {};
};

CommandSpec dump_schema_command();

// Every listed object scripted, tables and views each in listing order.
struct ScriptedSchema {
  std::vector<DumpTable> tables;
  std::vector<std::string> foreign_keys;
  std::vector<std::string> views;  // each view's text
  std::vector<std::string> warnings;
};

// The tables and views a dump scripts: on PostgreSQL those an extension made
// are left out, as its CREATE EXTENSION makes them, and a warning per
// extension says so.
Result<std::vector<TableInfo>> dump_objects(SqlDriver& driver, std::vector<std::string>& warnings);

// Table structures, keys and view definitions read through the driver; the
// first read error ends it, except a failing primary key (scripted without).
Result<ScriptedSchema> script_schema(SqlDriver& driver, const SchemaScripting& scripting, SqlEngine engine,
                                     const std::vector<TableInfo>& objects);

// The whole dump of the connection's database: the header, each table's
// script, the foreign keys, then the views. A table whose structure or a
// view whose definition can't be read fails the whole dump.
Result<std::string> schema_dump_text(SqlDriver& driver, const SchemaScripting& scripting);

// What the connection's scripts assume beyond their fixed forms: on
// PostgreSQL the schemas its server-written texts were resolved in, read
// on a session of its own (every pooled session starts with the same path).
Result<ScriptAssumptions> dump_script_assumptions(SqlDriver& driver);

// The PostgreSQL tables' serial columns, whose sequences a dump creates
// before the table and ties to the column after it.
bool has_serial_sequences(const DumpTable& dumped, SqlEngine engine);
// Each such sequence as the server has it, by the name the column's default
// gives it: its type and its name with its schema (the default's name
// resolves through the reading session's path, which may put it in another
// schema than its table's). A sequence the catalog doesn't know is left out.
struct ServerSequence {
  std::string type;
  std::string qualified_name;
};
using SequenceTypes = std::map<std::string, ServerSequence>;
Result<SequenceTypes> serial_sequence_types(SqlDriver& driver, const std::vector<DumpTable>& tables);
// The table's script between its sequences' statements, each sequence of its server's type.
std::string with_serial_sequences(const DumpTable& dumped, SqlEngine engine, const SequenceTypes& types);

// A PostgreSQL partitioned table's script (given with whatever the caller
// wrote around it) with its key and its partitions, depth first, each with
// its own indexes and constraints; their foreign keys join `foreign_keys`.
// A warning names what couldn't be written. Any other table's script as it is.
Result<std::string> script_with_partitions(SqlDriver& driver, const SchemaScripting& scripting, const DumpTable& dumped,
                                           std::string script, std::vector<std::string>& warnings,
                                           std::vector<std::string>& foreign_keys);

// Tables first (every kind but view and materialized view), then views,
// each in the input's order.
std::pair<std::vector<TableInfo>, std::vector<TableInfo>> partition_objects_by_kind(
    const std::vector<TableInfo>& objects);

inline constexpr std::string_view kDumpNotIncluded = "sequences, user-defined types, functions, triggers, grants";
// What a dump that creates its serial columns' sequences leaves out.
inline constexpr std::string_view kDumpNotIncludedBesideSerials =
    "other sequences, user-defined types, functions, triggers, grants";

// A view's script and the blank line after it. SQL Server runs CREATE VIEW
// only as a batch of its own: GO lines, which sqlcmd and our own script
// runner read as batch ends, set it apart.
std::string view_script_text(const std::string& view, SqlEngine engine);

// The header lines of a SQL script: the title with the counts, what it
// includes, what it leaves out, one line per warning and an empty line.
std::string sql_dump_header(std::size_t tables, std::size_t views, const std::vector<std::string>& warnings,
                            std::string_view title, std::string_view inclusion,
                            std::string_view exclusion = kDumpNotIncluded);

}  // namespace pelmar
