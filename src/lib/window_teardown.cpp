#include "lib/window_teardown.hpp"

#include <cstdio>
#include <cstdlib>

#include "ai/mod/ai_state.hpp"
#include "commands/running_queries.hpp"
#include "dispatch/window_labels.hpp"
#include "jobs/job_registry.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {

namespace {

// The set-up registers every state before the first window event, so a
// missing one is a programming error.
template <class T>
T& required_state(AppHandle& app, const char* type_name) {
  T* state = app.states().find<T>();
  if (state == nullptr) {
    std::fprintf(stderr, "state not managed: %s\n", type_name);
    std::abort();
  }
  return *state;
}

}  // namespace

void on_window_destroyed(AppHandle& app, WindowHost& windows, std::string_view label) {
  const std::string owner(label);
  if (owner_label(owner) != owner) return;
  // No close request: the owned pages cannot refuse. Each destruction comes
  // back here and stops at the test above.
  for (const auto& other : windows.window_labels()) {
    if (other != owner && owner_label(other) == owner) (void)windows.destroy_window(other);
  }
  required_state<JobRegistry>(app, "JobRegistry").cancel_window_jobs(owner);
  app.runtime().post([&app, owner] { close_window_sessions(app, owner); });
}

void close_window_sessions(AppHandle& app, const std::string& owner) {
  const std::string prefix = owner + ":";
  // Statements of a closed window are given up, so that none outlives it
  // (and holds up the program's exit).
  for (RunningQuery& query : required_state<RunningQueries>(app, "RunningQueries").take_window_queries(owner)) {
    if (query.cancel_signal) query.cancel_signal->trigger();
  }
  close_sessions(app.runtime(), required_state<TabSessions>(app, "TabSessions").drain_sessions_with_prefix(prefix));
  required_state<ConnectionRegistry>(app, "ConnectionRegistry").remove_window_connections(owner);
  required_state<TunnelMap>(app, "TunnelMap").close_window_tunnels(owner);
  reset_window_sessions(required_state<AiState>(app, "AiState"), owner);
}

}  // namespace pelmar
