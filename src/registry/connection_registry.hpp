// ConnectionRegistry: every live connection, keyed by the scoped key of the
// main window that opened it (owner label ":" connection id). Commands look
// their connection up here and keep the handle, not the lock, while they use
// it, so a slow query never blocks other lookups.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"

namespace pelmar {

class ConnectionRegistry {
 public:
  // Shared by the registry and every command using the connection; stays
  // valid after its entry is removed, and the connection closes with the
  // last holder.
  using Handle = std::shared_ptr<LiveConnection>;

  // Stores the connection under the key; a handle already stored there is
  // released.
  void insert_live_connection(std::string key, LiveConnection connection);
  // A new reference to the handle under the key, or null when there is none.
  Handle get_live_connection(std::string_view key) const;
  // Removes and releases the entry under the key, if any.
  void remove_live_connection(std::string_view key);
  // New references to every handle whose key ends with ":" and the id, in
  // every window.
  std::vector<Handle> live_connections_for(std::string_view connection_id) const;
  // Switches the SQL connections of the id, in every window, to read-only or
  // writable.
  void set_read_only_for(std::string_view connection_id, bool read_only) const;
  // Removes and releases every entry whose key ends with ":" and the id.
  void remove_connection_everywhere(std::string_view connection_id);
  // Removes and releases every entry whose key starts with the owner label
  // and ":".
  void remove_window_connections(std::string_view owner);

 private:
  template <class Matches>
  std::vector<Handle> extract_matching(Matches matches);

  // Stands in for an asynchronous mutex of the task runtime: it is held only
  // for one map operation, never across I/O, and handles are released after
  // it is let go (releasing the last one closes a connection).
  mutable std::mutex mutex_;
  std::map<std::string, Handle, std::less<>> connections_;  // guarded by mutex_
};

}  // namespace pelmar
