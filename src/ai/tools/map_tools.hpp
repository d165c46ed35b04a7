// The assistant's data-map tools: run_map_tool answers a call whose name is
// exactly one of the map tools it serves and says nothing for any other
// name, so the dispatcher goes on with its own tools. Every answer and error
// leaves through the agent view: people's text only inside pelmar_data
// elements, withheld on a connection that hides columns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"
#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct HiddenColumns;
struct ChatMapView;

inline constexpr std::size_t kMapSearchShown = 40;
inline constexpr std::size_t kNeighborLinks = 80;
inline constexpr std::size_t kQuotedIdChars = 200;
inline constexpr std::size_t kTeamAnswerChars = 40000;

std::optional<Result<ToolCallResult>> run_map_tool(const ToolContext& context, std::string_view name,
                                                   const nlohmann::json& arguments);

// The answer text with its panel card {"kind": "summary", "text": summary}.
ToolCallResult map_answer(std::string text, std::string summary);
// An id the assistant gave, as a message quotes it back.
std::string quoted_id(std::string_view id);
// The answer as the assistant reads it: through the agent view of the chat's map and gate.
// `own_names` are names the answer's SQL was written with beside the map's (its aliases).
ToolCallResult through_agent_view(ToolCallResult answer, const ToolContext& context, const ChatMapView& frame,
                                  const std::vector<std::string>& own_names = {});

// The definitions the assistant is offered, in its order.
nlohmann::json map_tool_definitions();

struct MapSearchAnswer {
  nlohmann::json value;
  std::size_t matches = 0;
};

using TableCommentIndex = std::map<std::pair<std::optional<std::string>, std::string>, std::string>;

TableCommentIndex index_table_comments(const std::vector<TableComments>& records);
Result<MapSearchAnswer> search_map(const DataMap& map, const HiddenColumns& hidden, std::string_view query,
                                   const std::optional<std::vector<std::string>>& kinds,
                                   const TableCommentIndex& comments);

struct NeighborsAnswer {
  nlohmann::json value;
  std::size_t links = 0;
};

NeighborsAnswer neighbors_answer(const DataMap& map, const HiddenColumns& hidden, std::string_view start,
                                 std::uint32_t depth);

// The domains people accepted and the suggested ones, people's texts as elements.
nlohmann::json domains_json(const DataMap& view, const std::vector<Domain>& domains,
                            const std::vector<Domain>& suggestions);
nlohmann::json contracts_json(const DataMap& view, const std::vector<ContractLink>& contracts);

}  // namespace pelmar
