#include "datamap_cmd/analysis_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "datamap/join_paths.hpp"
#include "datamap_cmd/duplicates.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kDefaultJoinPaths = 3;

Result<std::vector<JoinPath>> datamap_paths(std::string id, std::string from, std::string to,
                                            std::optional<std::uint64_t> k, std::optional<bool> include_assumed,
                                            CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  for (const std::string& end : {from, to}) {
    if (auto table = find_table_node(*frame->map, end); !table) return fail(std::move(table).error());
  }
  // Larger counts are clamped by the search; this only keeps the cast safe.
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(k.value_or(kDefaultJoinPaths), kMostJoinPaths + 1));
  return paths_with_joins(frame->connection.config.engine, *frame->map, from, to, wanted,
                          include_assumed.value_or(false));
}

Result<std::vector<std::string>> datamap_why_duplicates(std::string id, std::string sql, CallingWindow window,
                                                        AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  return explain_duplicates(sql, frame->connection.config.engine, *frame->map);
}

}  // namespace

std::vector<CommandSpec> datamap_analysis_commands() {
  using namespace command;
  return {
      task("datamap_paths", &datamap_paths, arg<std::string>("id"), arg<std::string>("from"), arg<std::string>("to"),
           opt<std::uint64_t>("k"), opt<bool>("includeAssumed"), window(), app()),
      task("datamap_why_duplicates", &datamap_why_duplicates, arg<std::string>("id"), arg<std::string>("sql"), window(),
           app()),
  };
}

}  // namespace pelmar
