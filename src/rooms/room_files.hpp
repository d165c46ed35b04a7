// The rooms folder of the data directory: one sealed file per room, named
// after its canonical code and sealed under a label holding that code (so a
// file opens only under its own name); tombstones.json, the codes never to
// be issued again; settings.json, the application-wide rooms switch; and the
// rule that decides whether rooms may run on a connection.
//
// Every file is read bounded and only when it is a regular file. A
// tombstones.json or settings.json whose bytes are not its document is set
// aside as "<file>.damaged-<UTC time>" (one line on standard error names it)
// and reads as missing; one that cannot be read counts every code as taken
// and rooms as off. What a user must know of these (a room gone from its
// chat, rooms turned off) is also handed back in words for the window.
//
// Thread safety: any thread. The tombstone lock, then the tombstones file's
// own lock across processes, make each addition one read-change-write, and
// every read of the list takes the file's lock too; callers holding the
// hub's rooms lock may take them, never the other way round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/room_records.hpp"

namespace pelmar {

class ConversationKeyCache;
struct ConnectionConfig;

inline constexpr std::chrono::seconds kRoomRetention{2'592'000};
inline constexpr std::int64_t kRoomIdleCloseMs = 86'400'000;
inline constexpr std::string_view kIdleCloseNotice = "Room closed: no messages for 24 hours.";

// Told, in the window's words, of what a user must know of the room files.
using RoomFilesNotice = std::function<void(std::string id, std::string text)>;

class RoomFileStore {
 public:
  // `tell` hears of a damaged tombstones list, set aside.
  RoomFileStore(std::filesystem::path folder, std::shared_ptr<ConversationKeyCache> keys, RoomFilesNotice tell = {})
      : folder_(std::move(folder)), keys_(std::move(keys)), tell_(std::move(tell)) {}
  const std::filesystem::path& folder() const { return folder_; }
  ConversationKeyCache& keys() const { return *keys_; }
  const RoomFilesNotice& tell() const { return tell_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock_tombstones() { return std::unique_lock(tombstone_mutex_); }

 private:
  const std::filesystem::path folder_;
  std::shared_ptr<ConversationKeyCache> keys_;
  const RoomFilesNotice tell_;
  std::mutex tombstone_mutex_;
};

// The id of the window notice of a damaged tombstones list.
inline constexpr std::string_view kRoomTombstonesNotice = "room-tombstones";

// "rooms" inside the data directory.
std::filesystem::path rooms_folder(const std::filesystem::path& data_dir);
// The associated data of a room's file.
std::string room_file_label(std::string_view code);

Result<void> save_room_file(RoomFileStore& store, const Room& room);
// The file of a canonical code.
std::filesystem::path room_file_path_of(const RoomFileStore& store, std::string_view code);
// The room the file of `code` holds now (another program may have saved
// it); none when there is no file. Rooms idle for a day are not closed here.
Result<std::optional<Room>> read_room_file_of(RoomFileStore& store, std::string_view code);
// What the window says of a room file: one that cannot be read, opened or
// parsed, or an idle room whose closing could not be saved.
struct RoomFileNotice {
  std::string id;
  std::string text;
};
struct LoadedRooms {
  std::vector<Room> rooms;  // oldest first
  std::vector<RoomFileNotice> notices;
};
// Every readable room; idle open rooms come back closed. Files that cannot
// be read, opened or parsed, and closings that cannot be saved, are named on
// standard error and listed as notices; the files are left.
LoadedRooms load_room_files(RoomFileStore& store, std::int64_t now);
Result<void> delete_room_file(RoomFileStore& store, std::string_view code);

std::vector<std::string> load_tombstones(const RoomFileStore& store);
Result<void> add_tombstone(RoomFileStore& store, std::string_view code);
// A code that is not canonical, names a file, or was ever issued.
bool room_code_taken(const RoomFileStore& store, std::string_view code);
// Deletes room files whose modification time is older than `max_age`, then
// the unused room locks.
std::size_t purge_room_files(const RoomFileStore& store, std::chrono::system_clock::duration max_age);
// Whether nothing stands at a room file's path (not: it can't be looked at).
bool room_file_gone(const std::filesystem::path& room_file);
// Deletes the lock files ("<code>.json.lock") of rooms whose file is gone,
// unless another change holds them.
void remove_unused_room_locks(const RoomFileStore& store);

// Told, in the window's words, when the settings file can't be read or was
// damaged and set aside: either way rooms are off.
using RoomsOffNotice = std::function<void(std::string text)>;
bool rooms_enabled(const std::filesystem::path& data_dir, const RoomsOffNotice& tell = {});
Result<void> save_room_settings(const std::filesystem::path& data_dir, const RoomSettings& settings);
// The refusal text when rooms may not run on the connection.
std::optional<std::string> check_rooms_allowed(bool enabled, const ConnectionConfig& connection);

}  // namespace pelmar
