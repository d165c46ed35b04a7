// The tools of a chat on a Redis connection (key scan, value, key and
// server facts) and the room draft, which every chat has. The Redis tools
// only read, through the context's KvDriver; the model's copy of a value is
// masked as the connection's assistant profile asks, the panel's is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

// "redis_scan", "redis_get" or "redis_info" on the context's KvDriver;
// nothing for another name.
std::optional<Result<ToolCallResult>> run_redis_tool(const ToolContext& context, std::string_view name,
                                                     const nlohmann::json& arguments);

// Hands the draft to the owner of the session's open room; without one it
// answers "No agent room is open in this session".
Result<ToolCallResult> run_room_draft(const ToolContext& context, const nlohmann::json& arguments);

// Helpers over INFO texts: the value of the first "used_memory_human:" line,
// and the "db..." lines of INFO keyspace, both cut at LF (a CR before it dropped).
std::optional<std::string> used_memory_human(std::string_view text);
std::vector<std::string> keyspace_lines(std::string_view text);

// The definitions of redis_scan, redis_get and redis_info, in that order.
nlohmann::json redis_tool_list();
nlohmann::json room_draft_tool();

}  // namespace pelmar
