/*
 * Serves the front end's requests about database objects and hands the schema dump its script
 * builders. The reading handlers share open_frame, which pairs the saved profile with the window's
 * connection, and pass both on to the object reads. The two writing handlers follow a longer path:
 * guard, text checks, connection for writing, audit record, execution, closing of the record, and
 * dropping of the cached maps. The engine comes from the profile in all of them except
 * set_comment, which renders for the engine the live driver reports.
 */
#include "code_objects/code_object_commands.hpp"

#include <fmt/format.h>

#include "code_objects/apply_script.hpp"
#include "code_objects/code_object_reads.hpp"
#include "code_objects/object_script.hpp"
#include "code_objects/table_catalog.hpp"
#include "code_objects/table_script_command.hpp"
#include "commands/command_guards.hpp"
#include "commands/ddl_commands.hpp"
#include "commands/production_confirm.hpp"
#include "commands/schema_dump.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/map_cache.hpp"
#include "ddl/ddl.hpp"
#include "records/catalog_details.hpp"
#include "records/schema_records.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "script/object_script_check.hpp"
#include "script/table_scripts.hpp"

namespace pelmar {

namespace {

// The saved profile, read first, and the window's live SQL connection.
struct ObjectFrame {
  ConnectionConfig profile;
  SqlConnection connection;
};

Result<ObjectFrame> open_frame(ConnectionStore& store, ConnectionRegistry& registry, const CallingWindow& window,
                               std::string_view id) {
  // A failure to load the profile is returned before the window's connection is looked up.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return ObjectFrame{std::move(*profile), std::move(*connection)};
}

Result<std::vector<DbObject>> list_objects(std::string id, CallingWindow window, AppHandle& app, ConnectionStore& store,
                                           ConnectionRegistry& registry) {
  auto frame = open_frame(store, registry, window, id);
  if (!frame) return fail(std::move(frame).error());
  // The profile was changed to Redis after this SQL connection opened.
  if (frame->profile.engine == Engine::redis) return std::vector<DbObject>();
  return list_code_objects(app.runtime(), *frame->connection.driver, frame->profile.engine);
}

Result<std::optional<std::string>> object_definition(std::string id, DbObject object, CallingWindow window,
                                                     AppHandle& app, ConnectionStore& store,
                                                     ConnectionRegistry& registry) {
  auto frame = open_frame(store, registry, window, id);
  if (!frame) return fail(std::move(frame).error());
  return read_object_definition(app.runtime(), *frame->connection.driver, frame->profile.engine, object);
}

Result<ObjectDependencies> object_dependencies(std::string id, DbObject object, CallingWindow window, AppHandle& app,
                                               ConnectionStore& store, ConnectionRegistry& registry) {
  auto frame = open_frame(store, registry, window, id);
  if (!frame) return fail(std::move(frame).error());
  return read_object_dependencies(app.runtime(), *frame->connection.driver, frame->profile.engine, object);
}

Result<std::string> object_script(std::string id, DbObject object, std::string kind, CallingWindow window,
                                  AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry) {
  auto frame = open_frame(store, registry, window, id);
  if (!frame) return fail(std::move(frame).error());
  return build_object_script(app.runtime(), *frame->connection.driver, kind, object, frame->profile.engine);
}

// The order of the steps is the rule here: a failure at the guard, the script check, the
// connection or the audit record returns before any statement of the script is sent.
Result<void> apply_object_script(std::string id, std::optional<DbObject> object, std::string sql,
                                 std::optional<bool> confirm_production, CallingWindow window, AppHandle& app,
                                 ConnectionStore& store, ConnectionRegistry& registry) {
  auto guarded = confirmed_writable_profile(store, id, confirm_production.value_or(false));
  if (!guarded) return fail(std::move(guarded).error());
  const ConnectionConfig& profile = *guarded;
  auto statements = check_object_script(sql, profile.engine);
  if (!statements) return fail(std::move(statements).error());
  // All statements are tested before the first one runs, so a refusal of the third leaves the
  // first two unrun as well.
  for (const std::string& statement : *statements) {
    if (auto writable = ensure_writable(profile, statement); !writable) return fail(std::move(writable).error());
  }
  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());
  // The record is opened before the script runs, and without a record there is no run. The
  // statements are logged as one text: A and B become "A;\nB".
  auto pending =
      audit_action(profile, app.states(), "apply_object_script", AuditClass::ddl,
                   fmt::format("{}", fmt::join(*statements, ";\n")), describe_object(object), AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  Result<void> outcome = run_object_script(app.runtime(), *connection->driver, profile.engine, object, *statements);
  finish_audit_record(std::move(*pending), outcome);
  // Done after a failure too: outside a transaction, the statements before the failing one may
  // already have changed the schema. The cache is optional state, hence the null test.
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  return outcome;
}

bool is_comment_op(const DdlOp& op) {
  return std::holds_alternative<DdlOp::SetTableComment>(op.value) ||
         std::holds_alternative<DdlOp::SetColumnComment>(op.value);
}

Result<void> set_comment(std::string id, DdlOp op, std::optional<bool> confirm_production, CallingWindow window,
                         AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry) {
  // A DdlOp can hold other schema changes as well; they are turned away before the profile is even
  // read.
  if (!is_comment_op(op)) return fail(AppError::query("set_comment only changes comments"));
  auto guarded = confirmed_writable_profile(store, id, confirm_production.value_or(false));
  if (!guarded) return fail(std::move(guarded).error());
  const ConnectionConfig& profile = *guarded;
  if (auto checked = check_ddl_op_text(op); !checked) return checked;
  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver& driver = *connection->driver;
  const SqlEngine engine = driver.engine();
  // MySQL changes a column's comment only by restating the whole column, so the op is completed in
  // place, through the pointer, from the live table. Without this, a column declared NOT NULL
  // DEFAULT 7 would lose both properties with its new comment.
  if (auto* column = std::get_if<DdlOp::SetColumnComment>(&op.value); column && engine == SqlEngine::mysql) {
    if (auto completed = complete_mysql_column_comment(*column, driver); !completed) return completed;
    // The op now holds text the first check did not see, so it is checked again before it is
    // rendered into SQL.
    if (auto checked = check_ddl_op_text(op); !checked) return checked;
  }
  // Here a value means refusal: the optional holds the message, and none lets the op through.
  if (auto unsupported = check_ddl_op_support(op, engine)) return fail(AppError::query(*unsupported));
  const std::string statement = render_ddl(op, engine);
  auto pending =
      audit_action(profile, app.states(), "set_comment", AuditClass::ddl, statement, std::nullopt, AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  // A comment is a single statement, so it goes straight to the driver, without the session and
  // transaction a script gets.
  Result<void> outcome = driver.execute(statement);
  finish_audit_record(std::move(*pending), outcome);
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  return outcome;
}

}  // namespace

std::vector<CommandSpec> code_object_commands() {
  using namespace command;
  // The descriptors after each handler stand in the order of its parameters, so a change to a
  // signature must be repeated here. A missing confirmProduction reaches the handler as none and
  // counts as not confirmed.
  return {
      task("list_objects", &list_objects, arg<std::string>("id"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("object_definition", &object_definition, arg<std::string>("id"), arg<DbObject>("object"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("object_dependencies", &object_dependencies, arg<std::string>("id"), arg<DbObject>("object"), window(),
           app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("object_script", &object_script, arg<std::string>("id"), arg<DbObject>("object"), arg<std::string>("kind"),
           window(), app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("apply_object_script", &apply_object_script, arg<std::string>("id"), opt<DbObject>("object"),
           arg<std::string>("sql"), opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("set_comment", &set_comment, arg<std::string>("id"), DdlOpArg{"op"}, opt<bool>("confirmProduction"),
           window(), app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      script_table_command(),
  };
}

namespace {

// Opens a session for this one call; the local owns it, so it is released on return, after the
// partitions were read.
Result<TablePartitions> read_table_partitions(SqlDriver& driver, const TableInfo& table) {
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  return pg_table_partitions(**session, table);
}

Result<std::vector<PartitionStatement>> read_partition_statements(SqlDriver& driver, const TableInfo& partition) {
  auto session = driver.open_session();
  if (!session) return fail(std::move(session).error());
  return pg_partition_own_statements(**session, partition);
}

}  // namespace

// The initializers are positional and must keep the order of the fields. The last two are the
// wrappers above, which take a driver and open a session per call.
SchemaScripting schema_scripting() {
  return SchemaScripting{&script_create_table, &script_foreign_keys, &script_view_definition, &read_table_partitions,
                         &read_partition_statements};
}

}  // namespace pelmar
