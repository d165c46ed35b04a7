/*
 * Lists, creates and drops databases over a window's live connection. Listing goes straight to the
 * driver, while both changes share one path that checks the saved profile and opens an audit
 * record before the server is touched. Nothing is kept between calls: the store and the registry
 * are the app's managed states, handed in by the dispatcher. Each step returns a Result, and the
 * first failure ends the command with that error.
 */
#include "commands/database_commands.hpp"

#include <utility>

#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "records/server_info.hpp"

namespace pelmar {

namespace {

// Names longer than this are clipped in the audit detail, never in the
// statement.
constexpr std::size_t kAuditNameBytes = 128;

enum class DatabaseChange { create, drop };

Result<std::vector<DatabaseSize>> list_databases(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  // A live connection without an SQL driver is no error here: the view gets an empty list.
  if (driver == nullptr) return std::vector<DatabaseSize>();
  return driver->list_databases();
}

// The shared body of create_database and drop_database: read-only guard,
// live connection, audit record, the driver's change, the record's end.
Result<void> change_database(const CallingWindow& window, AppHandle& app, ConnectionStore& store,
                             ConnectionRegistry& registry, const std::string& id, const std::string& name,
                             DatabaseChange change) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // The profile is read from the store on each call and checked before the registry is asked, so a
  // read-only profile is refused whether or not it is connected.
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return writable;
  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = connection->driver;
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());

  const bool create = change == DatabaseChange::create;
  // Creating "sales" is recorded as "CREATE database sales".
  std::string detail =
      std::string(create ? "CREATE" : "DROP") + " database " + clip_with_more_bytes(name, kAuditNameBytes);
  auto audit = audit_action(**profile, app.states(), create ? "create_database" : "drop_database", AuditClass::ddl,
                            std::nullopt, std::move(detail), AuditActor::gui());
  // If the record can't be opened, the change isn't run, so no database is created or dropped
  // without one.
  if (!audit) return fail(std::move(audit).error());
  Result<void> outcome = create ? driver->create_database(name) : driver->drop_database(name);
  // The record is closed with the outcome, failed or not, before the caller gets it.
  finish_audit_record(std::move(*audit), outcome);
  return outcome;
}

Result<void> create_database(std::string id, std::string name, CallingWindow window, AppHandle& app,
                             ConnectionStore& store, ConnectionRegistry& registry) {
  return change_database(window, app, store, registry, id, name, DatabaseChange::create);
}

Result<void> drop_database(std::string id, std::string name, CallingWindow window, AppHandle& app,
                           ConnectionStore& store, ConnectionRegistry& registry) {
  return change_database(window, app, store, registry, id, name, DatabaseChange::drop);
}

}  // namespace

std::vector<CommandSpec> database_commands() {
  using namespace command;
  // Binders match the function's parameters by position. id and name are both strings, so swapping
  // them would still compile and act on the wrong values.
  return {
      task("list_databases", &list_databases, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry")),
      task("create_database", &create_database, arg<std::string>("id"), arg<std::string>("name"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("drop_database", &drop_database, arg<std::string>("id"), arg<std::string>("name"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
  };
}

}  // namespace pelmar
