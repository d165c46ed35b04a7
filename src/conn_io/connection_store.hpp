// The saved connections file ("connections.json" in the data directory, a
// JSON array of ConnectionConfig in the indented form) and the managed state
// that serialises every read and rewrite of it. Saves go through the atomic
// state-file writer with its ".bak" copy; a file that cannot be read is
// never written over.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "atomic_file/file_stamp.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

// What a connections file said when it was last read, and the file's
// identity then (file_stamp); the window replaces the file whole, so a new
// one always has another.
struct KeptConnectionsFile {
  std::mutex mutex;
  std::optional<FileStamp> stamp;         // guarded by mutex
  std::vector<ConnectionConfig> configs;  // guarded by mutex
};

// The connections file's path and its lock, and the folder of saved
// assistant conversations that deleting a connection clears. Stands in for
// those members of the application state until it gathers them.
class ConnectionStore {
 public:
  // "connections.json" and "assistant/conversations" inside the data directory.
  explicit ConnectionStore(const std::filesystem::path& data_dir);
  ConnectionStore(std::filesystem::path connections_file, std::filesystem::path conversations_folder);

  const std::filesystem::path& connections_file() const { return connections_file_; }
  const std::filesystem::path& conversations_folder() const { return conversations_folder_; }

  // Held for every load and every load-modify-write of the file, and for
  // nothing else (never while another lock is taken inside, except the
  // credential store during a duplication).
  [[nodiscard]] std::unique_lock<std::mutex> lock_file() { return std::unique_lock(file_mutex_); }

  KeptConnectionsFile& kept() { return kept_; }

 private:
  const std::filesystem::path connections_file_;
  const std::filesystem::path conversations_folder_;
  std::mutex file_mutex_;  // guards the contents of connections_file_ (not the object itself)
  KeptConnectionsFile kept_;
};

// The saved list; a missing file is an empty list. When the file cannot be
// read or parsed its ".bak" copy is used; when neither can, the error says
// so and the caller must not write. A missing file beside an existing copy
// (a first save cut short between the two renames) reads the copy.
Result<std::vector<ConnectionConfig>> load_connections(const std::filesystem::path& file);
// load_connections of `file`, or the list `kept` holds where the file is as
// it was when that was read: a command reads the file again only when it
// changed. A file that can't be looked at, or was written just now, is read
// every time.
Result<std::vector<ConnectionConfig>> load_connections_kept(const std::filesystem::path& file,
                                                            KeptConnectionsFile& kept);
// load_connections_kept of the store's file, under its file lock.
Result<std::vector<ConnectionConfig>> load_connections_locked(ConnectionStore& store);

// Writes the whole list (indented), copy first, then the file.
Result<void> save_connections_file(const std::filesystem::path& file, const std::vector<ConnectionConfig>& list);

// Removes every entry with exactly this id; the others keep their order.
void drop_connections_with_id(std::vector<ConnectionConfig>& list, std::string_view id);

// Load, drop the config's id, append the config, write. The caller holds
// the file lock; the cross-process lock beside the file is taken here. On
// failure the file is as it was.
Result<void> upsert_connection_in_file(const std::filesystem::path& file, const ConnectionConfig& config);

// Load, drop the id, write (also when nothing was removed). The caller holds
// the file lock; the cross-process lock is taken here.
Result<void> remove_connection_from_file(const std::filesystem::path& file, std::string_view id);

// The first saved profile with exactly this id, or null.
const ConnectionConfig* find_connection(const std::vector<ConnectionConfig>& list, std::string_view id);

// Removes the connection's folder of saved assistant conversations; a
// missing folder is success. Another id is refused with "Invalid connection
// id for a saved conversation." and nothing is removed.
Result<void> remove_connection_conversations(const std::filesystem::path& conversations_folder,
                                             std::string_view connection_id);

}  // namespace pelmar
