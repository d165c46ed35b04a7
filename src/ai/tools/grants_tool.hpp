// The assistant's list_grants tool: the roles and users, who can access one
// table, or what one principal can do, read from the catalog on a fresh
// session in a verified read-only transaction under the turn's time limit.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

struct GrantRow;

// The text for the model (at most 20,000 characters) and a report for the panel.
Result<ToolCallResult> run_list_grants(const ToolContext& context, SqlDriver& driver, const nlohmann::json& arguments);

// "{privilege} on {object}: {via}", one per row.
std::vector<std::string> principal_grant_lines(const std::vector<GrantRow>& rows);

nlohmann::json list_grants_tool();

}  // namespace pelmar
