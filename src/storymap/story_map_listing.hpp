// The story-map steps that sit between the story-map store and the data
// map: one file of a connection's story-map folder as a list entry, and the
// check that a table the assistant's table-map tool names is in the map.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

struct MapTable;
struct StoryFile;
struct StoryMapSummary;

// The story-map store's reader of one map file by its map id.
using StoryFileLoader = std::function<Result<StoryFile>(std::string_view map_id)>;

// The list entry of a file named "{canonical uuid}.json" that loads; nothing
// for any other entry, without a message.
std::optional<StoryMapSummary> story_map_summary_of(const std::filesystem::path& entry, const StoryFileLoader& load);

// The data map's table resolver (its own refusals for several or no
// matches) and the story map's clipping of names inside messages.
using TableResolver = std::function<Result<std::string>(std::string_view name)>;
using NameClipper = std::function<std::string(std::string_view name, std::size_t limit)>;

inline constexpr std::size_t kMapTableNameClip = 120;

// The resolved table id when it is one of the map's tables; otherwise
// "{name} isn't one of this map's tables: add it to `tables` first."
Result<std::string> resolve_map_table(const std::vector<MapTable>& tables, std::string_view name,
                                      const TableResolver& resolve, const NameClipper& clip);

}  // namespace pelmar
