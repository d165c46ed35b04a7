/*
 * Answers the roles view's requests, either by reading grants from a server or by writing a
 * script. The three reads go through one template, which turns a connection id into a saved
 * profile and a live connection, refuses engines without grants, and runs the given reader in a
 * read-only transaction. The script command skips that path and takes just the engine from the
 * profile. A failure at any step goes back to the caller as the command's error.
 */
#include "roles/roles_commands.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "roles/grant_catalog.hpp"
#include "roles/grant_listings.hpp"
#include "roles/grant_script.hpp"

namespace pelmar {

namespace {

constexpr std::chrono::seconds kRolesTimeLimit{60};

// The saved profile decides the engine; the window's live connection gives
// the session. SQLite and Redis are refused before any session opens.
template <class Read>
auto run_roles_read(const CallingWindow& window, AppHandle& app, ConnectionStore& store,
                    const ConnectionRegistry& registry, std::string_view id, Read&& read)
    -> std::invoke_result_t<Read&, SqlSession&, Engine> {
  // Read must return a Result, since the refusals below are returned through its type. An unknown
  // id therefore fails here, before the registry is asked.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  const Engine engine = profile->engine;
  // The key joins the calling window with the id, so a saved profile alone isn't enough: this
  // window needs its own live connection.
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  // A connection without an SQL driver gets the Redis note whatever engine its profile names. This
  // must come before the driver is dereferenced below.
  if (driver == nullptr) return fail(AppError::query(std::string(kRedisRolesNote)));
  if (auto note = roles_unavailable_note(engine)) return fail(AppError::query(std::string(*note)));
  return run_read_only(app.runtime(), *driver, engine, kRolesTimeLimit,
                       [&read, engine](SqlSession& session) { return read(session, engine); });
}

Result<std::vector<Principal>> roles_principals(std::string id, CallingWindow window, AppHandle& app,
                                                ConnectionStore& store, ConnectionRegistry& registry) {
  return run_roles_read(window, app, store, registry, id,
                        [](SqlSession& session, Engine engine) { return read_principals(session, engine); });
}

Result<ObjectGrantsReply> roles_object_grants(std::string id, TableInfo table, CallingWindow window, AppHandle& app,
                                              ConnectionStore& store, ConnectionRegistry& registry) {
  // The reader refers to the table parameter, which belongs to this call and outlives the read.
  return run_roles_read(window, app, store, registry, id, [&table](SqlSession& session, Engine engine) {
    return read_object_grants(session, engine, table);
  });
}

Result<PrincipalGrantsReply> roles_principal_grants(std::string id, std::string principal, CallingWindow window,
                                                    AppHandle& app, ConnectionStore& store,
                                                    ConnectionRegistry& registry) {
  return run_roles_read(window, app, store, registry, id, [&principal](SqlSession& session, Engine engine) {
    return read_principal_grants(session, engine, principal);
  });
}

// Needs only the saved profile: the connection may be closed.
Result<std::string> roles_script(std::string id, ScriptRequest request, ConnectionStore& store) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  return build_grant_script(profile->engine, request);
}

}  // namespace

std::vector<CommandSpec> roles_commands() {
  using namespace command;
  // The entries after each function follow its parameter order. The quoted argument names are the
  // JSON keys a caller sends, and a request that doesn't decode is rejected under that name.
  return {
      task("roles_principals", &roles_principals, arg<std::string>("id"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("roles_object_grants", &roles_object_grants, arg<std::string>("id"), arg<TableInfo>("table"), window(),
           app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("roles_principal_grants", &roles_principal_grants, arg<std::string>("id"), arg<std::string>("principal"),
           window(), app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("roles_script", &roles_script, arg<std::string>("id"), arg<ScriptRequest>("request"),
           state<ConnectionStore>("store")),
  };
}

}  // namespace pelmar
