// The audit record of one MCP tool call: which connection it touches, how
// consequential it is, its statement or command, and a short detail line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audit/audit_event.hpp"

namespace pelmar {

class McpContext;
struct McpCallFacts;

// The event of the call, or nothing when it is not audited (no connection
// argument, or one no agent can see). `facts`, when given, keeps the
// connection it loaded and the statement's check for the tool.
std::optional<AuditEvent> audit_mcp_call(McpContext& context, std::string_view tool, const nlohmann::json& arguments,
                                         McpCallFacts* facts = nullptr);

// "<key>=<value>" for each key whose argument is a text, its value clipped
// at 120 bytes, joined by ", "; nothing when there is none.
std::optional<std::string> audit_argument_pairs(const std::vector<std::string_view>& keys,
                                                const nlohmann::json& arguments);

}  // namespace pelmar
