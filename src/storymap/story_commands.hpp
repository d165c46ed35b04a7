// The story-map commands of the front end that read and change stored maps,
// and the map each story-map window shows ("smap__" windows, opened by
// open_storymap_window of the window commands).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "records/datamap_requests.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {

// Managed state (command parameter `wins`): in memory only, an entry from a
// window's opening until it is destroyed.
class StoryWindowTargets {
 public:
  void put(std::string label, StoryWindowTarget target);
  std::optional<StoryWindowTarget> find(std::string_view label) const;
  void remove(std::string_view label);

 private:
  mutable std::mutex mutex_;  // held for one insert, lookup or removal
  std::map<std::string, StoryWindowTarget, std::less<>> targets_;
};

Result<std::vector<StoryMapSummary>> storymap_list(const std::string& id, const StoryStore& stories);
Result<StoryFile> storymap_get(const std::string& id, const std::string& map, const StoryStore& stories);
Result<void> storymap_delete(const std::string& id, const std::string& map, const StoryStore& stories);
Result<StoryFile> storymap_restore(const std::string& id, const std::string& map, std::uint64_t index,
                                   const StoryStore& stories);
Result<StoryWindowTarget> story_window_target(const CallingWindow& window, const StoryWindowTargets& wins);

std::vector<CommandSpec> storymap_commands();

}  // namespace pelmar
