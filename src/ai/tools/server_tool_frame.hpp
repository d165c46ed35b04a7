// What the server tools' handlers share; internal to the tools folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

struct DbObject;
struct StructColumn;
struct TableStructure;
struct ObjArgs;

inline constexpr std::string_view kMaskedStatementsNote =
    "‹redacted›: some statement texts are masked by the user's redaction policy (they could reach hidden columns). "
    "Don't try to recover them.";

// One read of a tool on a session of its own, in a verified read-only
// transaction under the call's time limit.
template <class Body>
auto read_server(const ToolContext& context, Body&& body) {
  return run_read_only(*context.runtime, *context.sql, context.connection.engine, context.read_limit, context.stop,
                       std::forward<Body>(body));
}

// Compact, keys in ascending order.
std::string compact_json(const nlohmann::json& value);
nlohmann::json member_or_null(const nlohmann::json& row, std::string_view key);
nlohmann::json text_columns(std::initializer_list<std::string_view> names);

// The column named exactly, else the first equal ignoring ASCII case; none.
const StructColumn* find_table_column(const TableStructure& structure, std::string_view wanted);

// Every object the arguments name, in the catalogue's order; never empty.
Result<std::vector<DbObject>> resolve_object_arg(const ToolContext& context, const ObjArgs& args);
// Whether the word ("routine", "Materialized_View", …) names the kind.
bool parse_object_kind_word(ObjectKind kind, std::string_view word);
AppError ambiguous_name_error(const std::vector<DbObject>& objects);

// The three server tools of code objects and the statistics tools.
Result<ToolCallResult> top_queries_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> table_stats_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> list_routines_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> find_references_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> get_dependencies_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> profile_column_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> hypothetical_index_tool(const ToolContext& context, const nlohmann::json& arguments);
Result<ToolCallResult> get_ddl_tool(const ToolContext& context, const nlohmann::json& arguments);

}  // namespace pelmar
