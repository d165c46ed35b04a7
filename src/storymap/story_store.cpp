/*
 * Keeps each story map as one JSON file in its connection's folder, holding the current map and
 * its earlier versions, newest first. Ids are checked before they become part of a path. Changes
 * to an existing map go through one path that locks, loads, changes in memory and saves, so two
 * changes can't overwrite each other's work. Reading and listing take no lock.
 */
#include "storymap/story_store.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "datamap/map_store.hpp"
#include "helpers/uuid.hpp"
#include "records/record_io.hpp"
#include "storymap/story_map_listing.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// One message for a map that was deleted or can't be found, shared by the failures in loading.
AppError map_deleted() { return AppError::query("This table map was deleted."); }

// A file is written back under the ids it was asked for, never under ids
// inside it that were edited, or that came with a copy from another folder.
void keep_asked_ids(StoryFile& file, std::string_view connection_id, std::string_view map_id) {
  file.connection_id = std::string(connection_id);
  file.id = std::string(map_id);
}

// Both locks are held for as long as this object lives. Members are destroyed in reverse order, so
// the folder lock is released before the mutex.
struct StoryStoreLock {
  std::unique_lock<std::mutex> process;
  atomic_file::StateFileLock folder;
};

// Callers check the connection id first.
Result<StoryStoreLock> lock_story_folder(const StoryStore& store, std::string_view connection_id) {
  // The mutex is taken first, so threads sharing this store queue here and one at a time goes on
  // to the folder lock. If that lock fails, leaving the function releases the mutex.
  std::unique_lock process(*store.lock);
  auto folder = atomic_file::lock_state_file(store.root / fs::path(std::string(connection_id)));
  if (!folder) return fail(std::move(folder).error());
  return StoryStoreLock{std::move(process), std::move(*folder)};
}

using StoryChange = std::function<Result<void>(StoryFile&)>;

// Under the store lock from the load to the save; a change that fails
// writes nothing.
Result<StoryFile> change_story_file(const StoryStore& store, std::string_view connection_id, std::string_view map_id,
                                    const StoryChange& change) {
  // The ids are checked before the lock, because the lock's own path is built from the connection
  // id.
  auto checked = check_story_ids(connection_id, map_id);
  if (!checked) return fail(std::move(checked).error());
  auto held = lock_story_folder(store, connection_id);
  if (!held) return fail(std::move(held).error());
  const fs::path path = story_file_path(store.root, connection_id, map_id);
  auto file = load_story_file(path);
  if (!file) return file;
  // The change works on the loaded copy in memory, so returning early leaves the file on disk as
  // it was.
  auto changed = change(*file);
  if (!changed) return fail(std::move(changed).error());
  // Has to come before the save, which checks the ids inside the file and not those in the path.
  keep_asked_ids(*file, connection_id, map_id);
  auto saved = save_story_file(path, *file);
  if (!saved) return fail(std::move(saved).error());
  return file;
}

// Times are compared as text, which follows time order while they share one UTC format. Equal
// times fall back to the id, so the order doesn't depend on how the folder was read.
bool newer_first(const StoryMapSummary& left, const StoryMapSummary& right) {
  if (left.updated_at != right.updated_at) return left.updated_at > right.updated_at;
  return left.id < right.id;
}

}  // namespace

// The mutex is behind a shared pointer, so copies of a store lock the same one. Two stores made
// separately over one root share only the folder lock.
StoryStore new_story_store(fs::path root) { return {std::move(root), std::make_shared<std::mutex>()}; }

// The empty root is there because only the verdict on the connection id matters; the folder path
// is dropped. Without a map id that check is skipped, as for listing or for a map that has no id
// yet.
Result<void> check_story_ids(std::string_view connection_id, std::optional<std::string_view> map_id) {
  if (!connection_store_dir(fs::path(), connection_id)) {
    return fail(AppError::query("Invalid connection id for a table map."));
  }
  if (map_id && !is_canonical_uuid(*map_id)) return fail(AppError::query("Invalid table map id."));
  return {};
}

// Joins the ids into a path without checking them, so callers must have run the id check first or
// have an id that passed it.
fs::path story_file_path(const fs::path& root, std::string_view connection_id, std::string_view map_id) {
  return root / fs::path(std::string(connection_id)) / fs::path(std::string(map_id) + ".json");
}

Result<StoryFile> load_story_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return fail(map_deleted());
  // Asked before reading, so an oversized file isn't loaded just to be refused. A file of exactly
  // the cap is still accepted.
  if (size > kStoryFileCap) return fail(AppError::query("This table map's file is too large to open."));
  auto bytes = atomic_file::detail::read_file_bytes(path, kStoryFileCap);
  // The outer test is a failed read and the inner one a read that found no file; both are told as
  // a deleted map.
  if (!bytes || !bytes->has_value()) return fail(map_deleted());
  // The file may have grown since its size was read.
  if ((*bytes)->size() > kStoryFileCap) return fail(AppError::query("This table map's file is too large to open."));
  if (!is_valid_utf8(**bytes)) {
    return fail(AppError::internal("couldn't read the table map: " + std::string(atomic_file::kNotUtf8Message)));
  }
  auto file = record::read_text<StoryFile>(**bytes);
  if (!file) return fail(AppError::internal("couldn't read the table map: " + file.error()));
  return std::move(*file);
}

Result<void> save_story_file(const fs::path& path, const StoryFile& file) {
  // A file whose ids wouldn't pass on reading is refused before a folder is made for it.
  auto checked = check_story_ids(file.connection_id, file.id);
  if (!checked) return checked;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(app_error_from_io(error));
  auto bytes = record::to_file_json(file);
  if (!bytes) return fail(AppError::internal(std::move(bytes).error()));
  // The same cap as in loading, so a map that is saved can be opened again. The refusal comes
  // before the write, which leaves any earlier file as it was.
  if (bytes->size() > kStoryFileCap) {
    return fail(AppError::query(
        "This table map would be too large to open again: draw fewer tables or links, or shorter notes."));
  }
  auto written = atomic_file::write_via_temp(path, *bytes);
  if (!written) return fail(AppError::internal("couldn't save the table map: " + written.error().message()));
  return {};
}

Result<std::vector<StoryMapSummary>> list_story_maps(const StoryStore& store, std::string_view connection_id) {
  auto checked = check_story_ids(connection_id, std::nullopt);
  if (!checked) return fail(std::move(checked).error());
  std::vector<StoryMapSummary> summaries;
  const fs::path folder = store.root / fs::path(std::string(connection_id));
  // A save killed mid-way leaves a whole copy of its map beside it.
  atomic_file::sweep_dead_process_temps_in(folder);
  atomic_file::sweep_stale_temps_in(folder);
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A connection without a folder has no maps yet, so this gives an empty list and not a failure.
  if (error) return summaries;
  const StoryFileLoader load = [&](std::string_view map_id) {
    return load_story_file(story_file_path(store.root, connection_id, map_id));
  };
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    // A walk that fails part way still returns the entries gathered so far.
    if (error) break;
    // A file that can't be loaded is left out without a message, so one damaged map doesn't hide
    // the others.
    if (auto summary = story_map_summary_of(it->path(), load)) summaries.push_back(std::move(*summary));
  }
  std::ranges::sort(summaries, newer_first);
  return summaries;
}

Result<StoryFile> get_story_map(const StoryStore& store, std::string_view connection_id, std::string_view map_id) {
  auto checked = check_story_ids(connection_id, map_id);
  if (!checked) return fail(std::move(checked).error());
  return load_story_file(story_file_path(store.root, connection_id, map_id));
}

Result<void> delete_story_map(const StoryStore& store, std::string_view connection_id, std::string_view map_id) {
  auto checked = check_story_ids(connection_id, map_id);
  if (!checked) return checked;
  // Under the lock, so a put that loaded the file first can't write it back.
  auto held = lock_story_folder(store, connection_id);
  if (!held) return fail(std::move(held).error());
  std::error_code error;
  fs::remove(story_file_path(store.root, connection_id, map_id), error);
  // A file that is already gone counts as deleted, so a repeated delete succeeds.
  if (error && error != std::errc::no_such_file_or_directory) return fail(app_error_from_io(error));
  return {};
}

// Swaps a kept version with the current one without losing either. With C current and a history of
// B, A, index 1 makes A current and the history C, B. The history keeps its length, so the limit
// on kept versions needs no check here.
Result<StoryFile> restore_story_version(const StoryStore& store, std::string_view connection_id,
                                        std::string_view map_id, std::uint64_t index) {
  return change_story_file(store, connection_id, map_id, [index](StoryFile& file) -> Result<void> {
    if (index >= file.history.size()) return fail(AppError::query("That version of the map isn't kept any more."));
    const auto at = file.history.begin() + static_cast<std::ptrdiff_t>(index);
    // The version is moved out before the erase, which would otherwise destroy it and leave the
    // iterator invalid.
    StoryMap restored = std::move(*at);
    file.history.erase(at);
    // The restored map gets the present time, and as lists sort by that time it moves up as if
    // newly drawn.
    restored.created_at = utc_now_rfc3339();
    file.history.insert(file.history.begin(), std::move(file.current));
    file.current = std::move(restored);
    return {};
  });
}

// With a map id this adds a version to that map; without one it creates a new file. The chat is
// stored only on creation, so the value passed with an existing id has no effect.
Result<StoryPut> put_story_map(const StoryStore& store, std::string_view connection_id,
                               std::optional<std::string_view> map_id, StoryMap map, std::optional<std::string> chat) {
  map.created_at = utc_now_rfc3339();
  if (map_id) {
    // A map deleted meanwhile ends with the load's message and nothing written.
    auto changed = change_story_file(store, connection_id, *map_id, [&map](StoryFile& file) -> Result<void> {
      file.history.insert(file.history.begin(), std::move(file.current));
      // The newest version was just put in front, so cutting the end drops the oldest.
      if (file.history.size() > kStoryHistoryKept) file.history.resize(kStoryHistoryKept);
      file.current = std::move(map);
      return {};
    });
    if (!changed) return fail(std::move(changed).error());
    // The count is the kept versions plus the current one: a first update leaves one in the
    // history and answers 2.
    return StoryPut{changed->id, changed->history.size() + 1};
  }
  auto checked = check_story_ids(connection_id, std::nullopt);
  if (!checked) return fail(std::move(checked).error());
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id).error());
  const StoryFile file{std::string(StoryFile::kFormat),
                       1,
                       std::move(*id),
                       std::string(connection_id),
                       std::move(chat),
                       std::move(map),
                       {}};
  // The folder is locked for a new map too, so the save keeps out of the way of other changes to
  // this connection's maps.
  auto held = lock_story_folder(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto saved = save_story_file(story_file_path(store.root, connection_id, file.id), file);
  if (!saved) return fail(std::move(saved).error());
  return StoryPut{file.id, 1};
}

// Replaces one link of the current map in place. No version is added to the history and the map's
// time stays the same.
Result<StoryFile> update_story_link(const StoryStore& store, std::string_view connection_id, std::string_view map_id,
                                    const MapLink& link) {
  return change_story_file(store, connection_id, map_id, [&link](StoryFile& file) -> Result<void> {
    auto& links = file.current.links;
    // The id alone isn't enough: a map redrawn meanwhile may use the same link id between other
    // tables, and the result of the check would land on the wrong link.
    const auto found = std::ranges::find_if(links, [&](const MapLink& candidate) {
      return candidate.id == link.id && candidate.from == link.from && candidate.to == link.to;
    });
    // Failing here stops the change before the save, so the redrawn map stays as it is.
    if (found == links.end()) {
      return fail(AppError::query("The map changed while the link was checked: check it again."));
    }
    *found = link;
    return {};
  });
}

}  // namespace pelmar
