// The commands of an editor tab's statements and of server sessions:
// run_query (results streamed as query events, query_run.hpp),
// cancel_query, close_session, list_sessions, kill_server_session and
// explain_query. They need the managed states ConnectionStore,
// ConnectionRegistry, TabSessions and RunningQueries.
#pragma once

#include <chrono>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

// How long cancel_query lets the server stop a statement before the run
// gives it up, and how long it waits for the server to take the request.
inline constexpr std::chrono::seconds kServerCancelGrace{3};
// A tab session idle for this long is pinged before a statement runs on it.
inline constexpr std::chrono::seconds kSessionPingAfterIdle{30};
inline constexpr std::chrono::seconds kSessionPingLimit{5};

std::vector<CommandSpec> query_commands();

}  // namespace pelmar
