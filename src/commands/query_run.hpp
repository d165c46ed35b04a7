// The two tasks that carry a statement of run_query to its end. The
// forwarder turns the statement's result stream into the query events
// "query:columns", "query:rows" and "query:message", with a row cap per
// result set; the run task runs the statement on the tab's session while
// watching the cancel signal, completes the audit record, keeps, closes or
// drops the session, unfiles the query and sends "query:done" or
// "query:error", always as the query's last event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/audit_hook.hpp"
#include "commands/command_guards.hpp"
#include "drivers/mod/result_stream.hpp"
#include "jobs/cancel_token.hpp"

namespace pelmar {

class AppHandle;
class LiveConnection;
class RunningQueries;
class TabSessions;

// Rows of one result set that reach the window. Past it a read the engine
// confirms is plain stops and its statement is ended on the server (outside
// a transaction); any other statement is read to its end, the rest dropped.
inline constexpr std::size_t kQueryRowCap = 10000;
// Result events that may wait between the statement and the forwarder.
inline constexpr std::size_t kQueryChannelCapacity = 8;

inline constexpr std::string_view kQueryAbandonedNote =
    "The server didn't stop the query, so Pelmar closed that connection; the next run opens a new one.";
// "Cancelled. " and the note above: the run was given up after a cancel.
AppError query_abandoned_error();

// What the forwarder saw of a statement's results.
struct ForwardSummary {
  std::optional<ResultEvent::Done> last_end;  // the last end report, when one came
  std::uint64_t rows_sent = 0;                // over every result set
  bool truncated = false;                     // the cap dropped rows
};

// Emits one query event to every window; a failed emission is dropped.
void emit_query_event(const AppHandle& app, std::string_view name, const nlohmann::json& payload);

// Reads the stream until it ends or is cancelled and emits its events;
// `on_long_result` is called once, when a result set first fills a batch.
ForwardSummary forward_query_events(const AppHandle& app, const std::string& query_id, ResultReceiver& receiver,
                                    std::size_t row_cap, std::function<void()> on_long_result = {});

// Everything the run task carries from run_query.
struct QueryRun {
  std::string query_id;
  std::string session_key;
  std::string connection_id;
  std::string tab_id;
  CancelToken cancel_signal;
  PreparedStatement statement;
  std::unique_ptr<PendingAudit> audit;  // null when nothing is recorded
  std::unique_ptr<SqlSession> session;  // never null
  std::chrono::steady_clock::time_point started;
  // The connection whose engine confirms a plain read past the cap; none:
  // every row is read.
  std::shared_ptr<LiveConnection> live;
};

// Starts the forwarder and the run task and returns at once. The app and
// the states must outlive both tasks (they are managed states).
void start_query_run(AppHandle& app, TabSessions& sessions, RunningQueries& running, QueryRun run,
                     std::size_t row_cap = kQueryRowCap);

}  // namespace pelmar
