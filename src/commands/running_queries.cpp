/*
 * Keeps the running statements in one map under one mutex and hands entries out by removing them,
 * so of two callers racing for a query just one gets it. Lookups go by query id, while the bulk
 * takes share one scan that differs only in its match test. Callers get the entries by value and
 * act on them after the lock is released.
 */
#include "commands/running_queries.hpp"

#include <utility>

#include "dispatch/window_labels.hpp"

namespace pelmar {

void RunningQueries::file_running_query(std::string query_id, RunningQuery entry) {
  std::optional<RunningQuery> replaced;  // dropped after the lock is let go
  std::lock_guard lock(mutex_);
  // try_emplace leaves its arguments unmoved when the id is already there, so entry is still whole
  // for the assignment below.
  auto [slot, inserted] = queries_.try_emplace(std::move(query_id), std::move(entry));
  if (!inserted) {
    replaced = std::move(slot->second);
    slot->second = std::move(entry);
  }
}

std::optional<RunningQuery> RunningQueries::take_running_query(std::string_view query_id) {
  std::lock_guard lock(mutex_);
  auto found = queries_.find(query_id);
  if (found == queries_.end()) return std::nullopt;
  RunningQuery entry = std::move(found->second);
  queries_.erase(found);
  return entry;
}

void RunningQueries::set_backend_id(std::string_view query_id, std::optional<std::string> backend_id) {
  std::lock_guard lock(mutex_);
  // The statement may have been taken out already; then the backend id is dropped and no entry is
  // made for it.
  if (auto found = queries_.find(query_id); found != queries_.end()) found->second.backend_id = std::move(backend_id);
}

std::vector<RunningQuery> RunningQueries::take_connection_queries(std::string_view registry_key) {
  return take_matching([registry_key](const RunningQuery& entry) { return entry.registry_key == registry_key; });
}

std::vector<RunningQuery> RunningQueries::take_session_queries(std::string_view session_key) {
  return take_matching([session_key](const RunningQuery& entry) { return entry.session_key == session_key; });
}

std::vector<RunningQuery> RunningQueries::take_window_queries(std::string_view owner) {
  return take_matching([owner](const RunningQuery& entry) { return key_owned_by(entry.registry_key, owner); });
}

template <class Matches>
std::vector<RunningQuery> RunningQueries::take_matching(Matches matches) {
  std::vector<RunningQuery> taken;
  std::lock_guard lock(mutex_);
  for (auto entry = queries_.begin(); entry != queries_.end();) {
    if (matches(entry->second)) {
      taken.push_back(std::move(entry->second));
      // erase answers the next position, so the loop steps forward by hand only when it keeps an
      // entry.
      entry = queries_.erase(entry);
    } else {
      ++entry;
    }
  }
  return taken;
}

}  // namespace pelmar
