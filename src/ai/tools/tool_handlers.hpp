// The handlers the dispatcher routes to; internal to the tools folder.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

struct TableInfo;

// Each takes the context of the addressed SQL connection (its driver set).
Result<ToolCallResult> run_query_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> create_chart_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> explain_query_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> list_tables_tool(const ToolContext& context);
Result<ToolCallResult> list_databases_tool(const ToolContext& context);
Result<ToolCallResult> search_schema_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> describe_table_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> run_table_map_tool(const ToolContext& context, const nlohmann::json& arguments);

// "schema.name", or the name alone, and " (kind)" for all but plain tables.
std::string table_list_line(const TableInfo& info);

}  // namespace pelmar
