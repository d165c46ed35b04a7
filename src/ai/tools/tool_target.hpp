// Which connection one tool call runs on: the chat's own, or one the user
// added to the chat, named by the call's `connection` argument; and the
// connection named in what the panel shows of the call.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

struct ChatTarget {};
struct AddedTarget {
  ToolContext context;
  nlohmann::json arguments;  // without "connection"
};
struct TargetRefusal {
  std::string message;
};
using ToolTarget = std::variant<ChatTarget, AddedTarget, TargetRefusal>;

ToolTarget resolve_tool_target(const ToolContext& context, std::string_view tool, const nlohmann::json& arguments);

// Sets the panel payload's "connection" to {id, name, production} of the
// connection the call ran on; a payload that is not an object is left alone.
void tag_tool_connection(ToolCallResult& result, const ToolContext& context);

}  // namespace pelmar
