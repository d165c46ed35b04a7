// The tunnel map: the TunnelHandle of every live connection that has one,
// under the same window-scoped key as its connection in ConnectionRegistry
// (owner label ":" connection id). Replacing or removing an entry drops the
// old handle, which closes that tunnel's listener.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel.hpp"

namespace pelmar {

class TunnelMap {
 public:
  // Stores the handle under the key; a handle already there is dropped.
  void keep_tunnel(std::string key, TunnelHandle handle);
  // Removes and drops the handle under the key, if any.
  void close_tunnel(std::string_view key);
  // The local port of the tunnel under the key, if there is one.
  std::optional<std::uint16_t> local_port(std::string_view key) const;
  // Removes and drops every handle whose key ends with ":" and the id.
  void close_connection_tunnels(std::string_view connection_id);
  // Removes and drops every handle whose key starts with the owner and ":".
  void close_window_tunnels(std::string_view owner);

 private:
  template <class Matches>
  void close_matching(Matches matches);

  // Held only for one map operation; handles are dropped after it is let go
  // (dropping one waits for its listener to close).
  mutable std::mutex mutex_;
  std::map<std::string, TunnelHandle, std::less<>> tunnels_;  // guarded by mutex_
};

}  // namespace pelmar
