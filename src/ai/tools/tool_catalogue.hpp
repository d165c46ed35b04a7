// The tools/list answer of the assistant's tool server: the definitions of
// the tools this build has, for the chat connection's engine. The same list
// tells the tool-call entry whether a called name is offered.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmar {

enum class Engine;

// {"description": description, "type": type}: one argument's schema.
nlohmann::json tool_argument(std::string_view type, std::string_view description);

// {"description", "inputSchema": {"properties", "required", "type": "object"}, "name"};
// "required" is written even when empty.
nlohmann::json tool_spec(std::string_view name, std::string_view description, nlohmann::json properties,
                         const std::vector<std::string_view>& required);

// Built afresh at every call, in the order the agent sees them.
nlohmann::json assistant_tool_list(Engine engine);

}  // namespace pelmar
