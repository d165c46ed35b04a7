/*
 * Connects the front end's story-map commands to the story store and to the table of open
 * story-map windows. The stored-map commands pass their arguments straight to the store, which
 * checks the ids and does the locking. The window command looks up the label of the window that
 * calls it, so a window can't name another one's map through its arguments.
 */
#include "storymap/story_commands.hpp"

#include <utility>

namespace pelmar {

// A label that is already present has its target replaced, not kept.
void StoryWindowTargets::put(std::string label, StoryWindowTarget target) {
  const std::lock_guard lock(mutex_);
  targets_.insert_or_assign(std::move(label), std::move(target));
}

// Returns a copy made under the lock, so the caller's target stays valid if the entry is replaced
// or removed afterwards.
std::optional<StoryWindowTarget> StoryWindowTargets::find(std::string_view label) const {
  const std::lock_guard lock(mutex_);
  const auto found = targets_.find(label);
  if (found == targets_.end()) return std::nullopt;
  return found->second;
}

// A label without an entry is left alone, so removing twice does no harm.
void StoryWindowTargets::remove(std::string_view label) {
  const std::lock_guard lock(mutex_);
  const auto found = targets_.find(label);
  if (found != targets_.end()) targets_.erase(found);
}

Result<std::vector<StoryMapSummary>> storymap_list(const std::string& id, const StoryStore& stories) {
  return list_story_maps(stories, id);
}

Result<StoryFile> storymap_get(const std::string& id, const std::string& map, const StoryStore& stories) {
  return get_story_map(stories, id, map);
}

Result<void> storymap_delete(const std::string& id, const std::string& map, const StoryStore& stories) {
  return delete_story_map(stories, id, map);
}

Result<StoryFile> storymap_restore(const std::string& id, const std::string& map, std::uint64_t index,
                                   const StoryStore& stories) {
  return restore_story_version(stories, id, map, index);
}

Result<StoryWindowTarget> story_window_target(const CallingWindow& window, const StoryWindowTargets& wins) {
  if (auto target = wins.find(window.label)) return std::move(*target);
  return fail(AppError::query("no table map for this window"));
}

std::vector<CommandSpec> storymap_commands() {
  using namespace command;
  // Bindings follow the parameter order of each function. The ids are both strings, so swapping id
  // and map would still compile and send each to the wrong check.
  return {
      task("storymap_list", &storymap_list, arg<std::string>("id"), state<StoryStore>("stories")),
      task("storymap_get", &storymap_get, arg<std::string>("id"), arg<std::string>("map"),
           state<StoryStore>("stories")),
      task("storymap_delete", &storymap_delete, arg<std::string>("id"), arg<std::string>("map"),
           state<StoryStore>("stories")),
      task("storymap_restore", &storymap_restore, arg<std::string>("id"), arg<std::string>("map"),
           arg<std::uint64_t>("index"), state<StoryStore>("stories")),
      sync("storymap_window_target", &story_window_target, window(), state<StoryWindowTargets>("wins")),
  };
}

}  // namespace pelmar
