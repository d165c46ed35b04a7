/*
 * Keeps the agent rooms on disk: one sealed file for each room, a plain list of codes given out
 * before, and the settings. A room is turned into JSON, sealed under a label made from its code,
 * and written atomically; reading goes the same way back and ends by comparing the code inside
 * with the file's name. Because codes become file names, saving, reading, deleting and listing a
 * code check its form first. The two plain files share one reader that sets damaged bytes aside,
 * and each caller chooses what an unreadable file means.
 */
#include "rooms/room_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <system_error>

#include "ai/store/conversation_seal.hpp"
#include "atomic_file/atomic_file.hpp"
#include "atomic_file/damaged_target.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "records/connection_config.hpp"
#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_rules.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// Fixed once: changing it makes every room file unreadable.
constexpr std::string_view kRoomLabelPrefix = "pelmar-room-v1/";
static_assert(kRoomLabelPrefix.size() == 15);
constexpr std::string_view kRoomFileExtension = ".json";
constexpr std::string_view kTombstonesFile = "tombstones.json";
constexpr std::string_view kSettingsFile = "settings.json";

fs::path room_file_path(const RoomFileStore& store, std::string_view code) {
  return store.folder() / (std::string(code) + std::string(kRoomFileExtension));
}

// The stem of "<code>.json", or none for any other name.
std::optional<std::string> json_stem(const std::string& name) {
  if (name.size() <= kRoomFileExtension.size() || !name.ends_with(kRoomFileExtension)) return std::nullopt;
  return name.substr(0, name.size() - kRoomFileExtension.size());
}

// A room holds at most kMaxRoomTextBytes of text; escaped as JSON (at most
// six bytes a byte), with its messages' fields and then sealed (four bytes
// for three), it stays below this.
constexpr std::size_t kMaxRoomFileBytes = 160U << 20U;
constexpr std::size_t kMaxTombstonesBytes = 16U << 20U;
constexpr std::size_t kMaxSettingsBytes = 64U << 10U;

// A room file through the one reading rule: a regular file, at most the cap.
Result<std::string> read_room_file(const fs::path& path) {
  auto bytes = atomic_file::detail::read_file_bytes(path, kMaxRoomFileBytes);
  if (!bytes) return fail(std::move(bytes).error());
  if (!bytes->has_value()) return fail(AppError::internal("it was removed"));
  if ((*bytes)->size() > kMaxRoomFileBytes) return fail(AppError::internal("it is larger than a room can be"));
  return std::move(**bytes);
}

// Told where a damaged state file's bytes went, and why.
using SetAside = std::function<void(const fs::path& aside, const std::string& reason)>;

// A plain state file of the folder. Absent when there is none, or when its
// bytes were not a document of the file and were set aside (the message
// names it); an error when it cannot be read (a folder, a named pipe).
template <class T>
Result<std::optional<T>> read_state_document(const fs::path& path, std::size_t cap, const SetAside& set_aside = {}) {
  auto text = atomic_file::detail::read_utf8_file(path, cap);
  std::string reason;
  if (!text) {
    // Bytes that are not text are damaged; anything else that stops the read is not the file's fault.
    if (text.error().message != atomic_file::kNotUtf8Message) {
      return fail(atomic_file::state_file_unreadable(path, text.error().message));
    }
    reason = text.error().message;
  } else if (!text->has_value()) {
    return std::optional<T>();
  } else if ((*text)->size() > cap) {
    reason = fmt::format("it is larger than {} bytes", cap);
  } else {
    auto value = record::read_text<T>(**text);
    if (value) return std::optional<T>(std::move(*value));
    reason = value.error();
  }
  // The bytes are kept aside before a caller can write a new file in their place. If that fails
  // the read fails too, and add_tombstone then leaves the old list standing.
  auto kept = atomic_file::detail::keep_damaged_aside(path, reason);
  if (!kept) return fail(atomic_file::state_file_damaged(path, reason));
  if (set_aside) set_aside(*kept, reason);
  return std::optional<T>();
}

// The caller must hold the list's file lock. add_tombstone already has it when it calls this; the
// other readers come through read_tombstones_locked.
Result<std::vector<std::string>> read_tombstones(const RoomFileStore& store) {
  const SetAside set_aside = [&store](const fs::path& aside, const std::string& reason) {
    if (!store.tell()) return;
    store.tell()(std::string(kRoomTombstonesNotice),
                 fmt::format("The list of agent room codes given out before was damaged ({}), so a new list was "
                             "started; its bytes are kept in {}. The code of a room deleted earlier may be given out "
                             "again: don't let agents keep the codes of rooms you deleted.",
                             reason, atomic_file::detail::display_path(aside)));
  };
  auto codes =
      read_state_document<std::vector<std::string>>(store.folder() / kTombstonesFile, kMaxTombstonesBytes, set_aside);
  if (!codes) return fail(std::move(codes).error());
  return codes->value_or(std::vector<std::string>{});
}

// Under the lock its writers take: a damaged list set aside without it
// could be the good list another instance wrote meanwhile.
Result<std::vector<std::string>> read_tombstones_locked(const RoomFileStore& store) {
  // No folder, no list: nothing is made in the data folder before a room is.
  std::error_code error;
  // An error while looking is not taken for a missing folder: the code then goes on, and the lock
  // or the read gives the answer.
  if (!fs::exists(store.folder(), error) && !error) return std::vector<std::string>{};
  auto file_lock = atomic_file::lock_state_file(store.folder() / kTombstonesFile);
  if (!file_lock) return fail(std::move(file_lock).error());
  return read_tombstones(store);
}

template <class T>
Result<void> check_document(std::string_view text) {
  if (auto value = record::read_text<T>(text); !value) return fail(AppError::internal(value.error()));
  return {};
}

// The defaults suit a room file, whose sealed bytes are no plain document to check; the list and
// the settings pass their own check and cap.
Result<void> write_file(const fs::path& path, std::string_view bytes,
                        const atomic_file::DocumentCheck& check = atomic_file::DocumentCheck{},
                        std::size_t max_bytes = kMaxRoomFileBytes) {
  if (auto written = atomic_file::write_atomic(path, bytes, check, max_bytes); !written) {
    return fail(app_error_from_io(written.error()));
  }
  return {};
}

void skip_notice(const std::string& name, std::string_view error) {
  std::fputs(fmt::format("skipping agent room file {}: {}\n", name, error).c_str(), stderr);
}

std::string unread_room_text(const fs::path& path, const std::string& code, std::string_view reason) {
  // The cipher's sentences end in a full stop; inside the brackets it would be a second one.
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return fmt::format(
      "Agent room {} can't be read ({}), so its chat no longer shows it. Its file, {}, is left as it is; delete the "
      "file if you no longer need the room.",
      code, reason, atomic_file::detail::display_path(path));
}

std::string unsaved_closing_text(const fs::path& path, const std::string& code, std::string_view reason) {
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return fmt::format(
      "Agent room {} was idle for a day and is closed now, but its file, {}, could not be saved ({}), so another "
      "Pelmar on this data folder still shows it open. Make the rooms folder writable; Pelmar closes it again at the "
      "next start.",
      code, atomic_file::detail::display_path(path), reason);
}

// The room a file holds, opened under its own name; the reason when it can't be read.
Expected<Room, std::string> open_room_file(RoomFileStore& store, const fs::path& path, const std::string& stem) {
  auto bytes = read_room_file(path);
  if (!bytes) return Unexpected(bytes.error().message);
  // The label is made from the file's name, not from the content, which isn't known until it is
  // opened. It must be the one save_room_file sealed with.
  auto document = decrypt_conversation(store.keys(), room_file_label(stem), *bytes);
  if (!document) return Unexpected(document.error().message);
  auto room = record::read_text<Room>(*document);
  if (!room) return Unexpected(room.error());
  // A room is saved under the code it carries, so accepting a differing one would send its next
  // save to another room's file.
  if (room->code != stem) return Unexpected(std::string("it belongs to another room"));
  return std::move(*room);
}

std::optional<Room> load_one_room(RoomFileStore& store, const fs::path& path, const std::string& name,
                                  const std::string& stem, std::int64_t now, std::vector<RoomFileNotice>& notices) {
  auto room = open_room_file(store, path, stem);
  if (!room) {
    skip_notice(name, room.error());
    notices.push_back({"room-file:" + name, unread_room_text(path, stem, room.error())});
    return std::nullopt;
  }
  // A room is closed when more than kRoomIdleCloseMs has passed since its last activity; at
  // exactly that span it stays open. It is returned closed even if saving that fails, and the
  // notice then tells the user that other instances still see it open.
  if (room->is_open() && now - room->last_activity_at > kRoomIdleCloseMs) {
    close_room_record(*room, kIdleCloseNotice, now);
    if (auto saved = save_room_file(store, *room); !saved) {
      std::fputs(fmt::format("agent room {}: could not save its closing: {}\n", stem, saved.error().message).c_str(),
                 stderr);
      notices.push_back({"room-closing:" + stem, unsaved_closing_text(path, stem, saved.error().message)});
    }
  }
  return std::move(*room);
}

}  // namespace

fs::path rooms_folder(const fs::path& data_dir) { return data_dir / "rooms"; }

std::string room_file_label(std::string_view code) { return std::string(kRoomLabelPrefix) + std::string(code); }

Result<void> save_room_file(RoomFileStore& store, const Room& room) {
  // Comes before the path is built: a code such as ../PLM-K7Q-4MX would name a file outside the
  // folder.
  if (auto canonical = require_room_code(room.code); !canonical) return canonical;
  auto document = record::to_compact_json(room);
  if (!document) return fail(AppError::internal(document.error()));
  auto sealed = encrypt_conversation(store.keys(), room_file_label(room.code), *document);
  if (!sealed) return fail(std::move(sealed).error());
  return write_file(room_file_path(store, room.code), *sealed);
}

fs::path room_file_path_of(const RoomFileStore& store, std::string_view code) { return room_file_path(store, code); }

Result<std::optional<Room>> read_room_file_of(RoomFileStore& store, std::string_view code) {
  if (auto canonical = require_room_code(code); !canonical) return fail(std::move(canonical).error());
  const fs::path path = room_file_path(store, code);
  std::error_code error;
  // No file under the code is an empty result, not an error. symlink_status doesn't follow links,
  // so a link whose target is missing counts as present and goes on to the read.
  if (!fs::exists(fs::symlink_status(path, error))) return std::optional<Room>();
  auto room = open_room_file(store, path, std::string(code));
  if (!room) return fail(AppError::internal(fmt::format("agent room file {}.json: {}", code, room.error())));
  return std::optional<Room>(std::move(*room));
}

LoadedRooms load_room_files(RoomFileStore& store, std::int64_t now) {
  LoadedRooms loaded;
  std::error_code error;
  fs::directory_iterator listing(store.folder(), error);
  if (error) return loaded;
  for (const fs::directory_entry& entry : listing) {
    const std::string name = lossy_utf8(entry.path().filename().string());
    const auto stem = json_stem(name);
    if (!stem || !is_canonical_room_code(*stem)) continue;
    if (auto room = load_one_room(store, entry.path(), name, *stem, now, loaded.notices)) {
      loaded.rooms.push_back(std::move(*room));
    }
  }
  // A directory is listed in no set order. Sorted, the oldest room comes first, and rooms of the
  // same time keep the order they were listed in.
  std::ranges::stable_sort(loaded.rooms, {}, &Room::created_at);
  return loaded;
}

Result<void> delete_room_file(RoomFileStore& store, std::string_view code) {
  if (auto canonical = require_room_code(code); !canonical) return canonical;
  std::error_code error;
  // Removing a file that is already gone sets no error, so deleting twice succeeds.
  fs::remove(room_file_path(store, code), error);
  if (error) return fail(app_error_from_io(error));
  return {};
}

std::vector<std::string> load_tombstones(const RoomFileStore& store) {
  auto codes = read_tombstones_locked(store);
  // An unreadable list is reported and read as empty here; add_tombstone and room_code_taken,
  // where a forgotten code would matter, treat it as a failure or as taken.
  if (!codes) return atomic_file::report_state_file_problem(codes.error()), std::vector<std::string>{};
  return std::move(*codes);
}

Result<void> add_tombstone(RoomFileStore& store, std::string_view code) {
  if (auto canonical = require_room_code(code); !canonical) return canonical;
  // The store's own lock holds off other users of this store, the file lock other instances. Both
  // are held from the read to the write; otherwise two writers could start from the same list, and
  // the later one would drop the other's code.
  auto held = store.lock_tombstones();
  // Another instance on the data folder adds codes too.
  auto file_lock = atomic_file::lock_state_file(store.folder() / kTombstonesFile);
  if (!file_lock) return fail(std::move(file_lock).error());
  // A list that can't be read is not replaced by one that forgets its codes.
  auto codes = read_tombstones(store);
  if (!codes) return fail(std::move(codes).error());
  if (std::ranges::find(*codes, code) != codes->end()) return {};
  codes->emplace_back(code);
  auto text = record::to_compact_json(*codes);
  if (!text) return fail(AppError::internal(text.error()));
  return write_file(store.folder() / kTombstonesFile, *text, check_document<std::vector<std::string>>,
                    kMaxTombstonesBytes);
}

bool room_code_taken(const RoomFileStore& store, std::string_view code) {
  // In doubt the answer is taken, so that a caller looking for a free code passes this one by.
  // That holds for a text that isn't a canonical code, a path that can't be looked at and a list
  // that can't be read.
  if (!is_canonical_room_code(code)) return true;
  std::error_code error;
  if (fs::exists(room_file_path(store, code), error) || error) return true;
  // A list that can't be read might hold the code.
  const auto codes = read_tombstones_locked(store);
  if (!codes) return atomic_file::report_state_file_problem(codes.error()), true;
  return std::ranges::find(*codes, code) != codes->end();
}

std::size_t purge_room_files(const RoomFileStore& store, std::chrono::system_clock::duration max_age) {
  const auto now = std::chrono::system_clock::now();
  // An age longer than the time since the epoch gives the epoch itself, not a time before it. With
  // now at day 100, an age of 30 days gives day 70 and an age of 200 gives day 0.
  const auto cutoff = now.time_since_epoch() > max_age ? now - max_age : std::chrono::system_clock::time_point{};
  std::error_code error;
  fs::directory_iterator listing(store.folder(), error);
  if (error) return 0;
  std::size_t deleted = 0;
  for (const fs::directory_entry& entry : listing) {
    const std::string name = lossy_utf8(entry.path().filename().string());
    const auto stem = json_stem(name);
    // A name that parses as a code is enough here, canonical or not, so an old plm-k7q-4mx.json
    // goes too. The stem of settings.json isn't a code, so that file stays.
    if (!stem || name == kTombstonesFile || !parse_room_code(*stem)) continue;
    std::error_code time_error;
    const auto written = fs::last_write_time(entry.path(), time_error);
    if (time_error) continue;
    // File times run on a clock of their own and are converted before comparing. A file written
    // exactly at the cutoff stays.
    if (std::chrono::file_clock::to_sys(written) >= cutoff) continue;
    std::error_code remove_error;
    if (fs::remove(entry.path(), remove_error)) ++deleted;
  }
  // Runs after the loop, so the locks of rooms deleted just now can be cleared as well.
  remove_unused_room_locks(store);
  return deleted;
}

bool room_file_gone(const fs::path& room_file) {
  std::error_code error;
  // Only a clear "not found" counts. Where the look fails for another reason, such as missing
  // rights, the type differs and the lock file stays.
  return fs::symlink_status(room_file, error).type() == fs::file_type::not_found;
}

void remove_unused_room_locks(const RoomFileStore& store) {
  std::error_code error;
  fs::directory_iterator listing(store.folder(), error);
  if (error) return;
  // Names are gathered first and locks removed afterwards, because it is unspecified whether a
  // running directory listing still shows files removed meanwhile. From PLM-K7Q-4MX.json.lock, 21
  // characters, the last 10 are cut to leave the code.
  std::vector<fs::path> rooms;
  for (const fs::directory_entry& entry : listing) {
    const std::string name = lossy_utf8(entry.path().filename().string());
    if (!name.ends_with(".json.lock")) continue;
    const std::string stem = name.substr(0, name.size() - std::string_view(".json.lock").size());
    if (is_canonical_room_code(stem)) rooms.push_back(store.folder() / (stem + ".json"));
  }
  // The check goes along as a function, so whether the room is gone is asked during the removal
  // and not at the listing: another instance may have saved the room in between.
  for (const fs::path& room : rooms) {
    (void)atomic_file::remove_state_file_lock(room, [&room] { return room_file_gone(room); });
  }
}

// The answer is off unless a readable file says on. A missing file is off without a word, a
// damaged one is set aside and told through the callback, and one that can't be read is reported
// and told below. tell may be empty.
bool rooms_enabled(const fs::path& data_dir, const RoomsOffNotice& tell) {
  const SetAside set_aside = [&tell](const fs::path& aside, const std::string& reason) {
    if (!tell) return;
    tell(fmt::format(
        "The agent rooms settings file was damaged ({}), so agent rooms are off. Its bytes are kept in {}. Turn "
        "rooms on again in Settings → AI agents.",
        reason, atomic_file::detail::display_path(aside)));
  };
  auto settings =
      read_state_document<RoomSettings>(rooms_folder(data_dir) / kSettingsFile, kMaxSettingsBytes, set_aside);
  if (!settings) {
    atomic_file::report_state_file_problem(settings.error());
    if (tell) {
      tell(fmt::format("Agent rooms are off: {}. Remove what stands there, then turn rooms on in Settings → AI agents.",
                       settings.error().message));
    }
    return false;
  }
  return settings->has_value() && (*settings)->enabled;
}

Result<void> save_room_settings(const fs::path& data_dir, const RoomSettings& settings) {
  auto text = record::to_file_json(settings);
  if (!text) return fail(AppError::internal(text.error()));
  return write_file(rooms_folder(data_dir) / kSettingsFile, *text, check_document<RoomSettings>, kMaxSettingsBytes);
}

// The connection's own setting has three states. With the main switch on, false refuses, true
// allows even a production connection, and unset allows a connection unless it is a production
// one.
std::optional<std::string> check_rooms_allowed(bool enabled, const ConnectionConfig& connection) {
  if (!enabled) return "Agent rooms are off — turn them on in Settings → AI agents.";
  const std::optional<bool> own = connection.assistant.agent_rooms;
  // Unset doesn't equal false here, so a connection with no setting of its own goes on to the
  // production check.
  if (own == false) return "Agent rooms are off for this connection (Settings → AI agents).";
  if (!own && connection.is_production) {
    return "Agent rooms aren't allowed on production connections unless you turn them on for this connection "
           "(Settings → AI agents).";
  }
  return std::nullopt;
}

}  // namespace pelmar
