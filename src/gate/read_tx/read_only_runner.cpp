#include "gate/read_tx/read_only_runner.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/watchdog.hpp"
#include "params/param_values.hpp"
#include "records/definition_match.hpp"
#include "records/query_records.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

namespace {

// What the body sees: the read's session until the deadline. From then on
// its running statements are cancelled and every new operation is refused
// with the timeout error, so that the body unwinds at once.
class TimedSession final : public SqlSession {
 public:
  TimedSession(SqlSession& inner, TimeLimit time_limit) : inner_(inner), seconds_(whole_seconds(time_limit)) {}

  // Called once, from the watchdog's thread.
  void expire() {
    expired_.store(true);
    interrupt();         // the runs the body started through this session
    inner_.interrupt();  // the runs an engine operation started on its own
  }

 private:
  template <class Operation>
  auto unless_expired(Operation&& operation) -> decltype(operation()) {
    if (expired_.load()) return fail(read_timeout_error(seconds_));
    return operation();
  }

  std::optional<std::string> do_backend_id() const override { return inner_.backend_id(); }
  void do_set_flag() override { inner_.set_flag(); }
  Result<void> do_ping() override {
    return unless_expired([&] { return inner_.ping(); });
  }
  Result<void> do_run(std::string_view sql, ResultSender& sender) override {
    return unless_expired([&] { return inner_.run(sql, sender); });
  }
  Result<void> do_run_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                  ResultSender& sender) override {
    return unless_expired([&] { return inner_.run_with_params(sql, params, sender); });
  }
  // Forwarded as the program's own, so the inner session keeps it by a name
  // instead of parsing and planning it anew each call.
  Result<void> do_run_own_with_params(std::string_view sql, const std::vector<ParamValue>& params,
                                      ResultSender& sender) override {
    return unless_expired([&] { return inner_.run_own_with_params(sql, params, sender); });
  }
  Result<void> do_run_analysed(std::string_view sql, const StatementAnalysis& analysis,
                               const std::vector<ParamValue>& params, ResultSender& sender) override {
    return unless_expired([&] { return inner_.run_analysed(sql, analysis, params, sender); });
  }
  Result<void> do_roll_back(ResultSender& /*sender*/) override {
    return unless_expired([&] { return inner_.roll_back(); });
  }
  std::optional<Result<bool>> do_begin_read_only_at_once(std::chrono::milliseconds statement_timeout,
                                                         std::string_view also, PlanAlong plan) override {
    if (expired_.load()) return Result<bool>(fail(read_timeout_error(seconds_)));
    return inner_.begin_read_only_at_once(statement_timeout, also, plan);
  }
  void do_roll_back_with_next_run() override { inner_.roll_back_with_next_run(); }
  std::optional<BeginAlong> do_along_with_begin() const override { return inner_.along_with_begin(); }
  std::optional<BeginAlong> do_guard_with_begin() const override { return inner_.guard_with_begin(); }
  std::optional<Result<VerbosePlan>> do_planned_with_begin() const override { return inner_.planned_with_begin(); }
  Result<RowsPage> do_explain(std::string_view sql) override {
    return unless_expired([&] { return inner_.explain(sql); });
  }
  Result<ServerInfo> do_server_info() override {
    return unless_expired([&] { return inner_.server_info(); });
  }
  Result<std::vector<SessionActivity>> do_server_sessions() override {
    return unless_expired([&] { return inner_.server_sessions(); });
  }
  Result<TopQueryReport> do_statement_statistics(std::uint64_t limit, StatementScope scope) override {
    return unless_expired([&] { return inner_.statement_statistics(limit, scope); });
  }
  Result<std::vector<TableStats>> do_table_stats(const std::optional<std::string>& table) override {
    return unless_expired([&] { return inner_.table_stats(table); });
  }
  Result<ReplicationStatus> do_replication_status() override {
    return unless_expired([&] { return inner_.replication_status(); });
  }
  Result<std::vector<DbObject>> do_list_objects() override {
    return unless_expired([&] { return inner_.list_objects(); });
  }
  Result<std::vector<TableInfo>> do_list_tables() override {
    return unless_expired([&] { return inner_.list_tables(); });
  }
  Result<std::vector<TableSnap>> do_table_snapshots(std::vector<TableInfo> tables) override {
    return unless_expired([&] { return inner_.table_snapshots(std::move(tables)); });
  }
  Result<std::optional<std::string>> do_object_definition(const DbObject& object) override {
    return unless_expired([&] { return inner_.object_definition(object); });
  }
  Result<std::vector<std::optional<std::string>>> do_object_definitions(const std::vector<DbObject>& objects) override {
    return unless_expired([&] { return inner_.object_definitions(objects); });
  }
  Result<ObjectDependencies> do_object_dependencies(const DbObject& object) override {
    return unless_expired([&] { return inner_.object_dependencies(object); });
  }
  Result<std::vector<DefinitionMatch>> do_search_definitions(std::string_view text, std::uint64_t limit) override {
    return unless_expired([&] { return inner_.search_definitions(text, limit); });
  }
  Result<WriteConnection> do_prepare_write() override {
    return unless_expired([&] { return inner_.prepare_write(); });
  }

  SqlSession& inner_;
  const std::uint64_t seconds_;
  std::atomic<bool> expired_{false};
};

// Whether the session's transaction ended and its state was put back.
bool rolled_back(SqlSession& session, const ResetStatement& reset) {
  return session.roll_back() && (!reset || run_for_effect(session, *reset));
}

// What one try on a session came to: its answer, or none when the
// transaction's first statement found the link dead and nothing ran.
using Try = std::optional<Result<void>>;

Try run_on(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit time_limit, const ReadBody& body,
           const std::stop_token& stop, RollbackOn rollback, BeginAsks asks, std::unique_ptr<SqlSession> session,
           bool may_start_over) {
  const std::optional<std::string> backend_id = session->backend_id();
  ResetStatement reset;
  Result<void> outcome;
  bool begun = false;
  bool timed_out = false;
  bool stopped = false;
  bool ended = false;
  {
    TimedSession timed(*session, time_limit);
    std::unique_ptr<Watchdog> watchdog;
    const auto on_expiry = [&timed, &driver, &backend_id, stop] {
      timed.expire();
      // The body is most likely waiting on the server: end its process now.
      if (stop.stop_requested() && backend_id) (void)driver.terminate_backend(*backend_id);
    };
    try {
      watchdog = std::make_unique<Watchdog>(runtime.deadlines(), Watchdog::deadline_after(time_limit), on_expiry, stop);
    } catch (const std::system_error& error) {
      spawn_rollback(runtime, std::move(session), reset);
      return Result<void>(
          fail(AppError::internal(std::string("pelmar: the read's time limit could not be watched: ") + error.what())));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto begin_and_read = [&] {
      outcome = begin_read_only(timed, engine, time_limit, reset, asks.also, asks.plan, asks.server_limit);
      begun = outcome.has_value();
      if (begun) outcome = body(timed);
    };
    begin_and_read();
    // A name the server dropped (a pooler's or a user's DEALLOCATE ALL)
    // fails the first statement kept by it, before anything of the read
    // ran: once rolled back, the same read begins again, parsed anew.
    if (!outcome && begun && session->lost_kept_name() && rolled_back(timed, reset)) begin_and_read();
    ended = rollback == RollbackOn::before_answer && rolled_back(timed, reset);
    timed_out = watchdog->finish();
    stopped = timed_out && watchdog->stopped();
    // The server's own statement timeout can beat a watchdog thread that a
    // loaded machine woke late: a failure past the limit is the time limit too.
    if (!timed_out && !outcome && std::chrono::steady_clock::now() - started >= time_limit) timed_out = true;
  }
  if (may_start_over && !begun && !timed_out && session->link_lost()) return std::nullopt;
  if (!timed_out) {
    if (!ended) spawn_rollback(runtime, std::move(session), reset);
    return outcome;
  }
  if (stopped) {
    spawn_rollback(runtime, std::move(session), reset);
    return Result<void>(fail(cancelled_error()));
  }
  // The server may still be working for the session; its failure to stop
  // is not the caller's concern.
  if (backend_id) (void)driver.terminate_backend(*backend_id);
  spawn_rollback(runtime, std::move(session), reset);
  return Result<void>(fail(read_timeout_error(whole_seconds(time_limit))));
}

}  // namespace

Result<void> run_read_only_with(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit time_limit,
                                const ReadBody& body, std::stop_token stop, RollbackOn rollback, BeginAsks asks) {
  // A link that may have gone unchecked, then once a checked one.
  for (const bool checked : {false, true}) {
    if (stop.stop_requested()) return fail(cancelled_error());
    Result<std::unique_ptr<SqlSession>> opened = checked ? driver.open_session() : driver.open_read_session();
    if (!opened) return fail(std::move(opened).error());
    if (Try answer =
            run_on(runtime, driver, engine, time_limit, body, stop, rollback, asks, std::move(*opened), !checked)) {
      return std::move(*answer);
    }
  }
  return fail(AppError::internal("pelmar: the read found no live link"));
}

}  // namespace pelmar
