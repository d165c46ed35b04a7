/*
 * Puts together what a data-map command works on: the saved settings are loaded first, then the
 * calling window's live connection is looked up, and then a map is taken from the cache or built.
 * The resulting frame carries connection, map and policy catalog slot together, so the
 * hidden-column gate and the row reads that follow use the same catalog. A command that reads rows
 * loads its column gate from the frame first and passes it on to get its reads. A failing step
 * returns its error at once, while absent history merely counts as empty.
 */
#include "datamap_cmd/map_frame.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/map_links.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "history/history_store.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kMapHistoryEntries = 200;

// The store's operation lock is held for the whole search. A failed search gives an empty list, so
// trouble with the history does not stop a map from being built.
std::vector<HistoryEntry> history_of(HistoryStore& history, std::string_view connection_id) {
  std::lock_guard lock(history.operation_lock());
  auto page = history.search(connection_id, "", std::nullopt, kMapHistoryEntries, 0);
  return page ? std::move(page->entries) : std::vector<HistoryEntry>{};
}

}  // namespace

Result<CommandConnection> command_connection(const CallingWindow& window, AppHandle& app, std::string_view id) {
  auto store = managed<ConnectionStore>(app);
  if (!store) return fail(std::move(store).error());
  auto registry = managed<ConnectionRegistry>(app);
  if (!registry) return fail(std::move(registry).error());
  auto config = load_connection_profile(store->get(), id);
  if (!config) return fail(std::move(config).error());
  // Before the registry, so a saved Redis connection is refused even when closed.
  if (config->engine == Engine::redis) return fail(AppError::query(std::string(kNotSqlForMaps)));
  // The key joins window and connection id, so the lookup is for this window's connection and not
  // just for the id.
  auto live = get_connection(registry->get(), scoped_key(window, id));
  if (!live) return fail(std::move(live).error());
  SqlDriver* driver = (*live)->sql();
  if (driver == nullptr) return fail(AppError::query(std::string(kNotSqlForMaps)));
  // Shares ownership with the live handle while pointing at the driver inside it: the driver is
  // never deleted by itself, and holding `shared` keeps the handle's object alive. It copies the
  // handle, so it must come before the move in the next statement.
  std::shared_ptr<SqlDriver> shared(*live, driver);
  return CommandConnection{std::move(*config), std::move(*live), std::move(shared)};
}

namespace {

// A change of the connection (a declared link saved, its settings edited)
// during a build keeps that map out of the cache; the command builds it
// again from the connection as it now is, and gives up only on one that
// keeps changing.
constexpr int kMapBuildAttempts = 3;

// One attempt, starting from the saved connection again, which is what lets a repeated call see
// settings that changed meanwhile.
Result<MapFrame> build_map_frame(const CallingWindow& window, AppHandle& app, std::string_view id, bool refresh) {
  auto connection = command_connection(window, app, id);
  if (!connection) return fail(std::move(connection).error());
  auto cache = managed<MapCache>(app);
  if (!cache) return fail(std::move(cache).error());
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  auto slot = kept_policy_cache(app, connection->config, connection->driver, kMapReadLimit);
  const std::string key = scoped_key(window, id);
  // Everything here is borrowed: the key, the settings, the slot and the captured `app` and `id`
  // belong to this call. So the connection and the slot are moved into the frame only after
  // `load_map` has returned.
  const MapLoad load{.key = key,
                     .driver = connection->driver,
                     .history = [&app, id] { return recent_history_for_map(app, id); },
                     .config = &connection->config,
                     .catalog_slot = slot.get(),
                     .refresh = refresh};
  auto map = load_map(app.runtime(), cache->get(), store->get(), load);
  if (!map) return fail(std::move(map).error());
  return MapFrame{std::move(*connection), std::move(*map), std::move(slot)};
}

}  // namespace

// Retries only the error whose message equals `kMapChangedMessage`; any other error is returned at
// once. If attempts 1 and 2 both end with that message, the third result is returned whatever it
// is. The comparison is by text, so an error that should be retried must carry that constant
// unaltered.
Result<MapFrame> map_for_command(const CallingWindow& window, AppHandle& app, std::string_view id, bool refresh) {
  for (int attempt = 1;; ++attempt) {
    auto frame = build_map_frame(window, app, id, refresh);
    if (frame || attempt == kMapBuildAttempts || frame.error().message != kMapChangedMessage) return frame;
  }
}

// A set-up without a history store gives an empty list here, not the error that `managed` would
// return.
std::vector<HistoryEntry> recent_history_for_map(AppHandle& app, std::string_view connection_id) {
  HistoryStore* history = app.states().find<HistoryStore>();
  if (history == nullptr) return {};
  return history_of(*history, connection_id);
}

// A missing store and a failed read both come back as nullopt; the caller cannot tell them apart.
std::optional<ConnectionConfig> saved_config_for_map(AppHandle& app, std::string_view connection_id) {
  ConnectionStore* store = app.states().find<ConnectionStore>();
  if (store == nullptr) return std::nullopt;
  auto saved = read_saved_profile(*store, connection_id);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

namespace {

// The mutex guards the catalog pointer against a load on another thread. The answer describes the
// moment of the check only.
bool catalog_is_read(const std::shared_ptr<PolicyCache>& cache) {
  if (!cache) return false;
  const std::scoped_lock lock(cache->catalog_mutex);
  return cache->catalog != nullptr;
}

}  // namespace

Result<MapFrame> map_for_read(const CallingWindow& window, AppHandle& app, std::string_view id) {
  KeptPolicyCaches* kept = app.states().find<KeptPolicyCaches>();
  auto cache = managed<MapCache>(app);
  // Without either state the shortcut is off and the ordinary path decides; if it is the map cache
  // that is missing, that path returns the error for it.
  if (kept == nullptr || !cache) return map_for_command(window, app, id, false);
  auto connection = command_connection(window, app, id);
  if (!connection) return fail(std::move(connection).error());
  std::shared_ptr<PolicyCache> slot =
      kept->kept(connection->config, redaction_policy_from_profile(connection->config.assistant));
  // Both halves must be there: a cached map is not even looked for until the slot's catalog is
  // read. The lookup passes the fingerprint of the settings just loaded, so the map is asked for
  // under the connection as it is now. An empty map falls through to the ordinary path, which
  // loads the connection afresh.
  SharedDataMap map = catalog_is_read(slot)
                          ? cached_map(cache->get(), scoped_key(window, id), config_fingerprint(connection->config))
                          : SharedDataMap();
  if (!map) return map_for_command(window, app, id, false);
  return MapFrame{std::move(*connection), std::move(map), std::move(slot)};
}

// The frame must have a catalog slot, as it is dereferenced here without a test; `kept_type_code`
// does accept a frame with none.
Result<HiddenColumns> load_column_gate(AppHandle& app, const MapFrame& frame) {
  return load_column_gate(app, frame, *frame.catalog_slot);
}

Result<HiddenColumns> load_column_gate(AppHandle& app, const MapFrame& frame, PolicyCache& cache) {
  const ConnectionConfig& config = frame.connection.config;
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  if (policy.redact.empty()) return resolve_hidden_columns(policy, PolicyCatalog{});
  auto catalog = load_policy_catalog(app.runtime(), kMapReadLimit, cache, config, frame.connection.driver, policy);
  // The read's own message could quote what it was reading: it is dropped.
  if (!catalog) return fail(AppError::query(std::string(kGateUnreadable)));
  auto gate = resolve_hidden_columns(policy, **catalog);
  // A gate that cannot be resolved is an error and not an empty gate, since an empty one would
  // read as "nothing is hidden".
  if (!gate) return fail(AppError::query(std::string(kGateUnreadable)));
  return gate;
}

namespace {

// What the frame's catalog, read for this command's gate or kept current for the connection, says of the
// database's own type code; unknown before that catalog is read.
std::optional<bool> kept_type_code(const MapFrame& frame) {
  if (!frame.catalog_slot) return std::nullopt;
  const std::scoped_lock lock(frame.catalog_slot->catalog_mutex);
  if (!frame.catalog_slot->catalog) return std::nullopt;
  return frame.catalog_slot->catalog->type_code;
}

}  // namespace

LinkReads map_reads(AppHandle& app, const MapFrame& frame, const HiddenColumns& gate) {
  const Engine engine = frame.connection.config.engine;
  // Either reason is enough: a read-only connection that hides nothing is still gated, and so is a
  // writable one with a hidden column.
  const bool gated = frame.connection.config.read_only || may_hide_anything(gate);
  if (!gated) return {app.runtime(), frame.connection.driver, engine, reads_as_user()};
  // The type code can still be unknown here: with no pattern to redact, `load_column_gate` returns
  // before it loads a catalog.
  return {app.runtime(), frame.connection.driver, engine,
          read_only_gate(app.runtime(), frame.connection.driver, engine, kept_type_code(frame))};
}

bool is_table_like(NodeKind kind) {
  return kind == NodeKind::table || kind == NodeKind::view || kind == NodeKind::materialized_view;
}

const MapNode* find_node(const DataMap& map, std::string_view id) {
  // A built map keeps its nodes in id order, so most are found by halves;
  // a map in any other order is still searched through.
  const auto at = std::ranges::lower_bound(map.nodes, id, std::less<>(), &MapNode::id);
  // `lower_bound` gives the first id not less than the wanted one, which may be a different id, so
  // equality is checked. A miss here does not prove absence, and an id that is nowhere costs a
  // full scan. The pointer returned is into `map.nodes` and lasts only as long as that vector is
  // unchanged.
  if (at != map.nodes.end() && at->id == id) return &*at;
  const auto found = std::ranges::find(map.nodes, id, &MapNode::id);
  return found == map.nodes.end() ? nullptr : &*found;
}

// An id that is missing and an id of another kind, such as a column, end in the same error.
Result<TableInfo> find_table_node(const DataMap& map, std::string_view node_id) {
  if (const MapNode* node = find_node(map, node_id)) {
    if (auto table = table_ref_of_node(*node)) return std::move(*table);
  }
  return fail(AppError::query(std::string(kTableNotInMap)));
}

}  // namespace pelmar
