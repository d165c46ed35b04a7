#include <array>

#include "ai/tools/document_tool.hpp"
#include "ai/tools/grants_tool.hpp"
#include "ai/tools/map_tools.hpp"
#include "ai/tools/propose_sql.hpp"
#include "ai/tools/redis_tools.hpp"
#include "ai/tools/schema_diff_tool.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/spreadsheet_tool.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tool_handlers.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The map tools run_map_tool doesn't serve yet.
constexpr std::array<std::string_view, 11> kMapTools = {"map_search",    "map_neighbors", "map_check",   "map_follow",
                                                        "map_path",      "map_touches",   "map_measure", "map_domains",
                                                        "map_contracts", "map_subject",   "map_pii"};

AppError unknown_tool(std::string_view name) { return AppError::query("unknown tool: " + std::string(name)); }

}  // namespace

Result<ToolCallResult> dispatch_assistant_tool(const ToolContext& context, std::string_view name,
                                               const Json& arguments) {
  if (name == "room_draft") return run_room_draft(context, arguments);
  if (name == "create_document") return run_create_document(arguments);
  if (name == "create_spreadsheet") return run_create_spreadsheet(context, arguments);
  if (context.kv) {
    if (auto answered = run_redis_tool(context, name, arguments)) return std::move(*answered);
    return fail(AppError::query("unknown tool for a Redis connection: " + std::string(name)));
  }
  if (!context.sql) return fail(unknown_tool(name));
  if (name == "run_query") return run_query_tool(context, arguments);
  if (name == "create_chart") return create_chart_tool(context, arguments);
  if (name == "explain_query") return explain_query_tool(context, arguments);
  if (name == "list_tables") return list_tables_tool(context);
  if (name == "list_databases") return list_databases_tool(context);
  if (name == "search_schema") return search_schema_tool(context, arguments);
  if (name == "describe_table") return describe_table_tool(context, arguments);
  if (name == "propose_sql") return run_propose_sql(context, arguments);
  if (name == "list_grants") return run_list_grants(context, *context.sql, arguments);
  if (name == "schema_diff") return run_schema_diff(context, arguments);
  if (name == "create_table_map") return run_table_map_tool(context, arguments);
  if (auto answered = run_map_tool(context, name, arguments)) return std::move(*answered);
  if (std::ranges::find(kMapTools, name) != kMapTools.end()) {
    return fail(AppError::query("Data maps aren't available in this chat."));
  }
  if (auto answered = dispatch_server_tool(context, name, arguments)) return std::move(*answered);
  return fail(unknown_tool(name));
}

}  // namespace pelmar
