// The proposal tool: SQL handed to the user as a checked card, never run.
// Everything comes from the arguments and the context's connections; no
// database is read and nothing is kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

// The card (panel) and the text for the model, or the first check's
// refusal (queryError).
Result<ToolCallResult> run_propose_sql(const ToolContext& context, const nlohmann::json& arguments);

// The steps as one script: each (title, sql) pair's sql without trailing
// semicolons, then ";" (none on SQL Server), a "-- title" line before it
// when the title is not empty; joined by a blank line, or by "GO" lines on
// SQL Server so that every step is its own batch.
std::string proposal_script(const std::vector<std::pair<std::string, std::string>>& pairs, Engine engine);

nlohmann::json propose_sql_tool();

}  // namespace pelmar
