// The guards that the database commands of the whole program run before they
// act: the saved profile, the calling window's live connection, the
// read-only refusal, parameter binding and the audit record; and the small
// clean-ups they share: the background rollback of a session given up and
// the server-side cancel of a running statement.
//
// A command reads the saved profile once, under the connections file lock
// (held for that read only), and hands it to its guards. Every guard blocks
// its calling task; none changes anything when it fails.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/audit_hook.hpp"
#include "dispatch/command.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "params/param_values.hpp"
#include "records/connection_config.hpp"
#include "registry/connection_registry.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

class ConnectionStore;
class StateRegistry;
class TabSessions;
class TaskRuntime;
struct ParamInput;
struct RunningQuery;

inline constexpr std::string_view kNotConnected = "not connected";
inline constexpr std::string_view kNotSqlConnection = "not a SQL connection";
inline constexpr std::string_view kUnknownConnection = "unknown connection";

// The saved profile with exactly this id, or none.
Result<std::optional<ConnectionConfig>> read_saved_profile(ConnectionStore& store, std::string_view connection_id);
// The profile; "unknown connection" when none was saved with the id.
Result<const ConnectionConfig*> known_profile(const std::optional<ConnectionConfig>& saved);
// Both at once: the saved profile with exactly this id; "unknown connection"
// when none.
Result<ConnectionConfig> load_connection_profile(ConnectionStore& store, std::string_view connection_id);

// The live connection filed under the registry key; "not connected" when
// none. The handle stays valid after the registry lets go of it.
Result<ConnectionRegistry::Handle> get_connection(const ConnectionRegistry& registry, std::string_view key);
// The same; the entry used by the commands that change something.
Result<ConnectionRegistry::Handle> get_connection_for_write(const ConnectionRegistry& registry, std::string_view key);

// The SQL driver of a live connection; "not a SQL connection" for Redis.
Result<SqlDriver*> sql_driver_of(const LiveConnection& connection);

// The SQL driver of the window's live connection, with the handle that keeps
// it open while a command uses the driver.
struct SqlConnection {
  ConnectionRegistry::Handle handle;
  SqlDriver* driver = nullptr;
};
// The window's SQL connection of the id: "not connected", "not a SQL
// connection". `for_write` takes the entry of the commands that change
// something.
Result<SqlConnection> sql_connection(const ConnectionRegistry& registry, const CallingWindow& window,
                                     std::string_view id, bool for_write = false);

// Nothing when the profile is not read-only; otherwise, with a statement,
// the refusal of the read-only statement check when the statement does not
// only read, and without one, the read-only refusal outright.
Result<void> ensure_writable(const ConnectionConfig& profile, std::optional<std::string_view> statement);
// The same for a saved profile that may be missing: nothing without one.
Result<void> ensure_writable(const std::optional<ConnectionConfig>& saved, std::optional<std::string_view> statement);

// Nothing when the profile is not read-only; otherwise the engine's check
// that the statement calls no routine acting outside the read-only
// transaction (read_tx/outside_effects_gate.hpp), or its refusal.
Result<void> ensure_read_stays_inside(TaskRuntime& runtime, const ConnectionConfig& profile, SqlDriver& driver,
                                      std::string_view statement, std::span<const ParamValue> values);
// The same for an explain, which only plans: nothing unless the profile is
// read-only, else the check that planning runs nothing acting outside the
// transaction (PostgreSQL's planner folds and inlines routines; MariaDB's
// evaluates them, so there it is the read's own check).
Result<void> ensure_planning_stays_inside(TaskRuntime& runtime, const ConnectionConfig& profile, SqlDriver& driver,
                                          std::string_view statement);

// Writes the audit record of an action before it runs: null when the audit
// settings record none, the pending record, or an error after which the
// action must not run.
Result<std::unique_ptr<PendingAudit>> audit_action(const ConnectionConfig& profile, const StateRegistry& states,
                                                   std::string action, AuditClass audit_class,
                                                   std::optional<std::string> statement,
                                                   std::optional<std::string> detail, const AuditActor& actor);

// The parameters as the audit record takes them: name and value text
// ("NULL" for none), in order.
std::vector<std::pair<std::string, std::string>> audit_params_of(const std::optional<std::vector<ParamInput>>& params);

// A statement text ready to run: its bound values (empty without
// parameters) and its analysis, which the guards, the runner and the
// session read instead of the text.
struct PreparedStatement {
  std::string sql;
  std::vector<ParamValue> values;
  StatementAnalysis analysis;
};

// The text analysed by the profile's engine and the read-only guard on it;
// with parameters, the binding and the guard again on the bound text, whose
// analysis the statement carries.
Result<PreparedStatement> prepare_statements(const ConnectionConfig& profile, std::string_view statement,
                                             const std::optional<std::vector<ParamInput>>& params);

// Hands the session to a task that rolls it back, drains the result and
// drops it. Returns at once.
void spawn_detached(TaskRuntime& runtime, std::unique_ptr<SqlSession> session);

// Hands a tab's session back after a statement: a lost one is dropped and
// the window hears "query:session_lost"; one marked for close goes to
// spawn_detached; any other goes back to the tab under its session key.
void settle_tab_session(AppHandle& app, TabSessions& sessions, std::unique_ptr<SqlSession> session,
                        const std::string& session_key, std::string_view connection_id, std::string_view tab_id,
                        bool lost);

// Asks the server to cancel what runs on the entry's backend, when the entry
// knows its backend and its connection is still an open SQL connection.
// Best effort: the outcome is dropped. The request runs on a blocking task
// that holds the connection, and this returns at once: a frozen server never
// answers it, and no command may wait on that.
std::future<Result<void>> cancel_session_on_server(TaskRuntime& runtime, const ConnectionRegistry& registry,
                                                   const RunningQuery& entry);

}  // namespace pelmar
