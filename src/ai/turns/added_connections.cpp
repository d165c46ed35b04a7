/*
 * Turns the connection ids a chat asks for into configs paired with live connections, or into the
 * first error that stops the turn. Checks on the request itself come before the saved list is
 * read, and then each id passes its own checks in request order, so the error names the earliest
 * id that fails. The summaries and the prompt text are built later from configs already resolved
 * and look nothing up again.
 */
#include "ai/turns/added_connections.hpp"

#include <algorithm>

#include "ai/context/turn_context.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"

namespace pelmar {

// Access being off is tested first, so a production connection with access off gets the message
// about AI access, not the one about production.
Result<void> check_assistant_access(const ConnectionConfig& config) {
  if (config.mcp_access == McpAccess::off) {
    return fail(AppError::query("AI access is off for \u201c" + config.name +
                                "\u201d (Settings \u2192 AI agents). Turn it on to use the assistant here."));
  }
  if (config.is_production && !config.assistant.allow_on_production) {
    return fail(AppError::query("\u201c" + config.name +
                                "\u201d is a production connection. Allow the assistant on it first (edit the "
                                "connection \u2192 Assistant)."));
  }
  return {};
}

Result<std::vector<AddedConnection>> resolve_added_connections(const std::vector<std::string>& ids,
                                                               const ConnectionConfig& chat,
                                                               std::string_view owner_label,
                                                               const SavedConnectionsRead& saved,
                                                               const LiveConnectionLookup& live) {
  // The chat's own id is dropped without being stored, so it doesn't separate repeats: a, chat, a
  // leaves a single a.
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    // Only neighbouring repeats collapse: a, b, a adds a twice.
    if (id != chat.id && (wanted.empty() || wanted.back() != id)) wanted.push_back(id);
  }
  // This comes before the Redis check, so a Redis chat that adds nothing, or only itself, still
  // starts.
  if (wanted.empty()) return std::vector<AddedConnection>{};
  if (chat.engine == Engine::redis) return fail(AppError::query("A Redis chat can't add connections for comparison."));
  // The limit applies to what is left after dropping: a, a, b, c and the chat's own id count as
  // three and pass.
  if (wanted.size() > kMaxAddedConnections) {
    return fail(
        AppError::query("At most " + std::to_string(kMaxAddedConnections) + " connections can be added to a chat."));
  }
  auto configs = saved();
  if (!configs) return fail(std::move(configs).error());
  std::vector<AddedConnection> added;
  for (const auto& id : wanted) {
    const auto found = std::ranges::find(*configs, id, &ConnectionConfig::id);
    if (found == configs->end()) {
      return fail(AppError::query("A connection added to this chat no longer exists \u2014 remove it from the chat."));
    }
    // Access is checked before the engine, so a Redis connection with access off reports the
    // access error.
    if (auto allowed = check_assistant_access(*found); !allowed) return fail(std::move(allowed).error());
    if (found->engine == Engine::redis) {
      return fail(AppError::query("\u201c" + found->name +
                                  "\u201d is a Redis connection: only SQL connections can be added for comparison."));
    }
    // The key joins owner and id, as in "main:idle" for owner "main".
    auto connection = live(std::string(owner_label) + ":" + id);
    if (!connection) {
      return fail(AppError::connection_failed("\u201c" + found->name +
                                              "\u201d isn't connected \u2014 connect it, or remove it from the chat."));
    }
    // The config is copied because the list it was found in ends with this call. Each entry gets a
    // new policy cache, shared with no other entry.
    added.push_back(AddedConnection{*found, std::move(connection), std::make_shared<PolicyCache>()});
  }
  return added;
}

std::vector<AddedConnectionSummary> summarize_added_connections(const std::vector<AddedConnection>& added) {
  std::vector<AddedConnectionSummary> summaries;
  summaries.reserve(added.size());
  for (const auto& connection : added) {
    const ConnectionConfig& config = connection.config;
    // The values follow the field order of the summary. Production and read-only are neighbouring
    // bools, so swapping them would still compile.
    summaries.push_back({config.id, config.name, config.is_production, config.read_only, config.engine});
  }
  return summaries;
}

std::optional<std::string> added_connections_text(const ConnectionConfig& chat,
                                                  const std::vector<ConnectionConfig>& added) {
  // No value, unlike an empty string, lets gather_turn_message leave out the block and its blank
  // line.
  if (added.empty()) return std::nullopt;
  std::string labels;
  for (const auto& config : added) {
    if (!labels.empty()) labels += ", ";
    labels += comparison_connection_label(config);
  }
  return "[The user added " + labels +
         " to this chat for comparison: pass `connection` with that name to run_query, describe_table, list_tables or "
         "search_schema to read it (read-only, like this chat's connection \u201c" +
         chat.name +
         "\u201d). Write each query in that connection's own dialect. Any change is still only proposed (propose_sql "
         "with target_connection).]";
}

}  // namespace pelmar
