/*
 * Keeps open tunnel handles in a map behind one mutex, so that storing, looking up and closing
 * them can come from different threads. Closing by connection and closing by window share one
 * sweep and differ only in the key test they pass to it. A handle leaving the map is first moved
 * into a local declared ahead of the lock.
 */
#include "tunnel/tunnel_map.hpp"

#include <vector>

#include "dispatch/window_labels.hpp"

namespace pelmar {

void TunnelMap::keep_tunnel(std::string key, TunnelHandle handle) {
  // Locals are destroyed in reverse order, so this one outlives the lock and the old handle is
  // dropped with the mutex free.
  std::optional<TunnelHandle> replaced;
  std::lock_guard lock(mutex_);
  // try_emplace leaves handle unmoved when the key exists, so it can still be assigned below.
  auto [entry, inserted] = tunnels_.try_emplace(std::move(key), std::move(handle));
  if (!inserted) {
    replaced.emplace(std::move(entry->second));
    entry->second = std::move(handle);
  }
}

void TunnelMap::close_tunnel(std::string_view key) {
  std::optional<TunnelHandle> removed;
  std::lock_guard lock(mutex_);
  auto entry = tunnels_.find(key);
  if (entry == tunnels_.end()) return;
  removed.emplace(std::move(entry->second));
  tunnels_.erase(entry);
}

std::optional<std::uint16_t> TunnelMap::local_port(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto entry = tunnels_.find(key);
  if (entry == tunnels_.end()) return std::nullopt;
  return entry->second.local_port();
}

template <class Matches>
void TunnelMap::close_matching(Matches matches) {
  std::vector<TunnelHandle> removed;
  std::lock_guard lock(mutex_);
  for (auto entry = tunnels_.begin(); entry != tunnels_.end();) {
    if (matches(std::string_view(entry->first))) {
      removed.push_back(std::move(entry->second));
      entry = tunnels_.erase(entry);
    } else {
      ++entry;
    }
  }
}

void TunnelMap::close_connection_tunnels(std::string_view connection_id) {
  close_matching([&](std::string_view key) { return key_names_connection(key, connection_id); });
}

void TunnelMap::close_window_tunnels(std::string_view owner) {
  close_matching([&](std::string_view key) { return key_owned_by(key, owner); });
}

}  // namespace pelmar
