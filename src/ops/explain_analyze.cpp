/*
 * Runs one read statement on the server under a time limit and returns the plan measured
 * meanwhile. A request passes the text and production checks, the transaction and read-only checks
 * and the opening of an audit record before any session is touched. What is audited and run is the
 * statement those checks return, not the text that came in. The measurement then takes the tab's
 * kept session or opens a new one, and a watchdog races it. How the run ended decides whether a
 * tab's session goes back to the tab or is thrown away.
 */
#include "ops/explain_analyze.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "commands/command_guards.hpp"
#include "commands/explain_command.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/read_tx/watchdog.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "gate/readonly/read_start.hpp"
#include "ops/measure_plan.hpp"
#include "records/server_info.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kNothingToAnalyze = "nothing to analyze";
// Begins with a space because it is appended directly to kSingleReadOnly.
constexpr std::string_view kSendOneStatement =
    " Send one statement, with no semicolon inside it (also not inside a string).";
constexpr std::string_view kProductionNotAllowed =
    "ANALYZE runs the statement, and this is a production connection whose profile doesn't allow that. Turn on "
    "“Allow EXPLAIN ANALYZE on production” in the connection's Assistant settings, or explain it without ANALYZE.";
constexpr std::string_view kProductionUnconfirmed =
    "ANALYZE runs the statement on a production connection: confirm it in the plan panel first.";

// Two layers have to agree before a statement may run, and a refusal by either one reaches the
// user as kSingleReadOnly.
Result<void> check_statement(std::string_view statement, Engine engine) {
  // A value here is the reason for a refusal; an empty result means the text passed.
  if (auto refused = check_read_start(statement, engine)) {
    // The read check's own wording is about reading, not about running; only its cause is passed on.
    if (refused->find("semicolon") != std::string::npos)
      return fail(AppError::query(std::string(kSingleReadOnly) + std::string(kSendOneStatement)));
    return fail(AppError::query(std::string(kSingleReadOnly)));
  }
  if (!is_single_read(statement, engine) || read_only_escape(statement, engine)) {
    return fail(AppError::query(std::string(kSingleReadOnly)));
  }
  return {};
}

// The profile's permission is checked before the confirmation, so confirming can't replace it:
// with allow_analyze off and confirm_production true the answer is still kProductionNotAllowed.
Result<void> check_production(const ConnectionConfig& profile, bool confirm_production) {
  if (!profile.is_production) return {};
  if (!profile.assistant.allow_analyze) return fail(AppError::query(std::string(kProductionNotAllowed)));
  if (!confirm_production) return fail(AppError::query(std::string(kProductionUnconfirmed)));
  return {};
}

// Engine::mysql stands for both servers, so only the server itself can tell them apart. When the
// version can't be read the answer is false and the server is treated as MySQL.
bool is_mariadb(SqlDriver& driver, Engine engine) {
  if (engine != Engine::mysql) return false;
  auto version = driver.server_version();
  return version && version->product == "MariaDB";
}

// The lower bound of 1 keeps a limit of a few milliseconds from being reported as 0 seconds; the
// default limit reads as 120.
AppError analyze_timeout(std::chrono::nanoseconds limit) {
  return AppError::timeout(fmt::format(
      "ANALYZE took longer than {} seconds and was stopped (the statement was cancelled and nothing it did was kept).",
      std::max<std::uint64_t>(1, whole_seconds(limit))));
}

// The flag is kept beside the outcome so that callers can decide the session's fate without
// inspecting the kind of the plan's error.
struct Measured {
  MeasureOutcome outcome;
  bool timed_out = false;
};

// measure_plan raced against the limit: at the deadline the session's run is
// cancelled and its server process ended through the driver.
Measured measure_with_limit(SqlDriver& driver, SqlSession& session, const std::optional<std::string>& backend_id,
                            const MeasureRequest& request) {
  // Runs while measure_plan is still busy on the session. The interrupt follows whether or not a
  // backend id is known, so a session without one is cancelled too. The references stay valid
  // because the watchdog is a local of this function and ends before they do.
  auto stop = [&driver, &session, &backend_id] {
    if (backend_id) (void)driver.terminate_backend(*backend_id);
    session.interrupt();
  };
  std::unique_ptr<Watchdog> watchdog;
  try {
    watchdog = std::make_unique<Watchdog>(Watchdog::deadline_after(request.limit), stop);
  } catch (const std::system_error& error) {
    // Without a running watchdog the statement isn't started at all, since nothing would enforce
    // the limit.
    return {{fail(AppError::internal(std::string("pelmar: the measurement's time limit could not be watched: ") +
                                     error.what()))}};
  }
  Measured measured{measure_plan(session, request)};
  measured.timed_out = watchdog->finish();
  // Replaces whatever measure_plan returned: even a plan that arrived just as the deadline fired
  // comes from a session that has been stopped.
  if (measured.timed_out) measured.outcome.plan = fail(analyze_timeout(request.limit));
  return measured;
}

void terminate_if_known(SqlDriver& driver, const std::optional<std::string>& backend_id) {
  if (backend_id) (void)driver.terminate_backend(*backend_id);
}

// Owns the tab's session for the length of the run and must either settle it or discard it. The
// tab id has to be set, as it is dereferenced on both ways out.
Result<MeasuredPlan> measure_on_tab(AppHandle& app, SqlDriver& driver, TabSessions& sessions,
                                    std::unique_ptr<SqlSession> session, const std::string& key,
                                    const AnalyzeRequest& request, const MeasureRequest& measure) {
  // Read before the run, because afterwards the session may be unable to answer and the id is what
  // ends its server process.
  const std::optional<std::string> backend_id = session->backend_id();
  Measured measured = measure_with_limit(driver, *session, backend_id, measure);
  Result<MeasuredPlan>& plan = measured.outcome.plan;
  // An ordinary failure keeps the session: a plan error with a clean outcome, no timeout and no
  // lost connection goes on to be settled.
  const bool discard = measured.timed_out || !measured.outcome.clean || (!plan && is_session_lost(plan.error()));
  if (discard) {
    terminate_if_known(driver, backend_id);
    session.reset();
    // The tab is told, because state that lived in its session is gone with it.
    emit_session_lost(app, request.connection_id, *request.tab_id);
  } else {
    settle_tab_session(app, sessions, std::move(session), key, request.connection_id, *request.tab_id, false);
  }
  // Says where the plan was measured, not that the session is still there: a plan with an unclean
  // outcome gets the flag as well.
  if (plan) plan->on_tab_session = true;
  // plan is a reference into a local, so without the move the result would be copied.
  return std::move(plan);
}

// The session closes with its owner when this returns, so there is nothing to settle and no tab to
// notify. The server process is ended explicitly only after a timeout or an unclean outcome.
Result<MeasuredPlan> measure_on_new_session(SqlDriver& driver, const MeasureRequest& measure) {
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  const std::optional<std::string> backend_id = session->backend_id();
  Measured measured = measure_with_limit(driver, *session, backend_id, measure);
  if (measured.timed_out || !measured.outcome.clean) terminate_if_known(driver, backend_id);
  return std::move(measured.outcome.plan);
}

Result<MeasuredPlan> measure_for(AppHandle& app, const CallingWindow& window, const ConnectionConfig& profile,
                                 const std::string& statement, const AnalyzeRequest& request) {
  StateRegistry& states = app.states();
  auto* registry = states.find<ConnectionRegistry>();
  auto* sessions = states.find<TabSessions>();
  if (registry == nullptr || sessions == nullptr) {
    return fail(AppError::internal("pelmar: the connection registry is not set up"));
  }
  auto connection = sql_connection(*registry, window, request.connection_id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver& driver = *connection->driver;

  std::unique_ptr<SqlSession> tab_session;
  std::string key;
  if (request.tab_id) {
    key = session_key(window, request.connection_id, *request.tab_id);
    // Takes the session out of the store, so it has one owner while it is measured. There is no
    // early return between here and measure_on_tab; one added here would drop the tab's session
    // without notice. A null result leads to a new session.
    tab_session = sessions->take_tab_session(key);
  }
  const MeasureRequest measure{statement, request.limit, profile.engine, is_mariadb(driver, profile.engine),
                               request.buffers};
  if (tab_session) return measure_on_tab(app, driver, *sessions, std::move(tab_session), key, request, measure);
  return measure_on_new_session(driver, measure);
}

}  // namespace

Result<std::string> check_measured_plan_request(std::string_view sql, const ConnectionConfig& profile,
                                                bool confirm_production) {
  const Engine engine = profile.engine;
  if (engine != Engine::postgres && engine != Engine::mysql && engine != Engine::mssql) {
    return fail(AppError::query(std::string(kMeasuredPlanEngines)));
  }
  // Counted on the full text, before the EXPLAIN options are split off, so a second statement is
  // refused before any of the text is taken apart.
  if (count_statements(sql, engine) != 1) return fail(AppError::query(std::string(kSingleReadOnly)));
  auto split = split_explain_options(sql, engine, true);
  if (!split) return fail(std::move(split).error());
  std::string statement = std::move(split->first);
  // Text that is blank once its options are removed gets its own message here, before the read
  // checks could answer with one about reads.
  if (trim_unicode_white_space(statement).empty()) return fail(AppError::query(std::string(kNothingToAnalyze)));
  if (auto checked = check_statement(statement, engine); !checked) return fail(std::move(checked).error());
  // Comes last, so the user is asked to confirm only a statement that the other checks accept.
  if (auto production = check_production(profile, confirm_production); !production) {
    return fail(std::move(production).error());
  }
  return statement;
}

Result<MeasuredPlan> explain_analyze_body(AppHandle& app, const CallingWindow& window, const AnalyzeRequest& given) {
  AnalyzeRequest request = given;
  // Makes an empty id equal to none once, so the later code needs only to test whether tab_id is
  // set.
  if (request.tab_id && request.tab_id->empty()) request.tab_id.reset();
  auto* store = app.states().find<ConnectionStore>();
  if (store == nullptr) return fail(AppError::internal("pelmar: the saved connections are not set up"));
  auto profile = load_connection_profile(*store, request.connection_id);
  if (!profile) return fail(std::move(profile).error());
  auto statement = check_measured_plan_request(request.sql, *profile, request.confirm_production);
  if (!statement) return fail(std::move(statement).error());
  // Relies on what the caller reports; this function doesn't ask the session itself.
  if (request.tab_in_transaction) return fail(AppError::query(std::string(kTransactionOpen)));
  if (auto writable = ensure_writable(*profile, *statement); !writable) return fail(std::move(writable).error());
  // The record is opened before the run, and if that fails the statement isn't run. Nothing may
  // return between here and finish_audit_record, which takes failed plans as well as good ones.
  auto audit = audit_action(*profile, app.states(), "explain_analyze", AuditClass::read, *statement, std::nullopt,
                            AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());
  Result<MeasuredPlan> plan = measure_for(app, window, *profile, *statement, request);
  finish_audit_record(std::move(*audit), plan);
  return plan;
}

std::shared_ptr<MeasuredExplain> measured_explain_state(AppHandle& app) {
  auto state = std::make_shared<MeasuredExplain>();
  state->explain_analyze_body = [&app](const CallingWindow& window, std::string_view id, std::string_view sql,
                                       const std::optional<std::string>& tab_id, bool buffers, bool tab_in_transaction,
                                       bool confirm_production) {
    // The fields are filled by position and the last three are all bools, so a swapped pair would
    // still compile. limit is left out and keeps its default.
    return explain_analyze_body(app, window, {id, sql, tab_id, buffers, tab_in_transaction, confirm_production});
  };
  return state;
}

namespace {

Result<MeasuredPlan> explain_analyze(std::string id, std::string sql, std::optional<std::string> tab_id, bool buffers,
                                     bool confirm_production, bool tab_in_transaction, CallingWindow window,
                                     AppHandle& app) {
  // The request only views id and sql; both are parameters held by value here, and the body blocks
  // until it is done. Note that the two last flags stand in the opposite order in this function's
  // own parameters.
  return explain_analyze_body(app, window, {id, sql, tab_id, buffers, tab_in_transaction, confirm_production});
}

}  // namespace

CommandSpec explain_analyze_command() {
  using namespace command;
  // The arguments must follow the parameter order of explain_analyze; confirmProduction and
  // tabInTransaction are both bools, so the compiler wouldn't notice an exchange.
  return task("explain_analyze", &explain_analyze, arg<std::string>("id"), arg<std::string>("sql"),
              opt<std::string>("tabId"), arg<bool>("buffers"), arg<bool>("confirmProduction"),
              arg<bool>("tabInTransaction"), window(), app());
}

}  // namespace pelmar
