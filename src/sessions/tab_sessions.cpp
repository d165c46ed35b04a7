/*
 * Keeps sessions, close marks and last-use times in three containers, each behind its own mutex,
 * and moves ownership of a session in or out with every call. The take methods first clear the
 * last-use time and then extract the session, while a return writes the time and then the session.
 * The locks are taken one after the other, not nested, so there is no lock order to keep. The
 * drains share one scan, and the free functions at the end pass sessions to the runtime to be
 * ended there.
 */
#include "sessions/tab_sessions.hpp"

#include "dispatch/task_runtime.hpp"

namespace pelmar {

TabSessions::TabSessions(Now now) : now_(std::move(now)) {}

std::optional<TabSessions::Clock::time_point> TabSessions::forget_last_use(std::string_view key) {
  std::lock_guard lock(last_use_mutex_);
  auto entry = last_use_.find(key);
  if (entry == last_use_.end()) return std::nullopt;
  auto last_use = entry->second;
  // The time was copied out above because erasing invalidates the iterator. Finding and erasing
  // under one lock means two callers cannot both get the same time.
  last_use_.erase(entry);
  return last_use;
}

std::unique_ptr<SqlSession> TabSessions::extract_session(std::string_view key) {
  std::lock_guard lock(sessions_mutex_);
  auto entry = sessions_.find(key);
  if (entry == sessions_.end()) return nullptr;
  // Moved out before the erase, so the session leaves the lock alive and ends wherever the caller
  // drops it.
  auto session = std::move(entry->second);
  sessions_.erase(entry);
  return session;
}

std::unique_ptr<SqlSession> TabSessions::take_tab_session(std::string_view key) {
  forget_last_use(key);
  return extract_session(key);
}

TabSessions::TakenSession TabSessions::take_tab_session_with_idle(std::string_view key) {
  auto last_use = forget_last_use(key);
  std::optional<Clock::duration> idle;
  // A session returned at 10 s and taken at 41 s was idle for 31 s. Without a recorded time, idle
  // stays absent rather than zero.
  if (last_use) idle = now_() - *last_use;
  return {extract_session(key), idle};
}

void TabSessions::return_tab_session(std::string key, std::unique_ptr<SqlSession> session) {
  {
    std::lock_guard lock(last_use_mutex_);
    last_use_.insert_or_assign(key, now_());
  }
  {
    std::lock_guard lock(sessions_mutex_);
    // For a new key operator[] makes a null slot and the swap leaves `session` null. Assigning
    // instead of swapping would destroy a replaced session while the lock is held.
    sessions_[std::move(key)].swap(session);
  }
  // `session` now holds the one it replaced, if any, and drops it here.
}

void TabSessions::mark_session_for_close(std::string key) {
  std::lock_guard lock(close_marks_mutex_);
  // A set, so marking a key twice still leaves one mark to take.
  close_marks_.insert(std::move(key));
}

bool TabSessions::take_close_mark(std::string_view key) {
  std::lock_guard lock(close_marks_mutex_);
  auto mark = close_marks_.find(key);
  if (mark == close_marks_.end()) return false;
  close_marks_.erase(mark);
  return true;
}

std::unique_ptr<SqlSession> TabSessions::remove_tab_session(std::string_view key) { return extract_session(key); }

std::vector<TabSessions::KeyedSession> TabSessions::drain_matching(
    const std::function<bool(std::string_view)>& matches) {
  std::vector<KeyedSession> drained;
  std::lock_guard lock(sessions_mutex_);
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    if (matches(entry->first)) {
      // The iterator steps on before extract invalidates the old position. Extracting the node
      // also lets the key be moved out, which is const while it is in the map. `matches` runs
      // under the lock and must not call back into this store.
      auto node = sessions_.extract(entry++);
      drained.push_back({std::move(node.key()), std::move(node.mapped())});
    } else {
      ++entry;
    }
  }
  return drained;
}

namespace {
std::vector<std::unique_ptr<SqlSession>> sessions_only(std::vector<TabSessions::KeyedSession> keyed) {
  std::vector<std::unique_ptr<SqlSession>> sessions;
  sessions.reserve(keyed.size());
  for (auto& entry : keyed) sessions.push_back(std::move(entry.session));
  return sessions;
}
}  // namespace

std::vector<std::unique_ptr<SqlSession>> TabSessions::drain_sessions_with_prefix(std::string_view prefix) {
  return sessions_only(drain_keyed_sessions_with_prefix(prefix));
}

std::vector<TabSessions::KeyedSession> TabSessions::drain_keyed_sessions_with_prefix(std::string_view prefix) {
  // The view is used only during this call, so it needs no copy. A prefix ending in ":" keeps
  // connections apart: "w:c1:" does not match "w:c10:t1".
  return drain_matching([prefix](std::string_view key) { return key.starts_with(prefix); });
}

std::vector<std::unique_ptr<SqlSession>> TabSessions::drain_sessions_containing(std::string_view fragment) {
  return sessions_only(
      drain_matching([fragment](std::string_view key) { return key.find(fragment) != std::string_view::npos; }));
}

void close_session(TaskRuntime& runtime, std::unique_ptr<SqlSession> session) {
  if (!session) return;
  // The runtime's work must be copyable; the shared box only carries the
  // session to the task, which is its one owner from then on.
  auto box = std::make_shared<std::unique_ptr<SqlSession>>(std::move(session));
  // Resetting through the box ends the session inside the task, even if another copy of the work
  // lives longer.
  runtime.post([box] { box->reset(); });
}

void close_sessions(TaskRuntime& runtime, std::vector<std::unique_ptr<SqlSession>> sessions) {
  for (auto& session : sessions) close_session(runtime, std::move(session));
}

}  // namespace pelmar
