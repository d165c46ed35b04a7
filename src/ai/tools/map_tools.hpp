// The assistant's data-map tools: run_map_tool answers a call whose name is
// exactly one of the map tools it serves and says nothing for any other
// name, so the dispatcher goes on with its own tools. Every answer and error
// leaves through the agent view: people's text only inside pelmar_data
// elements, withheld on a connection that hides columns.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_call.hpp"
#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct HiddenColumns;

inline constexpr std::size_t kMapSearchShown = 40;
inline constexpr std::size_t kNeighborLinks = 80;
inline constexpr std::size_t kQuotedIdChars = 200;
inline constexpr std::size_t kTeamAnswerChars = 40000;

std::optional<Result<ToolCallResult>> run_map_tool(const ToolContext& context, std::string_view name,
                                                   const nlohmann::json& arguments);

// A map tool's work before the assistant reads it: the frame its steps read
// and its answer through the agent view of a frame. The settings may change
// while the steps run, so the answer is written under the frame read again
// once they are over: a set that hides more cuts what the steps found.
using MapAnswer = std::function<Result<ToolCallResult>(const ChatMapView& frame)>;
struct MapToolWork {
  std::optional<ChatMapView> frame;  // none: the answer reads nothing of the map
  MapAnswer answer;
};

// The frame read again: the same when the settings are, else the steps'
// view cut under the set read now.
Result<ChatMapView> frame_read_again(const ToolContext& context, const ChatMapView& used);
// Whether `now` is under the settings the steps read (`used`).
bool same_settings(const ChatMapView& used, const ChatMapView& now);
// What an answer says that no longer fits the settings read again and can't be cut to them.
AppError settings_changed_error();

// The answer text with its panel card {"kind": "summary", "text": summary}.
ToolCallResult map_answer(std::string text, std::string summary);
// An id the assistant gave, as a message quotes it back.
std::string quoted_id(std::string_view id);
// The answer as the assistant reads it: through the agent view of the chat's map and gate.
// `own_names` are names the answer's SQL was written with beside the map's (its aliases).
ToolCallResult through_agent_view(ToolCallResult answer, const ToolContext& context, const ChatMapView& frame,
                                  const std::vector<std::string>& own_names = {});

// The answer's text cut to `limit` characters. A JSON answer is cut only
// after the agent view has read it whole: a cut document is no JSON, and
// the view would mask its text as text, syntax and all.
ToolCallResult cut_answer(ToolCallResult answer, std::size_t limit);

// The definitions the assistant is offered, in its order.
nlohmann::json map_tool_definitions();

struct MapSearchAnswer {
  nlohmann::json value;
  std::size_t matches = 0;
};

using TableCommentIndex = std::map<std::pair<std::optional<std::string>, std::string>, std::string>;

// The comments as agent_schema_comments hands them, masked already.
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
