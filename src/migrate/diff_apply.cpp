/*
 * Runs the statements kept behind an apply token on the token's target connection and replies with
 * their count, whether they shared one transaction, and the elapsed milliseconds. The command
 * handler takes the token, checks the statements again, passes the write guards and starts the
 * audit record before it calls run_migration. That opens a session of its own, frames the
 * statements as run_plan says for the engine, and stops at the first failure. The handler's
 * refusals all come before the first statement is sent. Once a run was tried, the audit record is
 * finished and the target's cached maps are dropped, whether it worked or not.
 */
#include "migrate/diff_apply.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "commands/command_guards.hpp"
#include "commands/production_confirm.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/map_cache.hpp"
#include "diff/plan.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "migrate/diff_store.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Holds views, so the texts must outlive the plan: run_plan fills it from literals, constants and
// function-local statics. An empty closing, rollback or at_end means there is nothing to send.
struct RunPlan {
  std::vector<std::string_view> opening;
  std::string_view closing;
  std::string_view rollback;
  // Sent after success and after failure alike, because it undoes session settings that a rollback
  // would leave in place.
  std::string_view at_end;
};

// A MySQL migration runs under the sql_mode its script states: the texts
// it sends (defaults, views, CHECKs as the server printed them) escape with
// backslashes, which NO_BACKSLASH_ESCAPES would keep as they are. The
// session's own mode is put back at the end.
const std::string& mysql_apply_mode() {
  // One SET both saves the old mode and replaces it. The saved value is a user variable of the
  // session, so the restore has to run on that same session.
  static const std::string statement =
      "SET @pelmar_apply_mode = @@SESSION.sql_mode, SESSION sql_mode = '" + std::string(kMysqlScriptSqlMode) + "'";
  return statement;
}
constexpr std::string_view kRestoreApplyMode = "SET SESSION sql_mode = @pelmar_apply_mode";

// A PostgreSQL migration runs under the zone and search_path its script
// states: its texts were read with instants in UTC and names qualified but
// for that path's, which the session's own path could resolve elsewhere.
constexpr std::string_view kPgApplyZone = "SET LOCAL TimeZone = 'UTC'";
// SET LOCAL lasts until the transaction ends, so it has to follow BEGIN and needs no statement to
// undo it.
const std::string& pg_apply_path() {
  static const std::string statement =
      "SET LOCAL search_path = " + quote_ident_double(std::string(kPgSnapshotSearchPath));
  return statement;
}

RunPlan run_plan(SqlEngine engine) {
  switch (engine) {
    // MySQL commits DDL implicitly, so there is no transaction to close or roll back.
    case SqlEngine::mysql: return {{mysql_apply_mode()}, {}, {}, kRestoreApplyMode};
    case SqlEngine::mssql:
      // With XACT_ABORT on, a run-time error dooms the whole transaction instead of just its
      // statement. The setting belongs to the session, hence the OFF at the end.
      return {{"SET XACT_ABORT ON", "BEGIN TRANSACTION"}, "COMMIT TRANSACTION", "ROLLBACK", "SET XACT_ABORT OFF"};
    case SqlEngine::postgres: return {{"BEGIN", kPgApplyZone, pg_apply_path()}, "COMMIT", "ROLLBACK", {}};
    default: return {{"BEGIN"}, "COMMIT", "ROLLBACK", {}};
  }
}

// Steps count from 1, so step - 1 were committed before the failure: step 3 of 3 on MySQL names 2.
AppError step_failed(AppError error, std::size_t step, std::size_t count, SqlEngine engine) {
  const std::string prefix = "Step " + std::to_string(step) + " of " + std::to_string(count);
  error.message = engine == SqlEngine::mysql
                      ? prefix + " failed; MySQL had already committed the " + std::to_string(step - 1) +
                            " step(s) before it: " + error.message
                      : prefix + " failed — everything was rolled back, nothing changed: " + error.message;
  return error;
}

// Returns at the first failure without undoing anything; run_migration sends the rollback. A
// failing opening or closing statement is returned as it is, with no step number.
Result<void> run_steps(SqlSession& session, const RunPlan& plan, SqlEngine engine,
                       const std::vector<std::string>& statements, const MigrationStepDone& step_done) {
  for (std::string_view opening : plan.opening) {
    if (auto opened = run_for_effect(session, opening); !opened) return opened;
  }
  for (std::size_t index = 0; index < statements.size(); ++index) {
    auto ran = run_for_effect(session, statements[index]);
    if (!ran) return fail(step_failed(std::move(ran).error(), index + 1, statements.size(), engine));
    if (step_done) step_done(index + 1, statements.size(), statements[index]);
  }
  if (plan.closing.empty()) return {};
  return run_for_effect(session, plan.closing);
}

std::string audit_detail(const ApplyToken& entry) {
  return std::string("schema diff ") + (entry.direction == ApplyDirection::down ? "down script" : "migration") + ": " +
         std::to_string(entry.statements.size()) + " statement(s)" +
         (entry.engine == SqlEngine::mysql ? ", not transactional" : ", one transaction");
}

Result<DiffApplyReply> diff_apply(std::string token, std::optional<bool> confirm_production, CallingWindow window,
                                  AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry,
                                  DiffResults& results) {
  auto taken = take_apply_token(results, owner_label(window.label), token);
  if (!taken) return fail(std::move(taken).error());
  const ApplyToken& entry = *taken;
  std::vector<std::string> statements;
  // All statements are checked before one runs, so a single refusal stops the whole batch.
  for (const CheckedStatement& statement : entry.statements) {
    if (auto reason = recheck_plan_statement(statement.text, statement.code, entry.engine)) {
      return fail(AppError::query("A stored statement failed the check again (" + *reason + "), so nothing was run."));
    }
    statements.push_back(statement.text);
  }
  if (statements.empty()) {
    return fail(AppError::query("Nothing to run: the selection has no statements (manual notes are never run)."));
  }
  // The profile is read now, so the guard judges the target as it is saved at apply time. A
  // confirmation left out counts as not given.
  auto saved = read_saved_profile(store, entry.target);
  if (!saved) return fail(std::move(saved).error());
  if (auto writable = guard_schema_write(*saved, "migration", confirm_production.value_or(false)); !writable) {
    return fail(std::move(writable).error());
  }
  auto connection = get_connection_for_write(registry, scoped_key(window, entry.target));
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = (*connection)->sql();
  if (driver == nullptr) return fail(AppError::query("schema diff needs SQL connections"));
  if (driver->engine() != entry.engine) {
    return fail(AppError::query("The target connection changed engine since the diff: compare again."));
  }
  if (auto read_only = driver->read_only_error()) return fail(std::move(*read_only));

  auto pending = audit_action(**saved, app.states(), "diff_apply", AuditClass::ddl, join_texts(statements, ";\n"),
                              audit_detail(entry), AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  // On the log before any statement, so a killed run still shows; on MySQL
  // each statement commits by itself, so each one that ran is recorded too.
  MigrationStepDone step_done;
  // Without a pending record step_done stays empty, which run_steps tests for.
  if (*pending) {
    if (auto started = (*pending)->record_start(); !started) return fail(std::move(started).error());
    if (entry.engine == SqlEngine::mysql) {
      // The raw pointer stays valid during the run, as pending is moved away only after
      // run_migration has returned.
      step_done = [audit = pending->get()](std::size_t step, std::size_t count, const std::string& statement) {
        audit->record_step(statement, "step " + std::to_string(step) + " of " + std::to_string(count) + " ran");
      };
    }
  }
  const auto start = std::chrono::steady_clock::now();
  Result<void> outcome = run_migration(app.runtime(), *driver, entry.engine, statements, step_done);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  finish_audit_record(std::move(*pending), outcome);
  // Done after a failure too, since on MySQL the earlier steps have already changed the target.
  if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, entry.target);
  if (!outcome) return fail(std::move(outcome).error());
  return DiffApplyReply{statements.size(), entry.engine != SqlEngine::mysql,
                        static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace

Result<void> run_migration(TaskRuntime& runtime, SqlDriver& driver, SqlEngine engine,
                           const std::vector<std::string>& statements, const MigrationStepDone& step_done) {
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  const RunPlan plan = run_plan(engine);
  Result<void> outcome = run_steps(*session, plan, engine, statements, step_done);
  // The result is dropped so that the caller sees the step's error, not one from the rollback.
  if (!outcome && !plan.rollback.empty()) (void)run_for_effect(*session, plan.rollback);
  if (!plan.at_end.empty()) (void)run_for_effect(*session, plan.at_end);
  spawn_detached(runtime, std::move(session));
  return outcome;
}

CommandSpec diff_apply_command() {
  using namespace command;
  // The arguments are listed in the order of diff_apply's parameters; keep the two in step.
  return task("diff_apply", &diff_apply, arg<std::string>("token"), opt<bool>("confirmProduction"), window(), app(),
              state<ConnectionStore>("store"), state<ConnectionRegistry>("registry"), state<DiffResults>("results"));
}

}  // namespace pelmar
