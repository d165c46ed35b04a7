// Text that people wrote reaches an agent only inside a pelmar_data element
// that the text can neither close nor reopen, and only while the connection
// hides nothing and the answer's 8 KB allowance lasts. Also the views of map
// nodes and links an agent sees, and the error text of a failed map read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/secrets/data_elements.hpp"
#include "errors/app_error.hpp"
#include "gate/allow/statement_reduction.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct HiddenColumns;

inline constexpr std::string_view kWithheldExternal = "withheld: people's text isn't shared with external agents";
inline constexpr std::string_view kWithheldHiding = "withheld: this connection hides columns";
inline constexpr std::string_view kWithheldBudget = "[withheld: more than 8 KB of people's text in one answer]";
inline constexpr std::size_t kPeopleTextBudget = 8192;

// Bytes of people's text one answer has let through so far.
struct AgentBudget {
  std::size_t used = 0;
};

bool hides_columns(const HiddenColumns& hidden);
std::string apply_agent_view(std::string_view text, const HiddenColumns& hidden, bool external, AgentBudget& budget);
// `known` is the known_name_set of the agent's view of the map.
nlohmann::json agent_view_json(const nlohmann::json& value, const HiddenColumns& hidden, Engine engine,
                               const KnownNames& known, bool external);
std::string agent_view_text(std::string_view text, const HiddenColumns& hidden, Engine engine, const KnownNames& known,
                            bool external);

AppError agent_status_text(const AppError& error);

std::optional<NodeView> agent_node_view(const DataMap& view, const HiddenColumns& hidden, std::string_view id);
std::optional<LinkView> agent_link_view(const DataMap& view, const HiddenColumns& hidden, const Edge& link);

}  // namespace pelmar
