#include "gate/read_tx/read_only_tx.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/result_stream.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"

namespace pelmar {

namespace {

AppError unverified_error() { return AppError::query(std::string(kReadOnlyUnverified)); }

// "on" or "1": the exact answers that mean read-only.
Result<bool> value_is(SqlSession& session, std::string_view sql, std::string_view expected) {
  Result<std::optional<std::string>> value = read_one_value(session, sql);
  if (!value) return fail(std::move(value).error());
  return *value == expected;
}

Result<void> begin_postgres(SqlSession& session, TimeLimit time_limit, std::string_view also, PlanAlong plan) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
  if (std::optional<Result<bool>> at_once = session.begin_read_only_at_once(millis, also, plan)) {
    if (!*at_once) return fail(std::move(*at_once).error());
    if (!**at_once) return fail(unverified_error());
    return {};
  }
  if (auto begun = run_for_effect(session, kPgReadOnlyBegin); !begun) return begun;
  const std::string timeout = "SET LOCAL statement_timeout = " + statement_timeout_millis(time_limit);
  if (auto limited = run_for_effect(session, timeout); !limited) return limited;
  Result<bool> read_only = value_is(session, "SHOW transaction_read_only", "on");
  if (!read_only) return fail(std::move(read_only).error());
  if (!*read_only) return fail(unverified_error());
  return {};
}

Result<void> begin_sqlite(SqlSession& session, ResetStatement& reset) {
  Result<bool> was_on = value_is(session, "PRAGMA query_only", "1");
  if (!was_on) return fail(std::move(was_on).error());
  if (auto switched = run_for_effect(session, "PRAGMA query_only = ON"); !switched) return switched;
  // Filled before the check, so that a session whose check fails is
  // switched back all the same.
  if (!*was_on) reset = "PRAGMA query_only = OFF";
  Result<bool> is_on = value_is(session, "PRAGMA query_only", "1");
  if (!is_on) return fail(std::move(is_on).error());
  if (!*is_on) return fail(unverified_error());
  return run_for_effect(session, "BEGIN");
}

// MariaDB ends a statement of its own at the limit, as PostgreSQL does,
// so a read stalled on a lock is not left running once the client gave up;
// a smaller limit of the session stays, and the session's own is put back
// after the rollback. MySQL has no such setting for every statement.
Result<void> begin_mysql(SqlSession& session, TimeLimit time_limit, ResetStatement& reset) {
  Result<bool> maria_db = value_is(session, "SELECT VERSION() LIKE '%MariaDB%'", "1");
  if (!maria_db) return fail(std::move(maria_db).error());
  if (*maria_db) {
    const std::int64_t millis =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count(), 1);
    const std::string thousandths = std::to_string(1000 + millis % 1000).substr(1);
    const std::string seconds = std::to_string(millis / 1000) + "." + thousandths;
    const std::string limit =
        "SET @pelmar_statement_time = @@SESSION.max_statement_time, SESSION max_statement_time = "
        "IF(@@SESSION.max_statement_time > 0, LEAST(@@SESSION.max_statement_time, " +
        seconds + "), " + seconds + ")";
    if (auto limited = run_for_effect(session, limit); !limited) return limited;
    reset = "SET SESSION max_statement_time = @pelmar_statement_time";
  }
  return run_for_effect(session, "START TRANSACTION READ ONLY");
}

}  // namespace

Result<void> begin_read_only(SqlSession& session, Engine engine, TimeLimit time_limit, ResetStatement& reset,
                             std::string_view also, PlanAlong plan, bool server_limit) {
  switch (engine) {
    case Engine::mysql:
      return server_limit ? begin_mysql(session, time_limit, reset)
                          : run_for_effect(session, "START TRANSACTION READ ONLY");
    case Engine::postgres: return begin_postgres(session, time_limit, also, plan);
    case Engine::sqlite: return begin_sqlite(session, reset);
    case Engine::redis: return {};
    case Engine::mssql: return run_for_effect(session, "BEGIN TRANSACTION");
  }
  return {};
}

Result<void> run_for_effect(SqlSession& session, std::string_view sql) {
  return session.run(sql, make_result_sink([](ResultEvent&&) { return true; }));
}

Result<std::optional<std::string>> read_one_value(SqlSession& session, std::string_view sql) {
  auto page = collect_results(session, sql);
  if (!page) return fail(std::move(page).error());
  if (page->rows.empty() || page->rows.front().empty()) return std::optional<std::string>();
  const nlohmann::json& cell = page->rows.front().front();
  if (cell.is_null()) return std::optional<std::string>();
  if (cell.is_string()) return std::optional<std::string>(cell.get<std::string>());
  return std::optional<std::string>(cell.dump());
}

void spawn_rollback(TaskRuntime& runtime, std::unique_ptr<SqlSession> session, ResetStatement reset) {
  // Where the engine sends it without waiting, no thread needs waking: the
  // link reads the answer at its next use.
  if (!reset && session->roll_back_unanswered()) return;
  // The runtime takes copyable work; the box is its only holder.
  auto box = std::make_shared<std::unique_ptr<SqlSession>>(std::move(session));
  runtime.post([box, reset] {
    std::unique_ptr<SqlSession> owned = std::move(*box);
    // Failures stay silent: a transaction that never began (a failed check,
    // Redis) makes the ROLLBACK fail harmlessly.
    (void)owned->roll_back();
    if (reset) (void)run_for_effect(*owned, *reset);
  });
}

AppError read_timeout_error(std::uint64_t seconds) {
  return AppError::timeout("the query took longer than " + std::to_string(seconds == 0 ? 1 : seconds) +
                           " seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)");
}

std::uint64_t whole_seconds(TimeLimit time_limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string statement_timeout_millis(TimeLimit time_limit) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count();
  return std::to_string(millis < 1 ? 1 : millis);
}

}  // namespace pelmar
