/*
 * Each command here stops at the first step that fails and hands that error back, so the order of
 * the steps decides what a refused call leaves behind. The longest path is execute_routine: it
 * checks the profile, prepares the statements, starts the audit record and only then opens a
 * session. The statements share that session, and a fresh collector per statement feeds one
 * RoutineRun. The two listing commands go from the window's connection to its driver and give an
 * empty answer when it has no SQL driver.
 */
#include "code_objects/routine_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "code_objects/code_object_reads.hpp"
#include "code_objects/routine_run.hpp"
#include "commands/command_guards.hpp"
#include "commands/production_confirm.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/catalog/code/routine_signature.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/mod/result_stream.hpp"
#include "records/query_records.hpp"
#include "records/routine_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

namespace {

// The refusal text in execute_routine spells this number out, so the two have to change together.
constexpr std::size_t kMaxRoutineStatements = 4;

using SignatureRead = Result<RoutineSignature> (*)(SqlSession&, const DbObject&);

// Picks the catalog reader by engine; an engine outside these three gets nullopt, which
// routine_signature turns into an error.
std::optional<SignatureRead> signature_read_of(Engine engine) {
  switch (engine) {
    case Engine::postgres: return &read_pg_routine_signature;
    case Engine::mssql: return &read_mssql_routine_signature;
    case Engine::mysql: return &read_mysql_routine_signature;
    default: return std::nullopt;
  }
}

// Profile and connection are looked up before the kind is checked, so a table on a missing
// connection is answered with the connection's error.
Result<RoutineSignature> routine_signature(std::string id, DbObject object, CallingWindow window, AppHandle& app,
                                           ConnectionStore& store, ConnectionRegistry& registry) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  if (object.kind != ObjectKind::function && object.kind != ObjectKind::procedure) {
    return fail(AppError::query(
        fmt::format("only functions and procedures can be executed (this is a {})", object_kind_word(object.kind))));
  }
  const std::optional<SignatureRead> read = signature_read_of(profile->engine);
  if (!read) return fail(AppError::query("this engine has no stored routines"));
  // The lambda holds `object` by reference, so it must not be kept beyond this call.
  return run_object_read(app.runtime(), *connection->driver, profile->engine,
                         [&object, read = *read](SqlSession& session) { return read(session, object); });
}

// Each statement gets the whole parameter list and binds its own placeholders.
Result<std::vector<PreparedStatement>> prepare_routine_statements(
    const ConnectionConfig& profile, const std::vector<std::string>& statements,
    const std::optional<std::vector<ParamInput>>& params) {
  std::vector<PreparedStatement> prepared;
  for (const std::string& statement : statements) {
    // One statement that cannot be prepared discards those already prepared, so a run never starts
    // with part of its list.
    auto one = prepare_statements(profile, statement, params);
    if (!one) return fail(std::move(one).error());
    prepared.push_back(std::move(*one));
  }
  return prepared;
}

// Drops the fraction: 1.9 ms counts as 1. The steady clock keeps a change of the system time from
// making the difference negative.
std::uint64_t whole_millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Runs the statements in order; the first failure ends the run with its
// error, and what the statements before it gave stays in `run` (the audit
// record counts their rows).
Result<void> run_routine_statements(SqlSession& session, const std::vector<PreparedStatement>& statements,
                                    RoutineRun& run) {
  for (const PreparedStatement& statement : statements) {
    const auto start = std::chrono::steady_clock::now();
    // Shared between this loop and the sink, so it stays alive while either still holds it. A new
    // one per statement starts the set and row limits afresh.
    auto collector = std::make_shared<RoutineResultCollector>();
    // The collector runs on the sending thread and drops what it does not
    // keep, so a fast producer never piles up rows.
    ResultSender sink = make_result_sink([collector](ResultEvent&& event) {
      collector->add(std::move(event));
      return true;
    });
    Result<void> ran = session.run_analysed(statement.sql, statement.analysis, statement.values, std::move(sink));
    // Leaves before take(), so rows, messages and time of the failing statement do not reach
    // `run`.
    if (!ran) return ran;
    StatementResults results = collector->take();
    for (RoutineResultSet& set : results.results) run.results.push_back(std::move(set));
    for (std::string& message : results.messages) run.messages.push_back(std::move(message));
    run.affected_rows += results.affected_rows;
    run.elapsed_ms += whole_millis_since(start);
  }
  return {};
}

// Runs the statements without a surrounding transaction of its own; a routine that fails late
// leaves the decision about earlier work to the session and server.
Result<RoutineRun> execute_routine(std::string id, std::vector<std::string> statements,
                                   std::optional<std::vector<ParamInput>> params, std::string query_id,
                                   std::optional<bool> confirm_production, CallingWindow window, AppHandle& app,
                                   ConnectionStore& store, ConnectionRegistry& registry, RunningQueries& running) {
  auto guarded = confirmed_writable_profile(store, id, confirm_production.value_or(false));
  if (!guarded) return fail(std::move(guarded).error());
  // Refers into `guarded`, which therefore must not be moved from while `profile` is in use.
  const ConnectionConfig& profile = *guarded;
  if (statements.empty() || statements.size() > kMaxRoutineStatements) {
    return fail(AppError::query("Execute runs 1 to 4 statements."));
  }
  AuditEvent event = new_audit_event(AuditActor::gui(), profile, "execute_routine", AuditClass::ddl);
  // The record holds the statements with their placeholders, two of them as "A;\nB"; the values go
  // in separately on the next line.
  event.sql = fmt::format("{}", fmt::join(statements, ";\n"));
  set_audit_params(event, audit_params_of(params));
  // Comes before the audit step, so parameters that cannot be bound end the call before a record
  // is started.
  auto prepared = prepare_routine_statements(profile, statements, params);
  if (!prepared) return fail(std::move(prepared).error());
  // Without an audit record nothing runs: a failure here returns before a session is opened.
  auto pending = audit_before_run(app.states(), std::move(event));
  if (!pending) return fail(std::move(pending).error());

  auto connection = sql_connection(registry, window, id, /*for_write=*/true);
  if (!connection) return fail(std::move(connection).error());
  auto opened = connection->driver->open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);

  const std::string key = scoped_key(window, id);
  // Filed before the first statement starts, because a cancel request finds the run by its query
  // id and needs the backend id of this session. The entry is taken out again on success and on
  // failure alike.
  running.file_running_query(query_id, RunningQuery{key, key + ":execute:" + query_id, session->backend_id(), {}});
  RoutineRun run;
  Result<void> outcome = run_routine_statements(*session, *prepared, run);
  // The collector limits each statement, not the whole run: 4 statements with 20 sets each give
  // 80, cut here to the first 20. Messages and affected rows are not cut.
  if (run.results.size() > kRoutineResultSets) run.results.resize(kRoutineResultSets);
  (void)running.take_running_query(query_id);
  // Ends whatever transaction the routine left open.
  spawn_detached(app.runtime(), std::move(session));
  // Must precede the return below, which moves the error out of `outcome`. After a failure the
  // count still covers the statements that succeeded.
  finish_audit_record(std::move(*pending), outcome, run.affected_rows);
  if (!outcome) return fail(std::move(outcome).error());
  return run;
}

// A connection without an SQL driver gives an empty list, while a missing connection is an error.
Result<std::vector<std::string>> list_functions(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  if (driver == nullptr) return std::vector<std::string>();
  return driver->list_functions();
}

// Passes the name on unchanged, in the form list_functions gives it, which may include argument
// types.
Result<std::string> function_definition(std::string id, std::string name, CallingWindow window,
                                        ConnectionRegistry& registry) {
  auto connection = get_connection(registry, scoped_key(window, id));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  if (driver == nullptr) return std::string();
  return driver->function_definition(name);
}

}  // namespace

// The bindings after each function pointer follow the order of that function's parameters, so a
// parameter added or moved there must be added or moved here. The quoted names are the keys
// callers send, such as queryId for query_id.
std::vector<CommandSpec> routine_commands() {
  using namespace command;
  return {
      task("routine_signature", &routine_signature, arg<std::string>("id"), arg<DbObject>("object"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("execute_routine", &execute_routine, arg<std::string>("id"), arg<std::vector<std::string>>("statements"),
           opt<std::vector<ParamInput>>("params"), arg<std::string>("queryId"), opt<bool>("confirmProduction"),
           window(), app(), state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"),
           state<RunningQueries>("running")),
      task("list_functions", &list_functions, arg<std::string>("id"), window(), state<ConnectionRegistry>("registry")),
      task("function_definition", &function_definition, arg<std::string>("id"), arg<std::string>("name"), window(),
           state<ConnectionRegistry>("registry")),
  };
}

}  // namespace pelmar
