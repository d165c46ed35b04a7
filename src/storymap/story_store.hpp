// The story maps of every connection, one file per map under the data
// directory's "storymaps" folder: <connection id>/<map id>.json holding the
// current version and up to four earlier ones. Reads take no lock; restore,
// put, link update and delete hold the store lock from their load to their
// save, so none of them loses another's change or brings a deleted map back:
// this process's lock, then the lock file beside the connection's folder
// ("<connection id>.lock"), which another program on the data folder takes
// too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/story_map.hpp"

namespace pelmar {

inline constexpr std::size_t kStoryFileCap = 4194304;
inline constexpr std::size_t kStoryHistoryKept = 4;
inline constexpr std::string_view kStoryFolder = "storymaps";

// Copies share the lock: one lock per store in a process.
struct StoryStore {
  std::filesystem::path root;
  std::shared_ptr<std::mutex> lock;
};

StoryStore new_story_store(std::filesystem::path root);

// The connection id is checked first, then the map id when one is given.
Result<void> check_story_ids(std::string_view connection_id, std::optional<std::string_view> map_id);
// Checks nothing: callers check both ids first.
std::filesystem::path story_file_path(const std::filesystem::path& root, std::string_view connection_id,
                                      std::string_view map_id);

Result<StoryFile> load_story_file(const std::filesystem::path& path);
// Writes to `path`, the file the record was read from or is new under; a
// file over the read limit is refused, since it could not be opened again.
Result<void> save_story_file(const std::filesystem::path& path, const StoryFile& file);

// Newest first (updatedAt), then by id; files that fail to load are left out.
Result<std::vector<StoryMapSummary>> list_story_maps(const StoryStore& store, std::string_view connection_id);
Result<StoryFile> get_story_map(const StoryStore& store, std::string_view connection_id, std::string_view map_id);
// A map that is already gone is no error.
Result<void> delete_story_map(const StoryStore& store, std::string_view connection_id, std::string_view map_id);
// Index 0 is the newest earlier version.
Result<StoryFile> restore_story_version(const StoryStore& store, std::string_view connection_id,
                                        std::string_view map_id, std::uint64_t index);

struct StoryPut {
  std::string id;
  std::size_t versions = 0;  // 1 to 5
};

// Without a map id a new map; with one, a new current version of that map.
Result<StoryPut> put_story_map(const StoryStore& store, std::string_view connection_id,
                               std::optional<std::string_view> map_id, StoryMap map, std::optional<std::string> chat);

// Replaces the current version's link of the same id, from and to.
Result<StoryFile> update_story_link(const StoryStore& store, std::string_view connection_id, std::string_view map_id,
                                    const MapLink& link);

}  // namespace pelmar
