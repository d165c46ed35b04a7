/*
 * Runs a tab's SQL statement and serves the commands that stop it or act on server sessions.
 * run_query checks and audits the statement, files it in RunningQueries under its query id, takes
 * or opens the tab's session and hands all of it to start_query_run. cancel_query and
 * close_tab_session find that work again by taking the filed entry, so whoever takes it first is
 * the one to act on it. Killing a server session goes by the server's own session id instead,
 * through the live connection's driver, after its own refusals and audit record.
 */
#include "commands/query_commands.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "audit/statement_audit_class.hpp"
#include "commands/command_guards.hpp"
#include "commands/explain_command.hpp"
#include "commands/production_confirm.hpp"
#include "commands/query_run.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/background_call.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/query_records.hpp"
#include "records/server_info.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

// Shown in place of the general read-only refusal, which check_kill recognises and swaps for this
// one.
constexpr std::string_view kKillReadOnly =
    "This connection is read-only, so it can't cancel queries or end sessions on the server. Turn off "
    "\u201cRead-only\u201d in the connection settings to manage sessions.";
constexpr std::string_view kKillProduction =
    "This is a production connection: confirm cancelling or ending the session first.";
constexpr std::size_t kSessionIdMaxDigits = 12;
constexpr std::size_t kKillDetailIdBytes = 64;

// The audit record of a statement, written before anything runs: the text
// as the user wrote it, its class and its parameters.
Result<std::unique_ptr<PendingAudit>> audit_statement(const ConnectionConfig& profile, const StateRegistry& states,
                                                      const std::string& sql, const PreparedStatement& statement,
                                                      const std::optional<std::vector<ParamInput>>& params,
                                                      const std::optional<std::string>& origin) {
  // Only the exact value "guarded" selects the guarded actor; a missing origin or any other text
  // is recorded as the plain one.
  const AuditActor actor = origin == "guarded" ? AuditActor::gui_guarded() : AuditActor::gui();
  AuditEvent event =
      new_audit_event(actor, profile, "run_query", audit_class_of(statement.analysis.code.class_or_tx()));
  event.sql = sql;
  set_audit_params(event, audit_params_of(params));
  return audit_before_run(states, std::move(event));
}

// The tab's idle session, pinged first when it sat idle long enough. A
// session that fails the ping, or does not answer in time, is given up and
// the windows are told; the statement then opens a new one.
std::unique_ptr<SqlSession> take_pinned_session(AppHandle& app, TabSessions& sessions, const std::string& key,
                                                std::string_view connection_id, std::string_view tab_id) {
  TabSessions::TakenSession taken = sessions.take_tab_session_with_idle(key);
  // Returns without a ping when there is no session, when no idle time is known, or when it is
  // below the threshold; a session idle for exactly the threshold is pinged. A null result makes
  // run_query open a new session.
  if (!taken.session || !taken.idle || *taken.idle < kSessionPingAfterIdle) return std::move(taken.session);

  // The ping may outlive the wait; the box keeps the session for it.
  auto box = std::make_shared<std::unique_ptr<SqlSession>>(std::move(taken.session));
  // The outer optional is empty when the time limit passed first; otherwise it holds the ping's
  // own success or failure.
  std::optional<Result<void>> pinged = call_in_background<Result<void>>(
      app.runtime(), [box] { return (*box)->ping(); }, Clock::now() + kSessionPingLimit);
  if (pinged && *pinged) return std::move(*box);
  (*box)->set_flag();
  // Only a ping that has returned lets the session be destroyed here. After a timeout the
  // background call may still be using it, so it is left in the box and goes with the last copy of
  // the box.
  if (pinged) box->reset();
  emit_session_lost(app, connection_id, tab_id);
  return nullptr;
}

// A new session for the tab, unless the cancel signal comes first.
Result<std::unique_ptr<SqlSession>> open_tab_session(AppHandle& app, const ConnectionRegistry::Handle& connection,
                                                     const CancelToken& cancel_signal) {
  auto driver = sql_driver_of(*connection);
  if (!driver) return fail(std::move(driver).error());
  using Opened = Result<std::unique_ptr<SqlSession>>;
  // No deadline is given, so only the cancel signal can cut this wait short. The task captures the
  // connection handle as well as the driver, because the opening may go on after the wait has
  // ended.
  std::optional<Opened> opened = call_in_background<Opened>(
      app.runtime(), [connection, sql = *driver] { return sql->open_session(); }, std::nullopt,
      cancel_signal.stop_token());
  // Empty means the signal came first. A server that refused the session is not this case: its
  // error is inside the result and is passed on below.
  if (!opened) return fail(query_abandoned_error());
  return std::move(*opened);
}

// Everything that can refuse the statement comes before the query id is filed and the tab's
// session is taken, so an early return has neither to undo. The reply is just the query id; the
// outcome reaches the window later as an event.
Result<std::string> run_query(std::string id, std::string sql, std::string query_id, std::string tab_id,
                              std::optional<std::vector<ParamInput>> params, std::optional<std::string> origin,
                              CallingWindow window, AppHandle& app, ConnectionStore& store,
                              ConnectionRegistry& registry, TabSessions& sessions, RunningQueries& running) {
  const std::string registry_key = scoped_key(window, id);
  auto connection = get_connection(registry, registry_key);
  if (!connection) return fail(std::move(connection).error());
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto statement = prepare_statements(*profile, sql, params);
  if (!statement) return fail(std::move(statement).error());
  auto audit = audit_statement(*profile, app.states(), sql, *statement, params, origin);
  if (!audit) return fail(std::move(audit).error());
  if (SqlDriver* driver = (*connection)->sql()) {
    if (auto inside = ensure_read_stays_inside(app.runtime(), *profile, *driver, statement->sql, statement->values);
        !inside) {
      // The audit record is already pending at this point, so the refusal is written to it before
      // the caller gets the same error.
      finish_audit_record(std::move(*audit), inside);
      return fail(std::move(inside).error());
    }
  }

  const std::string key = session_key(window, id, tab_id);
  CancelToken cancel_signal;
  // Filed before a session is at hand, so that a cancel can already find the entry and stop a slow
  // opening through the signal. The backend id stays empty until there is a session to ask for it.
  running.file_running_query(query_id, RunningQuery{registry_key, key, std::nullopt, cancel_signal});

  std::unique_ptr<SqlSession> session = take_pinned_session(app, sessions, key, id, tab_id);
  if (!session) {
    auto opened = open_tab_session(app, *connection, cancel_signal);
    // start_query_run won't be reached, so the entry has to be taken out here. The result is
    // ignored because a cancel may have taken it already.
    if (!opened) {
      (void)running.take_running_query(query_id);
      return fail(std::move(opened).error());  // the pending audit record ends as abandoned
    }
    session = std::move(*opened);
  }
  // From here on a cancel can reach the statement on the server, and cancel_query grants it the
  // grace period before the signal.
  running.set_backend_id(query_id, session->backend_id());

  start_query_run(app, sessions, running,
                  QueryRun{query_id, key, id, tab_id, cancel_signal, std::move(*statement), std::move(*audit),
                           std::move(session), Clock::now(), *connection});
  return query_id;
}

// Fires the signal after the delay, from a thread of its own.
void fire_cancel_signal_later(TaskRuntime& runtime, std::chrono::seconds delay, CancelToken signal) {
  runtime.spawn_blocking([delay, signal]() mutable {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    signal.trigger();
  });
}

// The server-side stage runs in the background and is not waited for: the
// grace period before the signal gives it its time, and a frozen server that
// never answers it holds nothing but that task.
Result<void> cancel_query(std::string query_id, AppHandle& app, ConnectionRegistry& registry, RunningQueries& running) {
  // Taking removes the entry, so a second cancel of the same id, or one that comes after the entry
  // is gone, finds nothing and succeeds without doing anything.
  std::optional<RunningQuery> entry = running.take_running_query(query_id);
  if (!entry) return {};
  (void)cancel_session_on_server(app.runtime(), registry, *entry);
  if (entry->cancel_signal) {
    // Without a backend id no server session is known that could use the grace period, so the
    // delay is 0 and the signal fires at once.
    fire_cancel_signal_later(app.runtime(), entry->backend_id ? kServerCancelGrace : std::chrono::seconds(0),
                             *entry->cancel_signal);
  }
  return {};
}

Result<void> close_tab_session(std::string id, std::string tab_id, CallingWindow window, AppHandle& app,
                               ConnectionRegistry& registry, TabSessions& sessions, RunningQueries& running) {
  const std::string key = session_key(window, id, tab_id);
  // The server cancel is not waited for: a frozen server never answers it,
  // and its statement closes the session whenever it gives it back.
  for (const RunningQuery& entry : running.take_session_queries(key)) {
    // Marked before the cancel is sent: a statement that ends right away could otherwise give its
    // session back before the mark is there, and the session would stay open for a closed tab.
    sessions.mark_session_for_close(key);
    (void)cancel_session_on_server(app.runtime(), registry, entry);
  }
  // Covers the session that sits idle in TabSessions; one in use by a statement was taken out by
  // run_query and is handled by the mark above. The closing runs detached, so the command returns
  // without waiting for it.
  spawn_detached(app.runtime(), sessions.remove_tab_session(key));
  return {};
}

// Needs just the window's live connection; the saved profile isn't read and no audit record is
// written.
Result<std::vector<ServerSession>> list_sessions(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return connection->driver->list_sessions();
}

// Accepts 1 to 12 ASCII digits: "4711" passes, while "", "-1", "12a" and a 13-digit number don't.
// No sign, space or quote can therefore get through to the driver's cancel_backend or
// terminate_backend.
bool is_session_id(std::string_view text) {
  return !text.empty() && text.size() <= kSessionIdMaxDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class KillMode { cancel, terminate };

// A missing mode means cancel. The match is exact, so "Terminate" is an unknown mode.
Result<KillMode> kill_mode_of(const std::optional<std::string>& mode) {
  if (!mode || *mode == "cancel") return KillMode::cancel;
  if (*mode == "terminate") return KillMode::terminate;
  return fail(AppError::internal("unknown kill mode " + *mode));
}

// The refusals that come before the live connection is looked at.
Result<KillMode> check_kill(const std::optional<ConnectionConfig>& saved, std::string_view session_id,
                            const std::optional<std::string>& mode, bool confirmed) {
  // The read-only refusal is told apart by its message text, so the swap depends on
  // ensure_writable using kReadOnlyRefusal word for word. Its other errors pass through unchanged.
  if (auto writable = ensure_writable(saved, std::nullopt); !writable) {
    if (writable.error().message == kReadOnlyRefusal) return fail(AppError::query(std::string(kKillReadOnly)));
    return fail(std::move(writable).error());
  }
  if (!is_session_id(session_id)) return fail(AppError::query("That isn't a session id."));
  auto profile = known_profile(saved);
  if (!profile) return fail(std::move(profile).error());
  auto confirmed_kill = require_production_confirm(**profile, confirmed, AppError::query(std::string(kKillProduction)));
  if (!confirmed_kill) return fail(std::move(confirmed_kill).error());
  // Read last, so an unconfirmed call on a production connection gets the production refusal even
  // if its mode is unknown.
  return kill_mode_of(mode);
}

Result<void> kill_server_session(std::string id, std::string session_id, std::optional<std::string> mode,
                                 std::optional<bool> confirm_production, CallingWindow window, AppHandle& app,
                                 ConnectionStore& store, ConnectionRegistry& registry) {
  // Two layers: the Result fails when the profile can't be read, and the optional inside is empty
  // when none is saved under this id, which check_kill refuses.
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  auto kill_mode = check_kill(*saved, session_id, mode, confirm_production.value_or(false));
  if (!kill_mode) return fail(std::move(kill_mode).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = connection->driver;

  const bool cancel = *kill_mode == KillMode::cancel;
  // For mode cancel and session 42 the record reads "cancel server session 42".
  std::string detail = std::string(cancel ? "cancel" : "terminate") + " server session " +
                       clip_with_more_bytes(session_id, kKillDetailIdBytes);
  const ConnectionConfig& profile = **saved;  // check_kill refused an id without one
  auto audit = audit_action(profile, app.states(), cancel ? "cancel_session" : "terminate_session", AuditClass::admin,
                            std::nullopt, std::move(detail), AuditActor::gui());
  // The kill is not sent unless its audit record could be started.
  if (!audit) return fail(std::move(audit).error());
  // Success and failure take the same way: the driver's outcome completes the record and is then
  // returned as it is.
  Result<void> outcome = cancel ? driver->cancel_backend(session_id) : driver->terminate_backend(session_id);
  finish_audit_record(std::move(*audit), outcome);
  return outcome;
}

}  // namespace

std::vector<CommandSpec> query_commands() {
  using namespace command;
  // The binders of each entry stand in the order of the function's parameters, and the quoted
  // argument names are the keys the front end sends, such as "queryId" for query_id. Changing a
  // parameter list means changing its entry too.
  return {
      task("run_query", &run_query, arg<std::string>("id"), arg<std::string>("sql"), arg<std::string>("queryId"),
           arg<std::string>("tabId"), opt<std::vector<ParamInput>>("params"), opt<std::string>("origin"), window(),
           app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"),
           state<TabSessions>("sessions"), state<RunningQueries>("running")),
      task("cancel_query", &cancel_query, arg<std::string>("queryId"), app(), state<ConnectionRegistry>("registry"),
           state<RunningQueries>("running")),
      task("close_session", &close_tab_session, arg<std::string>("id"), arg<std::string>("tabId"), window(), app(),
           state<ConnectionRegistry>("registry"), state<TabSessions>("sessions"), state<RunningQueries>("running")),
      task("list_sessions", &list_sessions, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry")),
      task("kill_server_session", &kill_server_session, arg<std::string>("id"), arg<std::string>("sessionId"),
           opt<std::string>("mode"), opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      explain_query_command(),
  };
}

}  // namespace pelmar
