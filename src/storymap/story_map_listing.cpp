/*
 * Turns a file of a story-map folder into a list entry, and checks that a named table belongs to a
 * map. Loading, name lookup and clipping come in as functions, so this code touches neither the
 * store nor the data map.
 */
#include "storymap/story_map_listing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "helpers/uuid.hpp"
#include "records/story_map.hpp"
#include "text/text.hpp"

namespace pelmar {

std::optional<StoryMapSummary> story_map_summary_of(const std::filesystem::path& entry, const StoryFileLoader& load) {
  const std::string stem = entry.stem().native();
  if (!is_valid_utf8(stem) || entry.extension().native() != ".json") return std::nullopt;
  if (!is_canonical_uuid(stem)) return std::nullopt;
  // The name checks come first, so a stray file or an unfinished copy is never opened.
  auto file = load(stem);
  if (!file) return std::nullopt;
  const StoryMap& map = file->current;
  return StoryMapSummary{stem, map.title, map.question, map.created_at, map.tables.size(), map.steps.size()};
}

Result<std::string> resolve_map_table(const std::vector<MapTable>& tables, std::string_view name,
                                      const TableResolver& resolve, const NameClipper& clip) {
  auto resolved = resolve(name);
  // The resolver's own refusal goes back unchanged, so its suggestions reach the caller.
  if (!resolved) return resolved;
  const bool in_map =
      std::any_of(tables.begin(), tables.end(), [&](const MapTable& table) { return table.node == *resolved; });
  if (in_map) return resolved;
  return fail(AppError::query(
      fmt::format("{} isn't one of this map's tables: add it to `tables` first.", clip(name, kMapTableNameClip))));
}

}  // namespace pelmar
