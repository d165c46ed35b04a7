#include "commands/command_guards.hpp"

#include <algorithm>
#include <utility>

#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "params/query_params.hpp"
#include "read_tx/read_only_tx.hpp"
#include "readonly/read_only_guard.hpp"
#include "records/query_records.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"

namespace pelmar {

namespace {

// The engine of a read-only profile with the id, or none.
Result<std::optional<Engine>> read_only_engine(ConnectionStore& store, std::string_view connection_id) {
  auto profiles = load_connections_locked(store);
  if (!profiles) return fail(std::move(profiles).error());
  auto found = std::find_if(profiles->begin(), profiles->end(), [&](const ConnectionConfig& profile) {
    return profile.id == connection_id && profile.read_only;
  });
  if (found == profiles->end()) return std::optional<Engine>();
  return std::optional<Engine>(found->engine);
}

}  // namespace

Result<ConnectionConfig> load_connection_profile(ConnectionStore& store, std::string_view connection_id) {
  auto profiles = load_connections_locked(store);
  if (!profiles) return fail(std::move(profiles).error());
  const ConnectionConfig* profile = find_connection(*profiles, connection_id);
  if (profile == nullptr) return fail(AppError::connection_failed(std::string(kUnknownConnection)));
  return *profile;
}

Result<ConnectionRegistry::Handle> get_connection(const ConnectionRegistry& registry, std::string_view key) {
  ConnectionRegistry::Handle handle = registry.get_live_connection(key);
  if (!handle) return fail(AppError::connection_failed(std::string(kNotConnected)));
  return handle;
}

Result<ConnectionRegistry::Handle> get_connection_for_write(const ConnectionRegistry& registry, std::string_view key) {
  return get_connection(registry, key);
}

Result<SqlDriver*> sql_driver_of(const LiveConnection& connection) {
  SqlDriver* driver = connection.sql();
  if (driver == nullptr) return fail(AppError::query(std::string(kNotSqlConnection)));
  return driver;
}

Result<SqlConnection> sql_connection(const ConnectionRegistry& registry, const CallingWindow& window,
                                     std::string_view id, bool for_write) {
  const std::string key = scoped_key(window, id);
  auto handle = for_write ? get_connection_for_write(registry, key) : get_connection(registry, key);
  if (!handle) return fail(std::move(handle).error());
  auto driver = sql_driver_of(**handle);
  if (!driver) return fail(std::move(driver).error());
  return SqlConnection{std::move(*handle), *driver};
}

Result<void> ensure_writable(ConnectionStore& store, std::string_view connection_id,
                             std::optional<std::string_view> statement) {
  auto engine = read_only_engine(store, connection_id);
  if (!engine) return fail(std::move(engine).error());
  if (!*engine) return {};
  if (!statement) return fail(read_only_refusal());
  if (auto refusal = check_read_only_sql(*statement, **engine)) return fail(AppError::query(std::move(*refusal)));
  return {};
}

Result<std::unique_ptr<PendingAudit>> audit_action(ConnectionStore& store, const StateRegistry& states,
                                                   std::string_view connection_id, std::string action,
                                                   AuditClass audit_class, std::optional<std::string> statement,
                                                   std::optional<std::string> detail, const AuditActor& actor) {
  auto profile = load_connection_profile(store, connection_id);
  if (!profile) return fail(std::move(profile).error());
  AuditEvent event = new_audit_event(actor, *profile, std::move(action), audit_class);
  event.sql = std::move(statement);
  event.detail = std::move(detail);
  return audit_before_run(states, std::move(event));
}

Result<PreparedStatement> prepare_statements(ConnectionStore& store, std::string_view connection_id,
                                             std::string_view statement,
                                             const std::optional<std::vector<ParamInput>>& params) {
  if (auto writable = ensure_writable(store, connection_id, statement); !writable) return fail(writable.error());
  if (!params || params->empty()) return PreparedStatement{std::string(statement), {}};

  auto profile = load_connection_profile(store, connection_id);
  if (!profile) return fail(std::move(profile).error());
  auto bound = bind_params(statement, profile->engine, *params);
  if (!bound) return fail(std::move(bound).error());
  if (auto writable = ensure_writable(store, connection_id, bound->sql); !writable) return fail(writable.error());
  return PreparedStatement{std::move(bound->sql), std::move(bound->values)};
}

void spawn_detached(TaskRuntime& runtime, std::unique_ptr<SqlSession> session) {
  if (session) spawn_rollback(runtime, std::move(session), std::nullopt);
}

void settle_tab_session(AppHandle& app, TabSessions& sessions, std::unique_ptr<SqlSession> session,
                        const std::string& session_key, std::string_view connection_id, std::string_view tab_id,
                        bool lost) {
  if (lost) {
    session.reset();
    emit_session_lost(app, connection_id, tab_id);
  } else if (sessions.take_close_mark(session_key)) {
    spawn_detached(app.runtime(), std::move(session));
  } else {
    sessions.return_tab_session(session_key, std::move(session));
  }
}

void cancel_session_on_server(const ConnectionRegistry& registry, const RunningQuery& entry) {
  if (!entry.backend_id) return;
  ConnectionRegistry::Handle connection = registry.get_live_connection(entry.registry_key);
  if (!connection) return;
  SqlDriver* driver = connection->sql();
  if (driver == nullptr) return;
  (void)driver->cancel_backend(*entry.backend_id);
}

}  // namespace pelmar
