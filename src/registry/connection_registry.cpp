/*
 * Keeps shared connection handles in a mutex-guarded map and gives out copies, so that work on a
 * connection runs without the lock. Removal moves handles out of the map under the lock and lets
 * them go afterwards, since dropping the last reference destroys the connection. Operations on an
 * id or an owner test every key in the map.
 */
#include "registry/connection_registry.hpp"

#include "dispatch/window_labels.hpp"

namespace pelmar {

void ConnectionRegistry::insert_live_connection(std::string key, LiveConnection connection) {
  auto handle = std::make_shared<LiveConnection>(std::move(connection));
  {
    std::lock_guard lock(mutex_);
    // For a new key, operator[] first makes a null entry, so the swap leaves `handle` null.
    connections_[std::move(key)].swap(handle);
  }
  // `handle` now holds the replaced entry, if any, and lets go of it here.
}

ConnectionRegistry::Handle ConnectionRegistry::get_live_connection(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto entry = connections_.find(key);
  return entry == connections_.end() ? nullptr : entry->second;
}

void ConnectionRegistry::remove_live_connection(std::string_view key) {
  Handle removed;
  std::lock_guard lock(mutex_);
  auto entry = connections_.find(key);
  if (entry == connections_.end()) return;
  removed = std::move(entry->second);
  connections_.erase(entry);
  // `removed` is declared before the lock, so it is released after it.
}

std::vector<ConnectionRegistry::Handle> ConnectionRegistry::live_connections_for(std::string_view connection_id) const {
  std::vector<Handle> handles;
  std::lock_guard lock(mutex_);
  for (const auto& [key, handle] : connections_) {
    if (key_names_connection(key, connection_id)) handles.push_back(handle);
  }
  return handles;
}

void ConnectionRegistry::set_read_only_for(std::string_view connection_id, bool read_only) const {
  // Iterates over a snapshot, so drivers are called without the lock; a connection inserted after
  // the snapshot isn't switched. Connections without an SQL driver are skipped.
  for (const Handle& handle : live_connections_for(connection_id)) {
    if (SqlDriver* driver = handle->sql()) driver->set_read_only(read_only);
  }
}

template <class Matches>
std::vector<ConnectionRegistry::Handle> ConnectionRegistry::extract_matching(Matches matches) {
  std::vector<Handle> removed;
  std::lock_guard lock(mutex_);
  for (auto entry = connections_.begin(); entry != connections_.end();) {
    if (matches(entry->first)) {
      removed.push_back(std::move(entry->second));
      // erase invalidates `entry` and returns its successor, so only the other branch advances.
      entry = connections_.erase(entry);
    } else {
      ++entry;
    }
  }
  return removed;
}

void ConnectionRegistry::remove_connection_everywhere(std::string_view connection_id) {
  // The returned handles are released once the lock is let go.
  extract_matching([connection_id](std::string_view key) { return key_names_connection(key, connection_id); });
}

void ConnectionRegistry::remove_window_connections(std::string_view owner) {
  extract_matching([owner](std::string_view key) { return key_owned_by(key, owner); });
}

}  // namespace pelmar
