/*
 * Loads and rewrites the saved connections as one JSON list, and deletes a connection's folder of
 * conversations. Upsert and remove read the list from disk, edit it in memory and write it back
 * whole, and a failed load ends them before the write. Reads through a ConnectionStore may be
 * answered from a list kept in memory, matched by the file's stamp. The upsert and remove
 * functions know just a path, so they neither take the store's mutex nor touch that kept list.
 */
#include "conn_io/connection_store.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <system_error>

#include "ai/store/conversation_store.hpp"
#include "atomic_file/atomic_file.hpp"
#include "atomic_file/list_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "records/record_io.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

using ConnectionList = std::vector<ConnectionConfig>;

Result<ConnectionList> parse_connection_list(std::string_view text) {
  auto list = record::read_text<ConnectionList>(text);
  if (!list) return fail(AppError::internal(std::move(list).error()));
  return std::move(*list);
}

Result<void> check_connection_list(std::string_view text) {
  auto list = parse_connection_list(text);
  if (!list) return fail(std::move(list).error());
  return {};
}

}  // namespace

ConnectionStore::ConnectionStore(const fs::path& data_dir)
    : ConnectionStore(data_dir / "connections.json", data_dir / "assistant" / "conversations") {}

ConnectionStore::ConnectionStore(fs::path connections_file, fs::path conversations_folder)
    : connections_file_(std::move(connections_file)), conversations_folder_(std::move(conversations_folder)) {}

Result<ConnectionList> load_connections(const fs::path& file) {
  return atomic_file::load_list_file<ConnectionConfig>(file);
}

Result<ConnectionList> load_connections_kept(const fs::path& file, KeptConnectionsFile& kept) {
  // The stamp is taken before the read. If the file is replaced in between, the newer list is kept
  // under the older stamp and the next call reads again; the other order could keep an old list
  // under the new stamp.
  const std::optional<FileStamp> stamp = file_stamp(file);
  {
    const std::scoped_lock lock(kept.mutex);
    // A missing stamp must not match: kept.stamp also starts out empty, and the two would compare
    // equal and return a list that was never loaded.
    if (stamp && kept.stamp == stamp) return kept.configs;
  }
  auto loaded = load_connections(file);
  if (!loaded) return fail(std::move(loaded).error());
  const std::scoped_lock lock(kept.mutex);
  // An unsettled stamp is not kept, so the next call goes back to the file.
  kept.stamp = stamp && stamp_settled(*stamp) ? stamp : std::nullopt;
  kept.configs = *loaded;
  return loaded;
}

Result<ConnectionList> load_connections_locked(ConnectionStore& store) {
  auto lock = store.lock_file();
  return load_connections_kept(store.connections_file(), store.kept());
}

Result<void> save_connections_file(const fs::path& file, const ConnectionList& list) {
  auto text = record::to_file_json(list);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  auto written = atomic_file::write_atomic_with_backup(file, *text, check_connection_list);
  if (!written) return fail(atomic_file::state_file_unwritable(file, written.error()));
  return {};
}

void drop_connections_with_id(ConnectionList& list, std::string_view id) {
  std::erase_if(list, [&](const ConnectionConfig& config) { return config.id == id; });
}

Result<void> upsert_connection_in_file(const fs::path& file, const ConnectionConfig& config) {
  // Held until return, so no other process that takes this lock can save between the load and the
  // write below and have its entry overwritten.
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return fail(std::move(lock).error());
  auto list = load_connections(file);
  if (!list) return fail(std::move(list).error());
  drop_connections_with_id(*list, config.id);
  list->push_back(config);
  return save_connections_file(file, *list);
}

Result<void> remove_connection_from_file(const fs::path& file, std::string_view id) {
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return fail(std::move(lock).error());
  auto list = load_connections(file);
  if (!list) return fail(std::move(list).error());
  drop_connections_with_id(*list, id);
  return save_connections_file(file, *list);
}

const ConnectionConfig* find_connection(const ConnectionList& list, std::string_view id) {
  // The result points into the caller's list and is valid until that list is changed or destroyed.
  auto found = std::find_if(list.begin(), list.end(), [&](const ConnectionConfig& config) { return config.id == id; });
  return found == list.end() ? nullptr : &*found;
}

Result<void> remove_connection_conversations(const fs::path& conversations_folder, std::string_view connection_id) {
  // This has to come before the path is built: an empty id would name the conversations folder
  // itself, and "../other" a folder beside it.
  if (!is_conversation_connection_id(connection_id)) {
    return fail(AppError::query("Invalid connection id for a saved conversation."));
  }
  std::error_code error;
  fs::remove_all(conversations_folder / std::string(connection_id), error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(app_error_from_io(error));
  return {};
}

}  // namespace pelmar
