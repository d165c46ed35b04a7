/*
 * Answers an outside agent's question about a connection's data map as clipped JSON text.
 * datamap_tool checks the arguments, opens the connection and settles which columns are hidden
 * before it asks for a map. It records what the map depends on in a MapVersion first, then
 * DatamapBuilds hands out the kept map, joins a running build or starts one. The shared map is
 * never answered from directly: each call derives its own view through its gate, and
 * run_datamap_tool works on that view. The finished answer passes agent_view_json once more before
 * it is returned.
 */
#include "mcp/datamap_tool.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/tools/agent_data.hpp"
#include "ai/tools/map_data_tools.hpp"
#include "ai/tools/map_tools.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/suggest.hpp"
#include "gate/allow/known_names.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/agent_map_view.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "mcp/mcp_connections.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"
#include "storymap/map_parts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;
using SharedMap = std::shared_ptr<const DataMap>;

// Feeds the early check, the schema's enum and the error text. A new action also needs a branch in
// run_datamap_tool, or it passes the check and still ends as unknown.
constexpr std::array<std::string_view, 4> kActions = {"search", "neighbors", "path", "domains"};
// Limits how much of the caller's own text the unknown-action error repeats.
constexpr std::size_t kQuotedActionChars = 40;

// Text made only of white space counts as missing, but accepted text is returned untrimmed: "
// orders " keeps its spaces. The type is tested before get_ref, which throws on a value that isn't
// a string.
Result<std::string> required_argument(const Json& arguments, std::string_view name) {
  const auto found = arguments.is_object() ? arguments.find(name) : arguments.end();
  if (found != arguments.end() && found->is_string() &&
      !trim_unicode_white_space(found->get_ref<const std::string&>()).empty()) {
    return found->get<std::string>();
  }
  return fail(AppError::query("missing argument: " + std::string(name)));
}

// A missing or non-text action becomes empty text, which isn't in kActions, so the caller gets the
// unknown-action error rather than a separate one.
std::string action_of(const Json& arguments) {
  const auto found = arguments.is_object() ? arguments.find("action") : arguments.end();
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Works out the hidden columns for this call. Any failure refuses the call, because going on
// without the gate would answer from a map whose hidden columns aren't known.
Result<HiddenColumns> connection_gate(McpContext& context, PolicyCache& slot, const ConnectionConfig& config,
                                      const std::shared_ptr<SqlDriver>& driver) {
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  // With nothing to redact the catalog isn't read, so an empty one is enough and the slot stays
  // unfilled.
  if (policy.redact.empty()) return resolve_hidden_columns(policy, PolicyCatalog{});
  auto catalog = load_policy_catalog(context.runtime(), kMapReadLimit, slot, config, driver, policy);
  // The read's own message could quote what it was reading: it is dropped.
  if (!catalog) return fail(AppError::query(std::string(kGateUnreadable)));
  auto gate = resolve_hidden_columns(policy, **catalog);
  // The resolver's own message is replaced by the same fixed text.
  if (!gate) return fail(AppError::query(std::string(kGateUnreadable)));
  return gate;
}

Result<Json> neighbors_action(const DataMap& view, const HiddenColumns& hidden, const Json& arguments) {
  auto id = required_argument(arguments, "id");
  if (!id) return fail(std::move(id).error());
  std::string node = *id;
  // The id is tried as a table name first and only then as a node id, so a failed name lookup
  // isn't an error yet and its message is dropped.
  if (auto table = resolve_table_name(view, *id)) {
    node = std::move(*table);
  } else if (!agent_node_view(view, hidden, *id)) {
    return fail(AppError::query("unknown object: use an id from search"));
  }
  return neighbors_answer(view, hidden, node, 1).value;
}

Json domains_action(const DataMap& view, const MapStore& store, const ConnectionConfig& config) {
  auto loaded = load_domains(store, config.id);
  // Domains that can't be loaded count as none: the answer then still carries the suggestions,
  // computed against an empty list.
  const std::vector<Domain> domains = loaded ? std::move(*loaded) : std::vector<Domain>{};
  Json answer = domains_json(view, domains, suggest_domains(view, domains));
  // contracts_json returns an object of its own; just its list is lifted out, so the answer stays
  // one flat object.
  answer["contracts"] = contracts_json(view, find_contracts(view, domains))["contracts"];
  return answer;
}

// Links only named like references are left out for outside agents.
Result<DatamapAnswer> path_action(const DataMap& view, Engine engine, const Json& arguments) {
  // One end is read and resolved before the other is looked at, so a call that lacks both names
  // only "from".
  auto from = required_argument(arguments, "from");
  if (!from) return fail(std::move(from).error());
  auto from_id = resolve_table_name(view, *from);
  if (!from_id) return fail(std::move(from_id).error());
  auto to = required_argument(arguments, "to");
  if (!to) return fail(std::move(to).error());
  auto to_id = resolve_table_name(view, *to);
  if (!to_id) return fail(std::move(to_id).error());
  ShownJoinPaths shown = shown_join_paths(engine, view, *from_id, *to_id, false);
  Json answer = paths_json(view, shown.paths);
  // The limit key is present only when shown_join_paths reports one.
  if (shown.limit) answer["limit"] = std::move(*shown.limit);
  // The aliases travel beside the JSON because the map doesn't contain them; datamap_tool adds
  // them to the known names before its last pass over the answer.
  return DatamapAnswer{std::move(answer), path_aliases(view, shown.paths)};
}

// How one call gets its map; shared_build decides it under the lock and acts on it after releasing
// the lock.
enum class MapShare : std::uint8_t { kept, builds, waits };

// One line per call on stderr, the MCP log: whether it answered from the kept map, built it or waited for the
// running build.
void log_build_share(std::string_view connection_id, MapShare share) {
  const std::string_view doing = share == MapShare::kept     ? "answering from the kept map of"
                                 : share == MapShare::builds ? "building the map of"
                                                             : "waiting for the running build of";
  std::cerr << fmt::format("pelmar: datamap: {} {}\n", doing, connection_id) << std::flush;
}

// Without a model or a fingerprint nothing can tell whether the catalog has changed since, so a
// map of such a version isn't kept.
bool dates_the_map(const MapVersion& version) { return version.catalog || !version.catalog_print.empty(); }

// A model is compared by pointer, so an equal model in another cache object doesn't match. Without
// one the fingerprints decide, and an empty fingerprint matches nothing, not even another empty
// one. The snapshot is left out on purpose of the comparison: the same fingerprint read at a later
// snapshot still means the same catalog.
bool same_version(const MapVersion& kept, const MapVersion& now) {
  const bool same_catalog =
      now.catalog ? kept.catalog == now.catalog : !now.catalog_print.empty() && kept.catalog_print == now.catalog_print;
  return same_catalog && kept.config == now.config && kept.store == now.store;
}

}  // namespace

// Builds one "name/size/time" entry per file: m.json with 120 bytes, written at tick 5, gives
// "m.json/120/5". A folder that is refused, can't be listed or is empty gives an empty stamp.
std::string map_store_stamp(const MapStore& store, const std::string& connection_id) {
  Result<std::filesystem::path> folder = connection_store_dir(store.root, connection_id);
  if (!folder) return {};
  std::vector<std::string> files;
  std::error_code error;
  // The error_code forms of the constructor and increment end the loop on failure where a
  // range-for would throw.
  for (std::filesystem::directory_iterator each(*folder, error), end; !error && each != end; each.increment(error)) {
    // Each entry has its own error codes: a file that vanishes between listing and reading is
    // skipped without setting the code that ends the loop.
    std::error_code size_error;
    std::error_code time_error;
    const std::uintmax_t size = each->file_size(size_error);
    const auto written = each->last_write_time(time_error);
    if (size_error || time_error) continue;
    files.push_back(
        fmt::format("{}/{}/{}", each->path().filename().string(), size, written.time_since_epoch().count()));
  }
  // Directory order is unspecified; unsorted, the same files could give two different stamps and
  // force a needless build.
  std::ranges::sort(files);
  return fmt::format("{}", fmt::join(files, "\n"));
}

// One mutex guards both maps, so a caller sees a build leave running and its map enter kept as a
// single step.
struct DatamapBuilds::Impl {
  struct Kept {
    MapVersion version;
    SharedMap map;
  };
  std::mutex mutex;
  std::map<std::string, std::shared_future<Result<SharedMap>>> running;  // guarded by mutex
  std::map<std::string, Kept> kept;                                      // guarded by mutex
};

DatamapBuilds::DatamapBuilds() : impl_(std::make_unique<Impl>()) {}
DatamapBuilds::~DatamapBuilds() = default;

// The caller that finds neither a matching map nor a running build becomes the builder; the others
// wait on its future. The lock is held for the lookups and the bookkeeping but not during the
// build, so calls for other connections aren't held up.
Result<SharedMap> DatamapBuilds::shared_build(const std::string& connection_id, const MapVersion& version,
                                              const Build& build) {
  std::promise<Result<SharedMap>> promise;
  std::shared_future<Result<SharedMap>> running;
  SharedMap kept;
  // Stays at waits unless one of the other two branches below is taken.
  MapShare share = MapShare::waits;
  {
    // Looking up and registering happen under one lock; otherwise two calls could both find
    // nothing running and both build.
    const std::lock_guard lock(impl_->mutex);
    const auto found_kept = impl_->kept.find(connection_id);
    const auto found = impl_->running.find(connection_id);
    if (found_kept != impl_->kept.end() && same_version(found_kept->second.version, version)) {
      kept = found_kept->second.map;
      share = MapShare::kept;
    } else if (found != impl_->running.end()) {
      // A running build is joined by connection id alone; the version this call carries isn't
      // compared with the builder's.
      running = found->second;
    } else {
      // A plain future can be read once; the shared one can be copied to any number of waiting
      // calls.
      running = promise.get_future().share();
      impl_->running.emplace(connection_id, running);
      share = MapShare::builds;
    }
  }
  log_build_share(connection_id, share);
  if (share == MapShare::kept) return kept;
  // Blocks without holding the lock, which the builder needs to finish. A failed build reaches the
  // waiting calls as the same error.
  if (share == MapShare::waits) return running.get();
  Result<SharedMap> built = build();
  {
    const std::lock_guard lock(impl_->mutex);
    // The entry goes before the promise is fulfilled, so a call arriving now compares versions
    // with the kept map or starts a build instead of joining a finished one.
    impl_->running.erase(connection_id);
    // A map with steps that failed is read afresh by the next call.
    if (built && dates_the_map(version) && failed_step_notes(**built).empty()) {
      impl_->kept[connection_id] = Impl::Kept{version, *built};
    } else {
      // A build that failed, is incomplete or can't be dated also drops the older map for this
      // connection.
      impl_->kept.erase(connection_id);
    }
  }
  // Wakes the waiting calls after the lock is released.
  promise.set_value(built);
  return built;
}

// Returns a copy, as the entry may be replaced once the lock is released. The caller uses it to
// ask the server only for what moved since.
MapVersion DatamapBuilds::kept_version(const std::string& connection_id) const {
  const std::lock_guard lock(impl_->mutex);
  const auto found = impl_->kept.find(connection_id);
  return found == impl_->kept.end() ? MapVersion{} : found->second.version;
}

// For "tables" the text reads: unknown action 'tables': use one of search, neighbors, path,
// domains.
AppError unknown_map_action_error(std::string_view action) {
  std::string actions;
  for (const std::string_view name : kActions) actions += (actions.empty() ? "" : ", ") + std::string(name);
  return AppError::query(
      fmt::format("unknown action '{}': use one of {}", first_chars(action, kQuotedActionChars), actions));
}

// Only connection and action are marked required, since the other arguments depend on the action;
// required_argument checks those when the action runs.
Json datamap_tool_schema(const Json& connection_property) {
  const auto text = [](std::string_view description) { return Json{{"description", description}, {"type", "string"}}; };
  return Json{
      {"description",
       "Read-only questions about a database's evidence graph (Pelmar's graph of tables, views, routines and the "
       "links between them, plus the team's domains). action: search {query} — objects whose name matches; "
       "neighbors {id} — links around an object with their evidence and strength (proven, observed, claim, "
       "assumed); path {from, to} — ways to join two tables, with the JOIN; domains — domains with owners, "
       "contracts and suggested groupings (labelled). Never returns rows or values; columns the user hid are never "
       "shown."},
      {"inputSchema", Json{{"properties", Json{{"action", Json{{"description", "search | neighbors | path | domains"},
                                                               {"enum", kActions},
                                                               {"type", "string"}}},
                                               {"connection", connection_property},
                                               {"from", text("path: a table id or name")},
                                               {"id", text("neighbors: a node id from search, or a table name")},
                                               {"query", text("search: words to look for")},
                                               {"to", text("path: a table id or name")}}},
                           {"required", Json::array({"connection", "action"})},
                           {"type", "object"}}},
      {"name", "datamap"}};
}

// Expects a view already made for this gate. Argument errors come back as results, and only path
// fills own_names.
Result<DatamapAnswer> run_datamap_tool(const DataMap& view, const HiddenColumns& hidden, const MapStore& store,
                                       const ConnectionConfig& config, std::string_view action, const Json& arguments) {
  if (action == "search") {
    auto query = required_argument(arguments, "query");
    if (!query) return fail(std::move(query).error());
    // The search is confined to these kinds of object.
    const std::vector<std::string> kinds = {"table", "view", "materialized_view", "routine", "trigger", "column"};
    auto found = search_map(view, hidden, *query, kinds, {});
    if (!found) return fail(std::move(found).error());
    return DatamapAnswer{std::move(found->value), {}};
  }
  if (action == "neighbors") {
    auto links = neighbors_action(view, hidden, arguments);
    if (!links) return fail(std::move(links).error());
    return DatamapAnswer{std::move(*links), {}};
  }
  if (action == "domains") return DatamapAnswer{domains_action(view, store, config), {}};
  if (action == "path") return path_action(view, config.engine, arguments);
  // Reached by callers that don't check the action beforehand, as datamap_tool does.
  return fail(unknown_map_action_error(action));
}

namespace {

// Where nothing is hidden no model is kept, so the catalog's own fingerprint
// dates the map, read as a model's is: on PostgreSQL the server sums its
// catalog only when its snapshot moved since the kept map's was read.
// Empty where the engine has none or it can't be read: the map is then
// built afresh, as the call's own reads say what fails.
std::pair<std::string, std::string> catalog_print(McpContext& context, const ConnectionConfig& config,
                                                  SqlDriver& driver, const std::string& kept_print,
                                                  const std::string& kept_snapshot) {
  if (!has_policy_fingerprint(config.engine)) return {};
  // The kept snapshot is passed on only together with a kept fingerprint, because an "unchanged"
  // reply is useful only when there is a fingerprint to reuse.
  const std::string since = kept_print.empty() ? std::string() : kept_snapshot;
  Result<std::optional<PolicyFingerprint>> read =
      read_policy_fingerprint(context.runtime(), driver, config.engine, kMapReadLimit, since);
  if (!read || !*read) return {};
  PolicyFingerprint& now = **read;
  // No text means the snapshot hasn't moved. With ("p1", "s1") kept, the same pair is returned and
  // the kept map matches again; with nothing to compare against, the result is empty.
  if (!now.text) return since.empty() ? std::pair<std::string, std::string>() : std::pair{kept_print, kept_snapshot};
  return {std::move(*now.text), std::move(now.snapshot)};
}

}  // namespace

// The order matters: arguments, connection, gate, version, map, view, answer. A call refused at
// the gate builds no map, and the version is taken before the build.
Result<std::string> datamap_tool(McpContext& context, const Json& arguments, const std::stop_token& stop) {
  auto name = required_text_arg(arguments, "connection");
  if (!name) return fail(std::move(name).error());
  const std::string action = action_of(arguments);
  // Checked before the connection is opened, so a mistyped action costs no database work.
  if (std::ranges::find(kActions, action) == kActions.end()) return fail(unknown_map_action_error(action));
  auto connection = open_mcp_connection(context, *name, stop);
  if (!connection) return fail(std::move(connection).error());
  if (!connection->sql) return fail(AppError::query("this is a Redis connection — use redis_scan / redis_get"));
  const ConnectionConfig& config = connection->config;
  // The model the server keeps for the connection, as every tool call's; a
  // fingerprint that can't be read leaves the catalog read to refuse.
  auto kept = context.tools().policies().current(context.runtime(), kMapReadLimit, config, connection->sql);
  // When no kept model is available this call gets an empty cache of its own, which both the gate
  // and the map load then use.
  auto slot = kept ? std::move(*kept) : std::make_shared<PolicyCache>();
  auto gate = connection_gate(context, *slot, config, connection->sql);
  if (!gate) return fail(std::move(gate).error());
  const MapStore store = new_map_store(context.data_dir() / "maps");
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  // Only a model some fingerprint vouches for dates the map.
  const bool dated = kept && !policy.redact.empty() && context.tools().policies().kept(config, policy) == slot;
  MapVersion version{dated ? slot : nullptr, config_fingerprint(config), map_store_stamp(store, config.id), {}, {}};
  // With nothing hidden there is no model to date the map, so the catalog's fingerprint takes its
  // place, read relative to the kept map's.
  if (policy.redact.empty()) {
    const MapVersion kept_map = context.tools().datamap_builds().kept_version(config.id);
    std::tie(version.catalog_print, version.catalog_snapshot) =
        catalog_print(context, config, *connection->sql, kept_map.catalog_print, kept_map.catalog_snapshot);
  }
  // Capturing by reference works because shared_build runs the function within this call, if at
  // all; waiting calls receive only its result.
  auto map = context.tools().datamap_builds().shared_build(config.id, version, [&]() -> Result<SharedMap> {
    // A cache of its own per build: the map is kept by its version, not by the cache.
    MapCache cache;
    const std::string key = "mcp:" + config.id;  // the load holds only a view of it
    const MapLoad load{.key = key,
                       .driver = connection->sql,
                       .history = nullptr,
                       .config = &config,
                       .catalog_slot = slot.get(),
                       .refresh = true};
    return load_map(context.runtime(), cache, store, load);
  });
  if (!map) return fail(agent_status_text(map.error()));
  // The map is shared between calls, so hidden columns are applied to a view of this call's own
  // and the shared map stays untouched.
  const DataMap view = agent_map_view(*gate, **map);
  auto answer = run_datamap_tool(view, *gate, store, config, action, arguments);
  if (!answer) return fail(agent_status_text(answer.error()));
  // Steps that failed (the server ended the session mid-build) leave tables without columns or links: the
  // answer says so instead of passing for a whole map.
  if (const std::vector<std::string> failed = failed_step_notes(**map); !failed.empty()) {
    answer->value["incomplete"] = fmt::format(
        "Part of the map couldn't be read ({}): tables may lack columns and links. Ask again to read it afresh.",
        fmt::join(failed, "; "));
  }
  KnownNames known = known_name_set(view);
  // Aliases are lower-cased before they join the known names that agent_view_json is given.
  for (const std::string& name : answer->own_names) known.insert(unicode_lower(name));
  const Json shown = agent_view_json(answer->value, *gate, config.engine, known, true);
  // Bytes that aren't valid UTF-8 are replaced, where the default handler would throw. The length
  // limit applies to the serialized text, indentation included.
  return clip_chars(shown.dump(2, ' ', false, Json::error_handler_t::replace), kDatamapAnswerChars);
}

}  // namespace pelmar
