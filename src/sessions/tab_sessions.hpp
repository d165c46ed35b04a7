// TabSessions: the dedicated database sessions pinned to query tabs, keyed by
// session key (owner label ":" connection id ":" tab id), with the close
// marks of sessions that were busy when they should have closed and the time
// each session was last put back.
//
// A statement takes its tab's session out for its whole run and puts it back
// afterwards, so a running session is in none of the maps and a close
// request can never close it under the statement; the mark makes the
// statement's own task close it.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"

namespace pelmar {

class TaskRuntime;

class TabSessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A session taken out for a statement, with the time since it was last put
  // back (absent when it never was). `session` is null when none was stored.
  struct TakenSession {
    std::unique_ptr<SqlSession> session;
    std::optional<Clock::duration> idle;
  };
  struct KeyedSession {
    std::string key;
    std::unique_ptr<SqlSession> session;
  };

  // `now` is the monotonic clock; tests pass their own.
  explicit TabSessions(Now now = &Clock::now);

  // Forgets the key's last use, then takes its session out; null when none.
  std::unique_ptr<SqlSession> take_tab_session(std::string_view key);
  // The same, also answering how long the session sat idle.
  TakenSession take_tab_session_with_idle(std::string_view key);
  // Records now as the key's last use and stores the session; a session
  // already stored under the key is dropped before this returns.
  void return_tab_session(std::string key, std::unique_ptr<SqlSession> session);
  void mark_session_for_close(std::string key);
  // Removes the key's close mark and tells whether it was there.
  bool take_close_mark(std::string_view key);
  // Takes the key's idle session out; null when none is stored.
  std::unique_ptr<SqlSession> remove_tab_session(std::string_view key);
  // Take out every stored session whose key starts with the prefix, in no
  // particular order.
  std::vector<std::unique_ptr<SqlSession>> drain_sessions_with_prefix(std::string_view prefix);
  std::vector<KeyedSession> drain_keyed_sessions_with_prefix(std::string_view prefix);
  // Takes out every stored session whose key contains the fragment.
  std::vector<std::unique_ptr<SqlSession>> drain_sessions_containing(std::string_view fragment);

 private:
  std::optional<Clock::time_point> forget_last_use(std::string_view key);
  std::unique_ptr<SqlSession> extract_session(std::string_view key);
  std::vector<KeyedSession> drain_matching(const std::function<bool(std::string_view)>& matches);

  const Now now_;
  // Each mutex stands in for an asynchronous mutex of the task runtime: held
  // only for one map operation, never across I/O, never two at once.
  // Sessions are dropped only after their lock is let go, since ending one
  // talks to the server.
  std::mutex sessions_mutex_;
  std::map<std::string, std::unique_ptr<SqlSession>, std::less<>> sessions_;  // guarded by sessions_mutex_
  std::mutex close_marks_mutex_;
  std::set<std::string, std::less<>> close_marks_;  // guarded by close_marks_mutex_
  std::mutex last_use_mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_use_;  // guarded by last_use_mutex_
};

// Closes sessions without waiting: each is handed to a task of the runtime
// that drops it.
void close_session(TaskRuntime& runtime, std::unique_ptr<SqlSession> session);
void close_sessions(TaskRuntime& runtime, std::vector<std::unique_ptr<SqlSession>> sessions);

}  // namespace pelmar
