/*
 * Gives the assistant's tools the connection's data map as cut by its hidden-column gate. The
 * settings are read at the call, the gate is resolved from them, load_map supplies the full map,
 * and agent_view_of cuts it and keeps the view in the MapCache beside the map it came from. A
 * failure at any step ends the call, so the uncut map is never returned in place of the view.
 * Settings and gate failures carry fixed messages instead of their causes.
 */
#include "ai/tools/chat_map.hpp"

#include "ai/tools/tool_call.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/agent_map_view.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {

namespace {

Result<HiddenColumns> gate_for(const ToolContext& context, const ConnectionConfig& settings) {
  const RedactionPolicy policy = redaction_policy_from_profile(settings.assistant);
  // With nothing to redact no catalogue is needed, so this case works without a driver, a runtime
  // or a policy cache. Past this point all three are required.
  if (policy.redact.empty()) return resolve_hidden_columns(policy, PolicyCatalog{});
  if (!context.sql || context.runtime == nullptr || !context.policy_cache) {
    return fail(AppError::query(std::string(kGateUnreadable)));
  }
  auto catalog =
      load_policy_catalog(*context.runtime, context.read_limit, *context.policy_cache, settings, context.sql, policy);
  // The read's own message could quote what it was reading: it is dropped.
  if (!catalog) return fail(AppError::query(std::string(kGateUnreadable)));
  auto gate = resolve_hidden_columns(policy, **catalog);
  if (!gate) return fail(AppError::query(std::string(kGateUnreadable)));
  return gate;
}

}  // namespace

Result<ConnectionConfig> chat_connection_settings(const ToolContext& context) {
  if (!context.map_services || !context.map_services->settings) return context.connection;
  auto saved = context.map_services->settings();
  // Settings that can't be read, or that belong to another connection, are an error. Falling back
  // to the context's copy here could apply rules the user has since changed.
  if (!saved || saved->id != context.connection.id) return fail(AppError::query(std::string(kChatSettingsUnreadable)));
  return std::move(*saved);
}

Result<HiddenColumns> chat_column_gate(const ToolContext& context) {
  auto settings = chat_connection_settings(context);
  if (!settings) return fail(std::move(settings).error());
  return gate_for(context, *settings);
}

namespace {

// The connection's map as built or cached, before any cut.
Result<SharedDataMap> connection_map(const ToolContext& context, const ConnectionConfig& settings) {
  // Dereferences the services and the runtime unchecked, so callers must have passed has_chat_map
  // first. `load` only borrows `settings`, which has to outlive the call.
  const auto& services = context.map_services;
  const MapLoad load{.key = services->cache_key,
                     .driver = context.sql,
                     .history = services->history,
                     .config = &settings,
                     .catalog_slot = context.policy_cache.get(),
                     .refresh = false};
  return load_map(*context.runtime, *services->cache, *services->store, load);
}

bool has_chat_map(const ToolContext& context) {
  return context.map_services && context.sql && context.runtime != nullptr;
}

constexpr std::string_view kAgentViewKind = "agent view";

// Made once per cached map and hidden-column set: on a large map the view costs more than most tools' own work.
// Only an equal set finds it, so a changed setting makes a new one.
SharedDataMap agent_view_of(const ToolContext& context, const SharedDataMap& map, const HiddenColumns& gate) {
  MapCache& cache = *context.map_services->cache;
  const std::string& key = context.map_services->cache_key;
  for (const DerivedMap& made : cache.derived(key, map)) {
    // The kind is compared before the cast because made_for has lost its type: the kind is what
    // says that a HiddenColumns is behind it. Anything kept under this kind must store that type.
    if (made.kind == kAgentViewKind && *std::static_pointer_cast<const HiddenColumns>(made.made_for) == gate) {
      return made.map;
    }
  }
  auto view = std::make_shared<const DataMap>(agent_map_view(gate, *map));
  // Stored with its own copy of the gate, so later comparisons don't depend on the caller's object
  // still being there.
  cache.keep_derived(key, map,
                     DerivedMap{std::string(kAgentViewKind), std::make_shared<const HiddenColumns>(gate), view});
  return view;
}

}  // namespace

Result<SharedDataMap> chat_map(const ToolContext& context) {
  if (!has_chat_map(context)) return fail(AppError::query(std::string(kNoChatMaps)));
  // One reading of the settings serves both the map and the gate, so the two can't disagree within
  // a call.
  auto settings = chat_connection_settings(context);
  if (!settings) return fail(std::move(settings).error());
  auto map = connection_map(context, *settings);
  if (!map) return fail(std::move(map).error());
  auto gate = gate_for(context, *settings);
  if (!gate) return fail(std::move(gate).error());
  return agent_view_of(context, *map, *gate);
}

// One cut under the gate read first: cutting the cut again under the same
// settings changes nothing and costs a second pass over a large map.
Result<ChatMapView> chat_map_view(const ToolContext& context) {
  // As the gate comes first, its failure is the one reported even in a chat that has no maps.
  auto gate = chat_column_gate(context);
  if (!gate) return fail(std::move(gate).error());
  if (!has_chat_map(context)) return fail(AppError::query(std::string(kNoChatMaps)));
  auto settings = chat_connection_settings(context);
  if (!settings) return fail(std::move(settings).error());
  auto map = connection_map(context, *settings);
  if (!map) return fail(std::move(map).error());
  // Braces evaluate left to right, so the view is made from the gate before the gate is moved out.
  // With the members swapped, the view would be cut by a moved-from gate.
  return ChatMapView{agent_view_of(context, *map, *gate), std::move(*gate)};
}

// Doesn't check the runtime, which must be set before this is called.
LinkReads chat_map_reads(const ToolContext& context) {
  return {*context.runtime, context.sql, context.connection.engine,
          read_only_gate(*context.runtime, context.sql, context.connection.engine)};
}

void install_chat_map(const std::shared_ptr<ToolContext>& context) {
  if (!context->map_services) return;
  // The context owns this function, so a shared pointer in the capture would be a cycle and the
  // context would never be freed. A call made after the context is gone gets the same message as a
  // chat without maps.
  context->chat_map = [weak = std::weak_ptr<const ToolContext>(context)]() -> Result<SharedDataMap> {
    const auto held = weak.lock();
    if (!held) return fail(AppError::query(std::string(kNoChatMaps)));
    return chat_map(*held);
  };
}

}  // namespace pelmar
