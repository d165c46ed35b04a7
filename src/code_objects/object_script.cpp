/*
 * Builds the drop, edit and create scripts of a database object and reads the tables and objects
 * of a database into snapshots. A drop script comes from the object's identity, the other two from
 * its stored definition. A schema snapshot is first tried on one session; if that fails, or the
 * driver can't read tables on sessions, the parts are read apart. Inside a session the text
 * settings must be pinned before anything is read, and the first error ends the read. Only the
 * last resort, reading objects one by one, turns errors into missing values.
 */
#include "code_objects/object_script.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "code_objects/code_object_reads.hpp"
#include "code_objects/table_catalog.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mod/server_products.hpp"
#include "records/connection_config.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/table_identity.hpp"
#include "script/object_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// $3 may be either form of the argument list. For f(a integer, b text) the first comparison
// matches "a integer, b text" and the second "integer, text".
constexpr std::string_view kRoutineByIdentity =
    "SELECT p.oid::regprocedure::text FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
    "$1 AND p.proname = $2 AND (pg_get_function_identity_arguments(p.oid) = $3 OR oidvectortypes(p.proargtypes) = "
    "$3)";

bool is_routine(const DbObject& object) {
  return object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
}

// PostgreSQL functions can share a name and differ only in their arguments, so the drop of a
// routine needs its full signature from the server. The other cases need no read. A lookup that
// finds nothing is passed on as an empty signature, while a failed one ends the script.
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
  // The routine query has two placeholders and the other two have one; mysql_sql_mode_on binds its
  // parameters to match. A function and a procedure may share a name in MySQL, so the name alone
  // wouldn't settle which is meant.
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

// Nothing where the object has no mode of its own.
Result<std::optional<std::string>> mysql_sql_mode_on(SqlSession& session, const DbObject& object) {
  const std::optional<std::string_view> query = mysql_sql_mode_query(object.kind);
  if (!query) return std::optional<std::string>();
  // The name is bound first and, for routines only, the type second, in the order of the
  // placeholders.
  std::vector<ParamValue> params = {ParamValue{object.name}};
  if (is_routine(object))
    params.emplace_back(std::string(object.kind == ObjectKind::procedure ? "PROCEDURE" : "FUNCTION"));
  auto rows = catalog_rows(session, *query, params);
  if (!rows) return fail(std::move(rows).error());
  // An object that isn't found has no mode, which is an answer and not an error.
  if (rows->size() != 1) return std::optional<std::string>();
  return json_as_text(cell_at(rows->front(), 0));
}

// The modes of every routine, trigger and event of the current database in
// one read, by kind and name; a name given twice has none.
Result<std::map<std::pair<ObjectKind, std::string>, std::optional<std::string>>> mysql_sql_modes_on(
    SqlSession& session) {
  // One column layout for all three sources: kind, name, mode. ROUTINE_TYPE is lowered so that its
  // values fit the words compared below.
  auto rows = catalog_rows(
      session,
      "SELECT CAST(LOWER(ROUTINE_TYPE) AS CHAR), CAST(ROUTINE_NAME AS CHAR), CAST(SQL_MODE AS CHAR) FROM "
      "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() UNION ALL SELECT 'trigger', CAST(TRIGGER_NAME AS "
      "CHAR), CAST(SQL_MODE AS CHAR) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() UNION ALL "
      "SELECT 'event', CAST(EVENT_NAME AS CHAR), CAST(SQL_MODE AS CHAR) FROM information_schema.EVENTS WHERE "
      "EVENT_SCHEMA = DATABASE()");
  if (!rows) return fail(std::move(rows).error());
  std::map<std::pair<ObjectKind, std::string>, std::optional<std::string>> modes;
  for (const ResultRow& row : *rows) {
    const std::string kind = text_or_empty(cell_at(row, 0));
    std::optional<ObjectKind> object_kind;
    if (kind == "function") object_kind = ObjectKind::function;
    if (kind == "procedure") object_kind = ObjectKind::procedure;
    if (kind == "trigger") object_kind = ObjectKind::trigger;
    if (kind == "event") object_kind = ObjectKind::event;
    // A row of a kind not listed above is passed over instead of failing the read.
    if (!object_kind) continue;
    // try_emplace leaves an existing entry alone and reports it. With two rows for the same kind
    // and name, the first stores its mode and the second clears it, since nothing tells which one
    // applies.
    auto [entry, added] =
        modes.try_emplace({*object_kind, text_or_empty(cell_at(row, 1))}, json_as_text(cell_at(row, 2)));
    if (!added) entry->second.reset();
  }
  return modes;
}

// Nothing also where it couldn't be read.
std::optional<std::string> mysql_sql_mode(TaskRuntime& runtime, SqlDriver& driver, const DbObject& object) {
  // The error is dropped on purpose: this serves the one-by-one snapshot, where a mode that can't
  // be read is left out.
  auto mode = run_object_read(runtime, driver, Engine::mysql,
                              [&](SqlSession& session) { return mysql_sql_mode_on(session, object); });
  return mode ? std::move(*mode) : std::nullopt;
}

// The ids travel as one JSON array in a single parameter. Each row brings its place in the array,
// counted from 1, so the answer doesn't depend on the row order, and to_regprocedure gives NULL
// for an id that names no routine.
constexpr std::string_view kRegproceduresByIds =
    "SELECT to_regprocedure(k.id)::text, k.ord FROM json_array_elements_text($1::json) WITH ORDINALITY AS k(id, ord)";

// What lookup_regprocedure answers for each PostgreSQL routine (none for
// the other objects), those listed with an id in one statement.
Result<std::vector<std::optional<std::string>>> routine_signatures(SqlSession& session,
                                                                   const std::vector<DbObject>& objects) {
  // signatures runs parallel to objects, and by_id leads from a place in the array back to an
  // object. For a view, a routine with an id, one without and one with, by_id is {1, 3}; the row
  // with place 2 then fills signatures[3].
  std::vector<std::optional<std::string>> signatures(objects.size());
  std::vector<std::size_t> by_id;
  nlohmann::json ids = nlohmann::json::array();
  for (std::size_t at = 0; at < objects.size(); ++at) {
    if (!is_routine(objects[at])) continue;
    // JSON carries only UTF-8: another id is looked up alone.
    if (objects[at].id && is_valid_utf8(*objects[at].id)) {
      by_id.push_back(at);
      ids.push_back(*objects[at].id);
      continue;
    }
    auto found = lookup_regprocedure(session, objects[at]);
    if (!found) return fail(std::move(found).error());
    signatures[at] = std::move(*found);
  }
  // Without ids there is nothing to ask, so the statement is saved.
  if (by_id.empty()) return signatures;
  auto rows = catalog_rows(session, kRegproceduresByIds, {ids.dump()});
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) {
    const std::optional<std::int64_t> place = json_as_i64(cell_at(row, 1));
    // The place becomes an index below, so it must lie between 1 and the number of ids sent.
    if (!place || *place < 1 || static_cast<std::size_t>(*place) > by_id.size()) {
      return fail(AppError::internal("a routine row named no routine that was asked for"));
    }
    std::optional<std::string> text = json_as_text(cell_at(row, 0));
    // A NULL or blank text leaves the slot empty, as in lookup_regprocedure.
    if (text && !trim_unicode_white_space(*text).empty())
      signatures[by_id[static_cast<std::size_t>(*place) - 1]] = std::move(text);
  }
  return signatures;
}

// Views of both kinds are left to the object list, whose filter keeps them, so they aren't
// recorded twice.
bool is_snapshot_table(const TableInfo& table) {
  return table.kind != TableKind::view && table.kind != TableKind::materializedView;
}

// The counterpart of is_snapshot_table: tables have their own snapshots, and synonyms are left out
// of the object snapshots.
bool is_snapshot_object(const DbObject& object) {
  return object.kind != ObjectKind::table && object.kind != ObjectKind::synonym;
}

// Every read on one session, so the objects come from one state of the
// catalog and the definitions are read set-wise where the engine can.
// The texts of defaults, CHECKs, bounds, indexes and views leave out the
// schemas the session's search_path finds and write instants in its zone:
// both pinned for the transaction, a database compares alike whatever its
// database or role set, and two databases of other zones by their instants.
Result<void> pin_snapshot_text_forms(SqlSession& session, Engine engine) {
  if (engine != Engine::postgres) return {};
  // SET LOCAL lasts until the transaction ends, so this has to run in the same transaction as the
  // reads and before them. The path is quoted as a whole, which makes it one schema name.
  for (const std::string& statement :
       {std::string("SET LOCAL TimeZone = 'UTC'"),
        "SET LOCAL search_path = " + quote_ident_double(std::string(kPgSnapshotSearchPath))}) {
    // If a setting can't be made, the read fails, because its texts would then depend on the
    // session's own settings.
    if (auto set = collect_results(session, statement); !set) return fail(std::move(set).error());
  }
  return {};
}

Result<std::vector<ObjectSnap>> snapshot_objects_on(SqlSession& session, Engine engine) {
  auto listed = session.list_objects();
  if (!listed) return fail(std::move(listed).error());
  // Filtered before the definitions are read: definitions, signatures and the list are matched by
  // index from here on.
  std::erase_if(*listed, [](const DbObject& object) { return !is_snapshot_object(object); });
  auto definitions = read_object_definitions(session, *listed);
  if (!definitions) return fail(std::move(definitions).error());
  std::vector<std::optional<std::string>> signatures(listed->size());
  if (engine == Engine::postgres) {
    auto found = routine_signatures(session, *listed);
    if (!found) return fail(std::move(found).error());
    signatures = std::move(*found);
  }
  std::map<std::pair<ObjectKind, std::string>, std::optional<std::string>> modes;
  // Spares the three-part query when no listed object has a mode, as in a database that holds
  // nothing but views.
  if (engine == Engine::mysql && std::ranges::any_of(*listed, [](const DbObject& object) {
        return mysql_sql_mode_query(object.kind).has_value();
      })) {
    auto read = mysql_sql_modes_on(session);
    if (!read) return fail(std::move(read).error());
    modes = std::move(*read);
  }
  std::vector<ObjectSnap> snaps;
  snaps.reserve(listed->size());
  for (std::size_t at = 0; at < listed->size(); ++at) {
    DbObject& object = (*listed)[at];
    // A MySQL object is kept unqualified, so its drop statement is too.
    if (engine == Engine::mysql) object.schema.reset();
    // The statement and the mode are both worked out from object before it is moved into the
    // snapshot below. A drop statement that can't be built leaves a null and doesn't fail the
    // snapshot.
    auto drop = object_drop_statement(object, engine, signatures[at]);
    std::optional<std::string> sql_mode;
    // No entry and an entry cleared for a duplicate name come to the same: no mode.
    if (const auto mode = modes.find({object.kind, object.name}); mode != modes.end()) sql_mode = mode->second;
    snaps.push_back(ObjectSnap{std::move(object), std::move((*definitions)[at]),
                               drop ? std::optional<std::string>(std::move(*drop)) : std::nullopt,
                               std::move(sql_mode)});
  }
  return snaps;
}

// Each read in a transaction of its own: what one of them can't read is
// left null instead of failing the others.
std::vector<ObjectSnap> snapshot_objects_one_by_one(TaskRuntime& runtime, SqlDriver& driver, Engine engine) {
  auto objects = list_code_objects(runtime, driver, engine);
  // When even the list can't be read, the result is empty and carries no error.
  if (!objects) return {};
  std::vector<ObjectSnap> snaps;
  for (DbObject& object : *objects) {
    if (!is_snapshot_object(object)) continue;
    // Read while the object still has its schema, which is cleared for MySQL on the next line.
    auto definition = read_object_definition(runtime, driver, engine, object);
    if (engine == Engine::mysql) object.schema.reset();
    // MySQL's statement needs nothing from the server. For other engines build_object_script may
    // look up a PostgreSQL signature, in a transaction of its own, so a failure there costs only
    // this object's drop.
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

// Only SQL Server asks; a version that can't be read means ALTER.
bool create_or_alter_support(SqlDriver& driver, Engine engine) {
  if (engine != Engine::mssql) return true;
  auto version = driver.server_version();
  return version && accepts_create_or_alter(*version);
}

// The tables on the pool, a PostgreSQL table's partitions and the objects
// each in a transaction of their own.
Result<SchemaRead> snapshot_schema_apart(TaskRuntime& runtime, SqlDriver& driver) {
  auto tables = snapshot_tables(driver);
  if (!tables) return fail(std::move(tables).error());
  const Engine engine = engine_of(driver.engine());
  if (engine == Engine::postgres) {
    // The settings are pinned again because those of any earlier transaction ended with it.
    // Failing to read the partitions fails the whole snapshot, unlike a definition, which may be
    // missing.
    auto partitions =
        run_object_read(runtime, driver, engine, [&tables, engine](SqlSession& session) -> Result<std::monostate> {
          if (auto pinned = pin_snapshot_text_forms(session, engine); !pinned) return fail(std::move(pinned).error());
          return pg_snapshot_partitions(session, *tables);
        });
    if (!partitions) return fail(std::move(partitions).error());
  }
  return SchemaRead{std::move(*tables), snapshot_objects(runtime, driver)};
}

}  // namespace

// CREATE OR ALTER came with SQL Server 2016 SP1, build 13.0.4001. So 13.0.4000 is refused, while
// 13.0.4001 and 14.0 are accepted.
bool accepts_create_or_alter(const ServerVersion& version) { return server_version_at_least(version, 13, 0, 4001); }

// Tells three outcomes apart: an error, no such routine, and the signature as text. Without an id,
// a missing schema counts as public and a missing signature as an empty one, which fits a routine
// without arguments.
Result<std::optional<std::string>> lookup_regprocedure(SqlSession& session, const DbObject& object) {
  // The listed signature carries argument names, which to_regprocedure
  // refuses with an error: without an id it is matched on them, or on the
  // argument types alone.
  auto rows = object.id ? catalog_rows(session, "SELECT to_regprocedure($1)::text", {*object.id})
                        : catalog_rows(session, kRoutineByIdentity,
                                       {object.schema.value_or("public"), object.name, object.signature.value_or("")});
  if (!rows) return fail(std::move(rows).error());
  // Only the lookup by name can give no row. The one by id gives a row holding NULL for an unknown
  // routine, which the check on the text turns into the same answer.
  if (rows->empty()) return std::optional<std::string>();
  std::optional<std::string> text = json_as_text(cell_at(rows->front(), 0));
  if (!text || trim_unicode_white_space(*text).empty()) return std::optional<std::string>();
  return text;
}

Result<std::string> build_object_script(TaskRuntime& runtime, SqlDriver& driver, std::string_view kind,
                                        const DbObject& object, Engine engine) {
  // Handled first because a drop needs no definition: an object whose definition can't be read can
  // still get its drop script.
  if (kind == "drop") return drop_script(runtime, driver, object, engine);
  if (kind != "edit" && kind != "create") return fail(AppError::query("unknown script kind: " + std::string(kind)));
  auto definition = read_object_definition(runtime, driver, engine, object);
  if (!definition) return fail(std::move(definition).error());
  // The read succeeded but found no definition. That is an error here, whereas a snapshot keeps
  // such an object with a null.
  if (!*definition) {
    return fail(AppError::query("the definition of " + std::string(object_kind_word(object.kind)) + " " +
                                object_label(object) + " isn't available"));
  }
  if (kind == "create") return std::move(**definition);
  // Only the edit script needs to know about CREATE OR ALTER, so the server version is asked for
  // here and not for create.
  return object_edit_script(**definition, object, engine, create_or_alter_support(driver, engine));
}

Result<std::vector<TableSnap>> snapshot_tables(SqlDriver& driver) {
  auto tables = driver.list_tables();
  if (!tables) return fail(std::move(tables).error());
  // Dropped before the snapshots are read, so no structure is fetched for views.
  std::erase_if(*tables, [](const TableInfo& table) { return !is_snapshot_table(table); });
  return driver.table_snapshots(std::move(*tables));
}

Result<SchemaRead> snapshot_schema(TaskRuntime& runtime, SqlDriver& driver) {
  const Engine engine = engine_of(driver.engine());
  if (!driver.reads_tables_on_sessions()) return snapshot_schema_apart(runtime, driver);
  // Any step that fails gives up the whole attempt, so a result never mixes parts read in
  // different transactions.
  auto together = run_object_read(runtime, driver, engine, [engine](SqlSession& session) -> Result<SchemaRead> {
    if (auto pinned = pin_snapshot_text_forms(session, engine); !pinned) return fail(std::move(pinned).error());
    auto tables = session.list_tables();
    if (!tables) return fail(std::move(tables).error());
    std::erase_if(*tables, [](const TableInfo& table) { return !is_snapshot_table(table); });
    auto snaps = session.table_snapshots(std::move(*tables));
    if (!snaps) return fail(std::move(snaps).error());
    if (engine == Engine::postgres) {
      // Runs after the table snapshots, since it works on them, and in the same session, so the
      // pinned settings still hold.
      auto partitions = pg_snapshot_partitions(session, *snaps);
      if (!partitions) return fail(std::move(partitions).error());
    }
    auto objects = snapshot_objects_on(session, engine);
    if (!objects) return fail(std::move(objects).error());
    return SchemaRead{std::move(*snaps), std::move(*objects)};
  });
  if (together) return std::move(*together);
  // Starts again from nothing, and the error of the first attempt is dropped. If this one fails as
  // well, its own error is what the caller sees.
  return snapshot_schema_apart(runtime, driver);
}

// Has no error to return: when the joint read fails, each object is read alone, and what still
// can't be read becomes a null in its snapshot.
std::vector<ObjectSnap> snapshot_objects(TaskRuntime& runtime, SqlDriver& driver) {
  const Engine engine = engine_of(driver.engine());
  auto together =
      run_object_read(runtime, driver, engine, [engine](SqlSession& session) -> Result<std::vector<ObjectSnap>> {
        if (auto pinned = pin_snapshot_text_forms(session, engine); !pinned) return fail(std::move(pinned).error());
        return snapshot_objects_on(session, engine);
      });
  if (together) return std::move(*together);
  return snapshot_objects_one_by_one(runtime, driver, engine);
}

}  // namespace pelmar
