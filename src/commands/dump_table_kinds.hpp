// What a database export learns of its tables beyond their structures: the
// kinds of table its script can't write (refused by name before a byte is
// written), SQLite's STRICT and WITHOUT ROWID, and the PostgreSQL columns
// whose types an extension defines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/schema_dump.hpp"
#include "errors/app_error.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlDriver;
class SqlSession;

// A table of a kind the script can't write, and why.
struct UnwritableTable {
  TableInfo table;
  std::string reason;
};

// The scripts write plain tables and views: MariaDB base tables that are
// not partitioned, SQLite's ordinary tables, PostgreSQL tables that inherit
// from none and are of no composite type. Every other table of `objects`, in the server's order.
Result<std::vector<UnwritableTable>> unwritable_tables(SqlDriver& driver, const std::vector<TableInfo>& objects);
// The first such table the export would write is refused, naming it and
// what to do instead.
Result<void> refuse_unwritable_tables(SqlDriver& driver, const std::vector<TableInfo>& objects);

// " STRICT", " WITHOUT ROWID", both joined by a comma, or nothing: the words
// that follow a SQLite table's closing parenthesis.
Result<std::string> sqlite_table_options(SqlSession& session, const TableInfo& table);
// Each SQLite table's script with its options; without them an ANY column
// takes numeric affinity ('0042' loads as 42).
Result<void> add_sqlite_table_options(SqlDriver& driver, std::vector<DumpTable>& tables);

// PostgreSQL: the select list reading a table's columns of extension types
// (or arrays of them) as their type's own text, the form the database
// export writes them in; none when it has no such column.
Result<std::optional<std::string>> pg_extension_text_columns(SqlDriver& driver, const TableInfo& table);

// PostgreSQL: each UNLOGGED table's script says so; a plain table would
// write to the log what the source's never did.
Result<void> add_pg_unlogged(SqlDriver& driver, std::vector<DumpTable>& tables);

// PostgreSQL: the columns whose types (or array elements) an extension
// defines are read as their type's own text, and each such extension not
// yet named gets a warning saying to create it before the load.
Result<void> note_extension_types(SqlDriver& driver, std::vector<DumpTable>& tables,
                                  std::vector<std::string>& warnings);

// PostgreSQL: each table's money columns and arrays of money, domains over
// money among them, which the data writes as numeric the replay casts.
Result<void> note_money_columns(SqlDriver& driver, std::vector<DumpTable>& tables);

}  // namespace pelmar
