/*
 * Builds one SQL script for one table or view, chosen by a kind word. script_table finds the
 * window's connection and picks a builder, which reads what its script needs through the driver
 * and hands it to the script_* functions. Drop, truncate and refresh scripts need no read of the
 * table. Scripts that list columns, and the delete script, first go through read_structure, which
 * turns a missing table into an error. Failures at each step come back as the command's error.
 */
#include "code_objects/table_script_command.hpp"

#include <nlohmann/json.hpp>

#include "code_objects/code_object_reads.hpp"
#include "code_objects/table_catalog.hpp"
#include "commands/command_guards.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

bool is_view(const TableInfo& table) {
  return table.kind == TableKind::view || table.kind == TableKind::materializedView;
}

Result<std::string> create_view_script(SqlDriver& driver, const TableInfo& table, SqlEngine engine) {
  auto definition = driver.view_definition(table);
  if (!definition) return fail(std::move(definition).error());
  // The read can succeed and still find no definition, so this is a separate error from the one
  // above.
  if (!*definition) return fail(AppError::query("the definition of view " + table.name + " is not available"));
  return script_create_view(table, **definition, engine);
}

// to_regclass gives NULL for an unknown name where a cast to regclass would raise an error, so a
// missing table reads as false.
constexpr std::string_view kRelationExists = "SELECT to_regclass($1) IS NOT NULL";

// PostgreSQL alone has tables without columns; elsewhere no columns means the
// table is not there.
Result<bool> table_exists(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table, SqlEngine engine) {
  if (engine != SqlEngine::postgres) return false;
  return run_object_read(runtime, driver, Engine::postgres, [&table](SqlSession& session) -> Result<bool> {
    auto rows = catalog_rows(session, kRelationExists, {ParamValue{pg_qualified_name(table)}});
    if (!rows) return fail(std::move(rows).error());
    return !rows->empty() && json_as_bool(cell_at(rows->front(), 0));
  });
}

// The drivers answer a table that is not there with no columns; its script
// would be half-written.
Result<TableStructure> read_structure(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                      SqlEngine engine) {
  auto structure = driver.table_structure(table);
  if (!structure) return fail(std::move(structure).error());
  // Having columns proves that the table exists, so the extra query runs only for an empty list.
  if (!structure->columns.empty()) return structure;
  auto exists = table_exists(runtime, driver, table, engine);
  if (!exists) return fail(std::move(exists).error());
  if (!*exists) return fail(AppError::query("table " + table.name + " was not found"));
  return structure;
}

// A failed key read leaves the templates with no key columns.
std::vector<std::string> key_columns_of(SqlDriver& driver, const TableInfo& table) {
  auto key = driver.primary_key(table);
  return key ? std::move(*key) : std::vector<std::string>();
}

// Adds the PARTITION BY part to the ordinary table script, but only for a partitioned table. The
// kind comes from the caller's TableInfo and is not read again here.
Result<std::string> create_table_script(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table,
                                        SqlEngine engine) {
  auto structure = read_structure(runtime, driver, table, engine);
  if (!structure) return fail(std::move(structure).error());
  std::string script = script_table_ddl(table, *structure, key_columns_of(driver, table), engine);
  if (table.kind != TableKind::partitionedTable) return script;
  // A PostgreSQL read whatever the connection: only PostgreSQL lists partitioned tables.
  auto key = run_object_read(runtime, driver, Engine::postgres,
                             [&table](SqlSession& session) { return pg_partition_key(session, table); });
  if (!key) return fail(std::move(key).error());
  // No key means the catalog doesn't see a partitioned table under this name, so the script stays
  // a plain CREATE TABLE.
  if (!*key) return script;
  return with_partition_clause(std::move(script), **key);
}

Result<std::string> row_script(TaskRuntime& runtime, SqlDriver& driver, const TableInfo& table, std::string_view kind,
                               SqlEngine engine) {
  auto structure = read_structure(runtime, driver, table, engine);
  if (!structure) return fail(std::move(structure).error());
  if (kind == "select") return script_select(table, structure->columns, engine);
  if (kind == "insert") return script_insert_row(table, structure->columns, engine);
  // Read this late because select and insert have no use for the key, which saves them a driver
  // call.
  const std::vector<std::string> key_columns = key_columns_of(driver, table);
  if (kind == "update") return script_update_row(table, structure->columns, key_columns, engine);
  // Delete is what remains: callers let only the four words of is_row_kind through, so another
  // word would also end here.
  return script_delete_row(table, key_columns, engine);
}

bool is_row_kind(std::string_view kind) {
  return kind == "select" || kind == "insert" || kind == "update" || kind == "delete";
}

// The order of the tests matters. Refresh and the row kinds are settled before the split, since
// they take tables and views alike; drop, truncate and create then differ between the two.
Result<std::string> script_table(std::string id, TableInfo table, std::string kind, CallingWindow window,
                                 AppHandle& app, ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  // Borrowed from `connection`, which stays in scope until the script is returned.
  SqlDriver& driver = *connection->driver;
  const SqlEngine engine = driver.engine();
  // Passed on whatever the table's kind is; the script function itself refuses what can't be
  // refreshed.
  if (kind == "refresh") return script_refresh_materialized_view(table, engine);
  if (is_row_kind(kind)) return row_script(app.runtime(), driver, table, kind, engine);
  if (is_view(table)) {
    if (kind == "drop") return script_drop_view(table, engine);
    if (kind == "truncate") {
      return fail(AppError::query("a " + std::string(table_kind_word(table.kind)) + " can't be truncated"));
    }
    if (kind == "create") return create_view_script(driver, table, engine);
  } else {
    if (kind == "drop") return script_drop_table(table, engine);
    if (kind == "truncate") return script_truncate(table, engine);
    if (kind == "create") return create_table_script(app.runtime(), driver, table, engine);
  }
  // Kinds are compared exactly, so "Select" ends here as well.
  return fail(AppError::query("unknown script kind: " + kind));
}

}  // namespace

CommandSpec script_table_command() {
  using namespace command;
  // The arguments are listed in the order of script_table's parameters, and the two have to change
  // together.
  return task("script_table", &script_table, arg<std::string>("id"), arg<TableInfo>("table"), arg<std::string>("kind"),
              window(), app(), state<ConnectionRegistry>("registry"));
}

}  // namespace pelmar
