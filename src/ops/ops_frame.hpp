// The frame every read of the server views runs in: the saved profile and
// the calling window's live SQL connection, then a dedicated session with a
// verified read-only transaction, a 30-second limit and a rollback that
// always follows (read_tx/read_only_runner.hpp).
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "commands/command_guards.hpp"
#include "gate/read_tx/read_only_runner.hpp"

namespace pelmar {

class ConnectionStore;
class TaskRuntime;

inline constexpr TimeLimit kOpsReadLimit = std::chrono::seconds(30);

// The profile's engine and the live SQL connection it names; the handle
// keeps the driver open while the command uses it.
struct OpsConnection {
  Engine engine;
  SqlConnection connection;
};

// "unknown connection", "not connected", "not a SQL connection", in that order.
Result<OpsConnection> ops_connection(ConnectionStore& store, const ConnectionRegistry& registry,
                                     const CallingWindow& window, std::string_view id);

// One read of the frame on its own session; the body's result comes back
// unchanged, or the session, transaction or time-limit error.
template <class Body>
auto run_ops_read(TaskRuntime& runtime, const OpsConnection& ops, Body&& body) {
  return run_read_only(runtime, *ops.connection.driver, ops.engine, kOpsReadLimit, std::forward<Body>(body));
}

}  // namespace pelmar
