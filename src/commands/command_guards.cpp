/*
 * Turns a connection id, a calling window and a statement into what a database command needs to
 * run, or into the error that stops it. Loaded profiles feed the read-only checks; the ensure_
 * functions pass a writable profile at once, without analysing the statement or asking the server.
 * Live connections come from the registry by window-scoped key, and the SQL driver is borrowed
 * from the handle. Nothing here keeps state of its own: the store, registry, sessions and task
 * runtime are passed in.
 */
#include "commands/command_guards.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "params/query_params.hpp"
#include "records/query_records.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"

namespace pelmar {

namespace {

// The read-only guard on an analysed statement.
Result<void> check_writable(const ConnectionConfig& profile, const StatementAnalysis& analysis) {
  if (!profile.read_only) return {};
  if (auto refusal = check_read_only(analysis)) return fail(AppError::query(std::move(*refusal)));
  return {};
}

}  // namespace

Result<std::optional<ConnectionConfig>> read_saved_profile(ConnectionStore& store, std::string_view connection_id) {
  auto profiles = load_connections_locked(store);
  if (!profiles) return fail(std::move(profiles).error());
  const ConnectionConfig* profile = find_connection(*profiles, connection_id);
  if (profile == nullptr) return std::optional<ConnectionConfig>();
  // The pointer leads into the list loaded above, which ends with this call, so the profile is
  // copied out.
  return std::optional<ConnectionConfig>(*profile);
}

// The returned pointer leads into the caller's optional, which must outlive it: given a temporary,
// it dangles once the full expression ends.
Result<const ConnectionConfig*> known_profile(const std::optional<ConnectionConfig>& saved) {
  if (!saved) return fail(AppError::connection_failed(std::string(kUnknownConnection)));
  return &*saved;
}

Result<ConnectionConfig> load_connection_profile(ConnectionStore& store, std::string_view connection_id) {
  auto saved = read_saved_profile(store, connection_id);
  if (!saved) return fail(std::move(saved).error());
  if (auto known = known_profile(*saved); !known) return fail(std::move(known).error());
  return std::move(**saved);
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
  // Moving the handle does not move the connection behind it, so the driver pointer taken before
  // stays good. It is borrowed from that connection: keep the handle for as long as the driver is
  // in use.
  return SqlConnection{std::move(*handle), *driver};
}

Result<void> ensure_writable(const ConnectionConfig& profile, std::optional<std::string_view> statement) {
  if (!profile.read_only) return {};
  if (!statement) return fail(read_only_refusal());
  return check_writable(profile, analyse_statement(*statement, profile.engine));
}

Result<void> ensure_read_stays_inside(TaskRuntime& runtime, const ConnectionConfig& profile, SqlDriver& driver,
                                      std::string_view statement, std::span<const ParamValue> values) {
  if (!profile.read_only) return {};
  return confirm_read_stays_inside(runtime, driver, profile.engine, kReadCheckLimit, statement, values);
}

Result<void> ensure_planning_stays_inside(TaskRuntime& runtime, const ConnectionConfig& profile, SqlDriver& driver,
                                          std::string_view statement) {
  if (!profile.read_only) return {};
  // PostgreSQL has a check for planning alone, while MySQL reuses the one for reads, with no bound
  // values. The other engines pass without a question to the server, even on a read-only profile.
  // An engine added without a case here would pass in the same way.
  switch (profile.engine) {
    case Engine::postgres: return confirm_planning_stays_inside(runtime, driver, kReadCheckLimit, statement);
    // MariaDB evaluates a statement's routines while it plans: the read's own check comes first.
    case Engine::mysql:
      return confirm_read_stays_inside(runtime, driver, profile.engine, kReadCheckLimit, statement, {});
    case Engine::sqlite:
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

Result<void> ensure_writable(const std::optional<ConnectionConfig>& saved, std::optional<std::string_view> statement) {
  // A missing profile passes, so a command that cannot do without one has to ask known_profile as
  // well.
  if (!saved) return {};
  return ensure_writable(*saved, statement);
}

Result<std::unique_ptr<PendingAudit>> audit_action(const ConnectionConfig& profile, const StateRegistry& states,
                                                   std::string action, AuditClass audit_class,
                                                   std::optional<std::string> statement,
                                                   std::optional<std::string> detail, const AuditActor& actor) {
  AuditEvent event = new_audit_event(actor, profile, std::move(action), audit_class);
  event.sql = std::move(statement);
  event.detail = std::move(detail);
  return audit_before_run(states, std::move(event));
}

std::vector<std::pair<std::string, std::string>> audit_params_of(const std::optional<std::vector<ParamInput>>& params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!params) return pairs;
  for (const ParamInput& param : *params) pairs.emplace_back(param.name, param.value.value_or("NULL"));
  return pairs;
}

Result<PreparedStatement> prepare_statements(const ConnectionConfig& profile, std::string_view statement,
                                             const std::optional<std::vector<ParamInput>>& params) {
  StatementAnalysis analysis = analyse_statement(statement, profile.engine);
  if (auto writable = check_writable(profile, analysis); !writable) return fail(writable.error());
  // An empty list counts as no parameters: SELECT :a keeps its placeholder and is carried as
  // written, with no values.
  if (!params || params->empty()) return PreparedStatement{std::string(statement), {}, std::move(analysis)};

  auto bound = bind_params(statement, analysis, *params);
  if (!bound) return fail(std::move(bound).error());
  // Binding rewrites the text (for MySQL, SELECT :a becomes SELECT ?), so the verdict on the first
  // text does not cover the one that runs. The check ahead of binding spares a refused statement
  // the binding.
  if (auto writable = check_writable(profile, bound->analysis); !writable) return fail(writable.error());
  return PreparedStatement{std::move(bound->sql), std::move(bound->values), std::move(bound->analysis)};
}

void spawn_detached(TaskRuntime& runtime, std::unique_ptr<SqlSession> session) {
  // A null session is ignored, so callers may pass on whatever they hold.
  if (session) spawn_rollback(runtime, std::move(session), std::nullopt);
}

void settle_tab_session(AppHandle& app, TabSessions& sessions, std::unique_ptr<SqlSession> session,
                        const std::string& session_key, std::string_view connection_id, std::string_view tab_id,
                        bool lost) {
  // The order of the branches matters. A lost session is dropped without a rollback, and a close
  // mark wins over reuse, so a session whose connection was closed during its statement is not put
  // back in the map. A session spent by a read is rolled back in the background too, but without a
  // session_lost event.
  if (lost) {
    session.reset();
    emit_session_lost(app, connection_id, tab_id);
  } else if (sessions.take_close_mark(session_key)) {
    spawn_detached(app.runtime(), std::move(session));
  } else if (session && session->spent_by_read()) {
    // The tab's next statement gets a session of its own.
    session->set_flag();
    spawn_detached(app.runtime(), std::move(session));
  } else {
    sessions.return_tab_session(session_key, std::move(session));
  }
}

std::future<Result<void>> cancel_session_on_server(TaskRuntime& runtime, const ConnectionRegistry& registry,
                                                   const RunningQuery& entry) {
  // Gives the paths with nothing to cancel a future that is already fulfilled, so a caller that
  // waits on it returns at once.
  std::promise<Result<void>> nothing_to_do;
  nothing_to_do.set_value({});
  if (!entry.backend_id) return nothing_to_do.get_future();
  ConnectionRegistry::Handle connection = registry.get_live_connection(entry.registry_key);
  if (!connection || connection->sql() == nullptr) return nothing_to_do.get_future();
  return runtime.spawn_blocking(
      [connection, backend = *entry.backend_id] { (void)connection->sql()->cancel_backend(backend); });
}

}  // namespace pelmar
