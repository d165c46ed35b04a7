// The running-query table: every statement that run_query started and that
// has not ended yet, by the query id the front end gave it. cancel_query and
// close_session reach a running statement through it; taking an entry out
// is what makes a query cancelled at most once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/cancel_token.hpp"

namespace pelmar {

struct RunningQuery {
  std::string registry_key;               // the connection's scoped key
  std::string session_key;                // the tab whose session runs the statement
  std::optional<std::string> backend_id;  // known once the session is
  // Fired to make the run give the statement up. A trigger that comes before
  // anyone waits is kept, so it is never lost.
  std::optional<CancelToken> cancel_signal;
};

// Managed state.
class RunningQueries {
 public:
  // Files the entry; an entry already under the id is replaced and dropped.
  void file_running_query(std::string query_id, RunningQuery entry);
  // Removes and answers the entry of the id, or none.
  std::optional<RunningQuery> take_running_query(std::string_view query_id);
  // Sets the backend id of the entry when it is still filed.
  void set_backend_id(std::string_view query_id, std::optional<std::string> backend_id);
  // Removes every entry of this session key and answers them in key order.
  std::vector<RunningQuery> take_session_queries(std::string_view session_key);
  // Removes every entry of this connection (registry key) and answers them in
  // key order.
  std::vector<RunningQuery> take_connection_queries(std::string_view registry_key);
  // Removes every entry of the connections of this owner window.
  std::vector<RunningQuery> take_window_queries(std::string_view owner);

 private:
  template <class Matches>
  std::vector<RunningQuery> take_matching(Matches matches);

  // Stands in for an asynchronous mutex of the task runtime: held for one
  // insert, removal or update, never across a database call.
  std::mutex mutex_;
  std::map<std::string, RunningQuery, std::less<>> queries_;  // guarded by mutex_
};

}  // namespace pelmar
