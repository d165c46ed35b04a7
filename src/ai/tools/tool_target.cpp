#include "ai/tools/tool_target.hpp"

#include <array>

#include <fmt/format.h>

#include "gate/policy/policy_loading.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotReachable =
    "connection must be this chat's connection or one the user added to this chat.";
// In the order the refusal names them.
constexpr std::array<std::string_view, 4> kAddressable = {"list_tables", "search_schema", "describe_table",
                                                          "run_query"};

bool names(const ConnectionConfig& connection, std::string_view text) {
  return connection.id == text || equals_ignoring_ascii_case(connection.name, text);
}

}  // namespace

ToolTarget resolve_tool_target(const ToolContext& context, std::string_view tool, const Json& arguments) {
  if (!arguments.is_object()) return ChatTarget{};
  const auto found = arguments.find("connection");
  if (found == arguments.end() || found->is_null()) return ChatTarget{};
  if (!found->is_string()) return TargetRefusal{std::string(kNotReachable)};
  const std::string_view text = trim_unicode_white_space(found->get_ref<const std::string&>());
  if (text.empty() || names(context.connection, text)) return ChatTarget{};
  const auto added = std::ranges::find_if(
      context.added, [text](const AddedConnection& candidate) { return names(candidate.config, text); });
  if (added == context.added.end()) return TargetRefusal{std::string(kNotReachable)};
  if (std::ranges::find(kAddressable, tool) == kAddressable.end()) {
    std::string allowed;
    for (const std::string_view name : kAddressable) allowed += (allowed.empty() ? "" : ", ") + std::string(name);
    return TargetRefusal{
        fmt::format("{} works on this chat's connection only; on “{}” use {}.", tool, added->config.name, allowed)};
  }
  ToolContext target = context;
  target.connection = added->config;
  // The driver is shared with its live connection, which stays open while the call holds it.
  target.sql = added->live ? std::shared_ptr<SqlDriver>(added->live, added->live->sql()) : nullptr;
  target.kv = nullptr;
  target.policy_cache = added->cache ? added->cache : std::make_shared<PolicyCache>();
  target.read_limit = assistant_policy_limit(added->config.assistant.timeout_secs);
  target.added.clear();
  // What the chat knows of its own server is not this one's.
  target.server_version.reset();
  // Nor are its data map and table maps.
  target.chat_map = nullptr;
  target.map_services = nullptr;
  target.stories = nullptr;
  target.analyze_allowed = !added->config.is_production || added->config.assistant.allow_analyze;
  Json remaining = arguments;
  remaining.erase("connection");
  return AddedTarget{std::move(target), std::move(remaining)};
}

void tag_tool_connection(ToolCallResult& result, const ToolContext& context) {
  if (!result.ui.is_object()) return;
  result.ui["connection"] = Json{{"id", context.connection.id},
                                 {"name", context.connection.name},
                                 {"production", context.connection.is_production}};
}

}  // namespace pelmar
