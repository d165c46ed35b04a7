#include "storymap/story_map_listing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "records/story_map.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kUuidLength = 36;

bool is_hyphen_position(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

bool is_lower_hex(char byte) { return is_ascii_digit(byte) || (byte >= 'a' && byte <= 'f'); }

}  // namespace

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (is_hyphen_position(index) ? text[index] != '-' : !is_lower_hex(text[index])) return false;
  }
  return true;
}

std::optional<StoryMapSummary> story_map_summary_of(const std::filesystem::path& entry, const StoryFileLoader& load) {
  const std::string stem = entry.stem().native();
  if (!is_valid_utf8(stem) || entry.extension().native() != ".json") return std::nullopt;
  if (!is_canonical_uuid(stem)) return std::nullopt;
  auto file = load(stem);
  if (!file) return std::nullopt;
  const StoryMap& map = file->current;
  return StoryMapSummary{stem, map.title, map.question, map.created_at, map.tables.size(), map.steps.size()};
}

Result<std::string> resolve_map_table(const std::vector<MapTable>& tables, std::string_view name,
                                      const TableResolver& resolve, const NameClipper& clip) {
  auto resolved = resolve(name);
  if (!resolved) return resolved;
  const bool in_map =
      std::any_of(tables.begin(), tables.end(), [&](const MapTable& table) { return table.node == *resolved; });
  if (in_map) return resolved;
  return fail(AppError::query(
      fmt::format("{} isn't one of this map's tables: add it to `tables` first.", clip(name, kMapTableNameClip))));
}

}  // namespace pelmar
