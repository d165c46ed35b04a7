// Read-only transactions: how a read that must not change data starts its
// transaction on a dedicated session (begin_read_only), verifies it where
// the engine can report it, and always ends it in a detached rollback
// (spawn_rollback). run_read_only (read_only_runner.hpp) ties these to a
// time limit and the caller's read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;  // records/connection_config.hpp
class TaskRuntime;

// The time limit of a read: the PostgreSQL statement timeout of its
// transaction and the seconds of its timeout message.
using TimeLimit = std::chrono::nanoseconds;

// A statement that puts a session's own state back after the rollback
// (SQLite: query-only off again). Always a string literal, never built at
// run time; none when nothing needs putting back.
using ResetStatement = std::optional<std::string_view>;

inline constexpr std::string_view kReadOnlyUnverified =
    "The read-only transaction this read needs could not be verified (the server reports the session is writable), "
    "so nothing was run.";

// Starts the engine's read-only transaction on the session and verifies it
// where the engine reports it (PostgreSQL, SQLite). Answers the first
// statement's error unchanged, or the verification refusal. Statements that
// ran stay in effect until the rollback; `reset` is filled when the
// session's own state was changed and must be put back after it.
// `also` and `plan`: as for SqlSession::begin_read_only_at_once.
// `server_limit`: MariaDB also ends each statement at the limit itself.
Result<void> begin_read_only(SqlSession& session, Engine engine, TimeLimit time_limit, ResetStatement& reset,
                             std::string_view also = {}, PlanAlong plan = {}, bool server_limit = false);

// What a read asks in the round trip that begins its transaction, and
// whether MariaDB ends its statements at the read's limit itself (asked
// with one more round trip before the transaction begins).
struct BeginAsks {
  std::string_view also;
  PlanAlong plan;
  bool server_limit = false;
};

// Runs a statement for its effect: everything it streams is dropped as it
// arrives. Answers the run's outcome.
Result<void> run_for_effect(SqlSession& session, std::string_view sql);

// The first cell of the first row of the statement's first result set, as
// text: a string as it is, another non-null value as its JSON text. None for
// a null cell or no row.
Result<std::optional<std::string>> read_one_value(SqlSession& session, std::string_view sql);

// Ends the session's transaction and drops the session, ignoring the
// outcome: without a reset statement, where the engine sends its rollback
// unanswered (SqlSession::roll_back_unanswered), on the caller's thread;
// otherwise in a detached task of the runtime, which ends the transaction
// (SqlSession::roll_back), then runs the reset statement when there is one.
// Returns at once; nobody waits for an answer.
void spawn_rollback(TaskRuntime& runtime, std::unique_ptr<SqlSession> session, ResetStatement reset);

// The timeout error of a read, kind timeout; `seconds` is the whole seconds
// of the time limit, and 0 is reported as 1.
AppError read_timeout_error(std::uint64_t seconds);
// The whole seconds of a time limit, as the timeout error reports them.
std::uint64_t whole_seconds(TimeLimit time_limit);
// The PostgreSQL statement timeout of a time limit: whole milliseconds, at
// least 1.
std::string statement_timeout_millis(TimeLimit time_limit);

}  // namespace pelmar
