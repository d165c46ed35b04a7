// run_read_only: the one way the program reads from a database when the
// read must not change anything and must not outlive a time limit. It opens
// a fresh session, begins and verifies the read-only transaction, runs the
// caller's read on it under the limit, and in every case rolls it back:
// on the detached rollback unless the caller asks for it before the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "drivers/mod/driver.hpp"
#include "gate/read_tx/read_only_tx.hpp"

namespace pelmar {

// The caller's read, type-erased: it runs on the session it is given and
// answers success or its error.
using ReadBody = std::function<Result<void>(SqlSession& session)>;

// Where a read that ended in time is rolled back: on the detached rollback,
// or on the calling thread under the same time limit, so that the session's
// connection is idle in its pool by the answer (a caller that needs another
// connection at once then finds it instead of opening one). A rollback that
// fails or runs out of time goes to the detached one as before.
enum class RollbackOn : std::uint8_t { detached, before_answer };

// run_read_only with the body's result kept by the body itself.
//
// The read runs on the calling thread, which blocks until it ends. At the
// deadline the session's running statements are cancelled through the
// engine's own cancel and every further operation of the body is refused;
// once the body has returned, the session's server process is terminated
// when it reported a backend id, and the timeout error is answered. The
// body's result is then dropped.
//
// A stop request (`stop`) ends the read at once the same way, except that
// the server process is terminated right away, not after the body has
// returned (a statement inside the transaction ignores the engine's own
// cancel), and the answer is cancelled_error().
//
// The time limit covers beginning the transaction and the body; opening the
// session and the clean-up after a timeout are outside it. The driver is
// borrowed for the call; the runtime runs the rollback and must outlive it.
//
// `asks`: asked in the round trip that begins the transaction, where the
// engine begins it at once (SqlSession::along_with_begin, planned_with_begin).
Result<void> run_read_only_with(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit time_limit,
                                const ReadBody& body, std::stop_token stop = {},
                                RollbackOn rollback = RollbackOn::detached, BeginAsks asks = {});

// Runs `body(SqlSession&) -> Result<T>` as a read-only read and answers its
// result, or the error of opening the session, of the transaction's start
// or check, or of the time limit.
// `stop` as for run_read_only_with.
template <class Body>
std::invoke_result_t<Body&, SqlSession&> run_read_only(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                       TimeLimit time_limit, std::stop_token stop, Body&& body,
                                                       RollbackOn rollback = RollbackOn::detached,
                                                       BeginAsks asks = {}) {
  using Answer = std::invoke_result_t<Body&, SqlSession&>;
  using Value = typename Answer::value_type;
  if constexpr (std::is_void_v<Value>) {
    return run_read_only_with(
        runtime, driver, engine, time_limit, [&body](SqlSession& session) { return body(session); }, std::move(stop),
        rollback, asks);
  } else {
    std::optional<Value> value;
    Result<void> outcome = run_read_only_with(
        runtime, driver, engine, time_limit,
        [&body, &value](SqlSession& session) -> Result<void> {
          Answer answer = body(session);
          if (!answer) return fail(std::move(answer).error());
          value.emplace(std::move(answer).value());
          return {};
        },
        std::move(stop), rollback, asks);
    if (!outcome) return fail(std::move(outcome).error());
    return std::move(*value);
  }
}

template <class Body>
std::invoke_result_t<Body&, SqlSession&> run_read_only(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                       TimeLimit time_limit, Body&& body) {
  return run_read_only(runtime, driver, engine, time_limit, std::stop_token(), std::forward<Body>(body));
}

}  // namespace pelmar
