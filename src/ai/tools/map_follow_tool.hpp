// The assistant's map_follow: one real row of the chat connection followed
// through its parents and children, written as plain text with secrets
// masked, entering tables with hidden columns only for their visible ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/map_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_call.hpp"
#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::size_t kFollowTextChars = 40000;
inline constexpr std::string_view kFollowGateUnreadable =
    "The hidden-column settings of this connection couldn't be read, so nothing was followed.";

struct FollowArgs {
  std::string table;
  // In ascending order of the column names, as the key object's members are read.
  std::vector<std::pair<std::string, nlohmann::json>> key;
  std::optional<std::uint8_t> depth;
  std::optional<bool> include_observed;
  static const ArgShape& shape();
  static FollowArgs from(ArgValues values);
};

std::string followed_rows_text(const DataMap& map, const FollowResult& result);

// The result as the settings read now let it out: tables they withhold and
// columns they hide are left out, and the cells masked again under them.
FollowResult followed_under(FollowResult result, const HiddenColumns& gate, const DataMap& view);

Result<MapToolWork> run_map_follow(const ToolContext& context, const nlohmann::json& arguments);
nlohmann::json map_follow_definition();

}  // namespace pelmar
