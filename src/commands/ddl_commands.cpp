/*
 * Turns a table designer's operation into one SQL statement, to show it or to run it. Both
 * commands read the operation through DdlOpArg and take the statement from final_check_ddl, so the
 * preview and the run share one generator. apply_ddl goes through its refusals first, then opens
 * the audit record, executes, closes the record with the outcome and drops the data maps, in that
 * order.
 */
#include "commands/ddl_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/audit_hook.hpp"
#include "commands/command_guards.hpp"
#include "commands/production_confirm.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/map_cache.hpp"
#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "records/catalog_details.hpp"
#include "records/table_structure.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kSchemaChange = "schema change";

bool is_comment_op(const DdlOp& op) {
  return std::holds_alternative<DdlOp::SetTableComment>(op.value) ||
         std::holds_alternative<DdlOp::SetColumnComment>(op.value);
}

Result<std::string> preview_ddl(std::string id, DdlOp op, CallingWindow window, ConnectionRegistry& registry) {
  if (auto checked = check_ddl_op_text(op); !checked) return fail(std::move(checked).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  const SqlEngine engine = connection->driver->engine();
  // Points into op, so the completion below changes the very operation that final_check_ddl
  // receives.
  auto* comment = std::get_if<DdlOp::SetColumnComment>(&op.value);
  if (comment != nullptr && engine == SqlEngine::mysql) {
    if (auto completed = complete_mysql_column_comment(*comment, *connection->driver); !completed) {
      return fail(std::move(completed).error());
    }
    // The first check ran before the type, default and extra were copied from the server; this one
    // covers them.
    if (auto checked = check_ddl_op_text(op); !checked) return fail(std::move(checked).error());
  }
  return final_check_ddl(op, engine);
}

// Ends by invalidating the connection's data maps whatever its outcome: a
// failed statement may still have changed part of the schema.
Result<void> apply_ddl(std::string id, DdlOp op, bool confirm_production, CallingWindow window, AppHandle& app,
                       ConnectionStore& store, ConnectionRegistry& registry) {
  // Refused before the profile is read, so the answer is the same for any connection. preview_ddl
  // does accept these operations.
  if (is_comment_op(op)) return fail(AppError::query("comments are changed with set_comment"));
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // The guard judges the saved profile, so a read-only connection is refused even when it isn't
  // connected.
  if (auto guarded = guard_schema_write(*saved, kSchemaChange, confirm_production); !guarded) return guarded;
  if (auto checked = check_ddl_op_text(op); !checked) return checked;
  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());
  auto statement = final_check_ddl(op, connection->driver->engine());
  if (!statement) return fail(std::move(statement).error());
  // The record is opened before the statement runs: if it can't be, nothing is executed.
  auto pending =
      audit_action(**saved, app.states(), "apply_ddl", AuditClass::ddl, *statement, std::nullopt, AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  // A failure is held, not returned at once, because the record must still be closed and the maps
  // dropped.
  Result<void> outcome = connection->driver->execute(*statement);
  finish_audit_record(std::move(*pending), outcome);
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  return outcome;
}

}  // namespace

Expected<DdlOp, std::string> DdlOpArg::obtain(const CallContext& call) const {
  auto lookup = command::look_up_argument(call, key);
  if (lookup.failure) return Unexpected<std::string>(std::move(*lookup.failure));
  // Only an absent key is reported as missing. A JSON null is a value and goes on to the reader,
  // which rejects it by type.
  if (lookup.value == nullptr) return Unexpected<std::string>(command::missing_argument(key, call.invocation.command));
  auto op = read_ddl_op(*lookup.value);
  if (!op) return Unexpected<std::string>(command::invalid_args(key, call.invocation.command, op.error()));
  return std::move(*op);
}

Result<void> complete_mysql_column_comment(DdlOp::SetColumnComment& op, SqlDriver& driver) {
  auto structure = driver.table_structure(op.table);
  if (!structure) return fail(std::move(structure).error());
  for (const StructColumn& column : structure->columns) {
    // The match is exact: QTY doesn't find qty, although MySQL ignores case in column names.
    if (column.name != op.column) continue;
    op.data_type = column.data_type;
    op.nullable = column.nullable;
    op.default_value = column.default_value;
    op.extra = column.extra;
    return {};
  }
  return fail(AppError::query(fmt::format("column {} wasn't found on {}", op.column, op.table.name)));
}

std::vector<CommandSpec> ddl_commands() {
  using namespace command;
  // The arguments are listed in the order of each function's parameters.
  return {
      task("preview_ddl", &preview_ddl, arg<std::string>("id"), DdlOpArg{"op"}, window(),
           state<ConnectionRegistry>("registry")),
      task("apply_ddl", &apply_ddl, arg<std::string>("id"), DdlOpArg{"op"}, arg<bool>("confirmProduction"), window(),
           app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
  };
}

}  // namespace pelmar
