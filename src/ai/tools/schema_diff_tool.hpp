// The assistant's schema_diff tool: the migration (with its summary,
// warnings and down script) that makes one of the chat's SQL connections
// match another, read from both catalogs. Nothing is run or applied.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"
#include "code_objects/object_script.hpp"

namespace pelmar {

// A connection of the chat: its record, its SQL driver (null for Redis) and
// the cache of its policy catalog (null for the chat's own, the context's).
struct ChatConnection {
  const ConnectionConfig* connection = nullptr;
  std::shared_ptr<SqlDriver> sql;
  std::shared_ptr<PolicyCache> policy_cache = nullptr;
};

// No name or a blank one: the chat's connection; else the chat's, then each
// added connection in order, by exact id or by name ignoring ASCII case.
Result<ChatConnection> resolve_chat_connection(const ToolContext& context, const std::optional<std::string>& name);

Result<ToolCallResult> run_schema_diff(const ToolContext& context, const nlohmann::json& arguments);

nlohmann::json schema_diff_tool();

}  // namespace pelmar
