#include "code_objects/object_script.hpp"

#include <nlohmann/json.hpp>

#include "code_objects/code_object_reads.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/mod/server_products.hpp"
#include "records/connection_config.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "script/object_scripts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kRoutineByIdentity =
    "SELECT p.oid::regprocedure::text FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
    "$1 AND p.proname = $2 AND (pg_get_function_identity_arguments(p.oid) = $3 OR oidvectortypes(p.proargtypes) = "
    "$3)";

bool is_routine(const DbObject& object) {
  return object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
}

Result<std::string> drop_script(TaskRuntime& runtime, SqlDriver& driver, const DbObject& object, Engine engine) {
  if (engine != Engine::postgres || !is_routine(object)) return object_drop_statement(object, engine, std::nullopt);
  auto routine = run_object_read(runtime, driver, engine,
                                 [&object](SqlSession& session) { return lookup_regprocedure(session, object); });
  if (!routine) return fail(std::move(routine).error());
  return object_drop_statement(object, engine, *routine);
}

// What a MySQL routine, trigger or event computes depends on the sql_mode
// it was created under: `||` is OR or concatenation.
std::optional<std::string_view> mysql_sql_mode_query(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::function:
    case ObjectKind::procedure:
      return "SELECT CAST(SQL_MODE AS CHAR) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND "
             "ROUTINE_NAME = ? AND ROUTINE_TYPE = ?";
    case ObjectKind::trigger:
      return "SELECT CAST(SQL_MODE AS CHAR) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
             "TRIGGER_NAME = ?";
    case ObjectKind::event:
      return "SELECT CAST(SQL_MODE AS CHAR) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND "
             "EVENT_NAME = ?";
    default: return std::nullopt;
  }
}

// Nothing where the object has no mode of its own or it couldn't be read.
std::optional<std::string> mysql_sql_mode(TaskRuntime& runtime, SqlDriver& driver, const DbObject& object) {
  const std::optional<std::string_view> query = mysql_sql_mode_query(object.kind);
  if (!query) return std::nullopt;
  std::vector<ParamValue> params = {ParamValue{object.name}};
  if (is_routine(object))
    params.emplace_back(std::string(object.kind == ObjectKind::procedure ? "PROCEDURE" : "FUNCTION"));
  auto mode =
      run_object_read(runtime, driver, Engine::mysql, [&](SqlSession& session) -> Result<std::optional<std::string>> {
        auto rows = catalog_rows(session, *query, params);
        if (!rows) return fail(std::move(rows).error());
        if (rows->size() != 1) return std::optional<std::string>();
        return json_as_text(cell_at(rows->front(), 0));
      });
  return mode ? std::move(*mode) : std::nullopt;
}

// Only SQL Server asks; a version that can't be read means ALTER.
bool create_or_alter_support(SqlDriver& driver, Engine engine) {
  if (engine != Engine::mssql) return true;
  auto version = driver.server_version();
  return version && accepts_create_or_alter(*version);
}

}  // namespace

bool accepts_create_or_alter(const ServerVersion& version) { return server_version_at_least(version, 13, 0, 4001); }

Result<std::optional<std::string>> lookup_regprocedure(SqlSession& session, const DbObject& object) {
  // The listed signature carries argument names, which to_regprocedure
  // refuses with an error: without an id it is matched on them, or on the
  // argument types alone.
  auto rows = object.id ? catalog_rows(session, "SELECT to_regprocedure($1)::text", {*object.id})
                        : catalog_rows(session, kRoutineByIdentity,
                                       {object.schema.value_or("public"), object.name, object.signature.value_or("")});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::string>();
  std::optional<std::string> text = json_as_text(cell_at(rows->front(), 0));
  if (!text || trim_unicode_white_space(*text).empty()) return std::optional<std::string>();
  return text;
}

Result<std::string> build_object_script(TaskRuntime& runtime, SqlDriver& driver, std::string_view kind,
                                        const DbObject& object, Engine engine) {
  if (kind == "drop") return drop_script(runtime, driver, object, engine);
  if (kind != "edit" && kind != "create") return fail(AppError::query("unknown script kind: " + std::string(kind)));
  auto definition = read_object_definition(runtime, driver, engine, object);
  if (!definition) return fail(std::move(definition).error());
  if (!*definition) {
    return fail(AppError::query("the definition of " + std::string(object_kind_word(object.kind)) + " " +
                                object_label(object) + " isn't available"));
  }
  if (kind == "create") return std::move(**definition);
  return object_edit_script(**definition, object, engine, create_or_alter_support(driver, engine));
}

Result<std::vector<TableSnap>> snapshot_tables(SqlDriver& driver) {
  auto tables = driver.list_tables();
  if (!tables) return fail(std::move(tables).error());
  std::vector<TableSnap> snaps;
  for (TableInfo& table : *tables) {
    if (table.kind == TableKind::view || table.kind == TableKind::materializedView) continue;
    auto structure = driver.table_structure(table);
    if (!structure) return fail(std::move(structure).error());
    auto key = driver.primary_key(table);
    snaps.push_back(
        TableSnap{std::move(table), std::move(*structure), key ? std::move(*key) : std::vector<std::string>{}});
  }
  return snaps;
}

std::vector<ObjectSnap> snapshot_objects(TaskRuntime& runtime, SqlDriver& driver) {
  const Engine engine = engine_of(driver.engine());
  auto objects = list_code_objects(runtime, driver, engine);
  if (!objects) return {};
  std::vector<ObjectSnap> snaps;
  for (DbObject& object : *objects) {
    if (object.kind == ObjectKind::table || object.kind == ObjectKind::synonym) continue;
    auto definition = read_object_definition(runtime, driver, engine, object);
    // A MySQL object is kept unqualified, so its drop statement is too.
    if (engine == Engine::mysql) object.schema.reset();
    auto drop = engine == Engine::mysql ? object_drop_statement(object, engine, std::nullopt)
                                        : build_object_script(runtime, driver, "drop", object, engine);
    std::optional<std::string> sql_mode =
        engine == Engine::mysql ? mysql_sql_mode(runtime, driver, object) : std::nullopt;
    snaps.push_back(ObjectSnap{object, definition ? std::move(*definition) : std::nullopt,
                               drop ? std::optional<std::string>(std::move(*drop)) : std::nullopt,
                               std::move(sql_mode)});
  }
  return snaps;
}

}  // namespace pelmar
