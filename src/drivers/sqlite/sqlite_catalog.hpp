// The SQLite catalog reads. Those of a session (server information, table
// statistics, objects, definitions, search, dependencies) send their
// statements through the session's own run (catalog_rows), so read-only
// enforcement and value conversion apply to them as to any text; those of
// the driver (primary keys, schema columns, incoming foreign keys) take a
// pooled connection per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_connection.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// One row of the schema listing.
struct MasterEntry {
  std::string type;  // table, view, trigger or index
  std::string name;
  std::string tbl_name;  // the table an index or trigger belongs to; a table's or view's own name
  std::string sql;       // the stored definition; empty when SQLite keeps none
  bool operator==(const MasterEntry&) const = default;
};

// Tables, views, triggers and indexes without the internal ones, by type
// and then name.
Result<std::vector<MasterEntry>> list_master_entries(SqlSession& session);

Result<ServerInfo> sqlite_server_info(SqlSession& session);
// Up to 100 tables, or the one named (ASCII case ignored) with its indexes.
Result<std::vector<TableStats>> sqlite_table_stats(SqlSession& session, const std::optional<std::string>& table);

Result<std::vector<DbObject>> sqlite_list_objects(SqlSession& session);
// The stored CREATE statement ending in exactly one ";"; none for other
// kinds than table, view and trigger, and for a missing object.
Result<std::optional<std::string>> sqlite_object_definition(SqlSession& session, const DbObject& object);
// The same for many objects with one statement, in the order given.
Result<std::vector<std::optional<std::string>>> sqlite_object_definitions(SqlSession& session,
                                                                          const std::vector<DbObject>& objects);
Result<std::vector<DefinitionMatch>> sqlite_search_definitions(SqlSession& session, std::string_view text,
                                                               std::uint64_t limit);
Result<ObjectDependencies> sqlite_object_dependencies(SqlSession& session, const DbObject& object);

// The foreign keys of every table that point at `table`.
Result<std::vector<IncomingForeignKey>> sqlite_incoming_foreign_keys(SqlitePool& pool, std::string_view table);

}  // namespace pelmar
