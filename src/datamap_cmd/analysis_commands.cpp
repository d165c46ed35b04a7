/*
 * Handlers for the link-analysis commands and the table that registers them. Each handler first
 * gets a frame, holding the connection and its map, for the calling window; those that read rows
 * or name columns in SQL then load a column gate and pass it on with the frame. The real work is
 * done by the join-path, measuring, verifying, following and drafting functions, and the first
 * error ends the command. Verifying is the one analysis here that saves its outcome, after which
 * cached maps may have to be dropped.
 */
#include "datamap_cmd/analysis_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "datamap/join_paths.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/duplicates.hpp"
#include "datamap_cmd/follow.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/link_measure.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/promotion.hpp"

namespace pelmar {
namespace {

// Used when the caller sends no k.
constexpr std::uint64_t kDefaultJoinPaths = 3;

Result<std::vector<JoinPath>> datamap_paths(std::string id, std::string from, std::string to,
                                            std::optional<std::uint64_t> k, std::optional<bool> include_assumed,
                                            CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  // Both ends are looked up before the search, so an unknown table is reported as an error and not
  // as an empty list of paths.
  for (const std::string& end : {from, to}) {
    if (auto table = find_table_node(*frame->map, end); !table) return fail(std::move(table).error());
  }
  // Larger counts are clamped by the search; this only keeps the cast safe.
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(k.value_or(kDefaultJoinPaths), kMostJoinPaths + 1));
  return paths_with_joins(frame->connection.config.engine, *frame->map, from, to, wanted,
                          include_assumed.value_or(false));
}

// Needs no column gate: the answer comes from the statement's text, the engine and the map,
// without a reader for the database.
Result<std::vector<std::string>> datamap_why_duplicates(std::string id, std::string sql, CallingWindow window,
                                                        AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  return explain_duplicates(sql, frame->connection.config.engine, *frame->map);
}

// Null when the map has no such edge. The pointer leads into map.edges and is valid while that map
// is alive and unchanged.
const Edge* edge_in_map(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find(map.edges, id, &Edge::id);
  return found == map.edges.end() ? nullptr : &*found;
}

// Checks one link against the data and saves what was found. The edge is looked up before anything
// is checked, so an unknown id costs no check.
Result<VerifyOutcome> datamap_verify(std::string id, std::string edge, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  const Edge* known = edge_in_map(*frame->map, edge);
  if (known == nullptr) return fail(AppError::query(std::string(kLinkNotInMap)));
  // A copy, so the check works on an edge of its own and not on a pointer into the map.
  const Edge link = *known;
  auto checked = verify_known_edge(map_reads(app, *frame, *gate), utc_now_rfc3339(), *gate, *frame->map, link);
  if (!checked) return fail(std::move(checked).error());
  auto store = managed<MapStore>(app);
  if (!store) return fail(std::move(store).error());
  // Saved before the cached maps are dropped. The other way round, a map rebuilt in between could
  // be cached without this outcome. A failed save ends the command with the cache untouched.
  if (auto stored = store_check_outcome(store->get(), id, *checked); !stored) return fail(std::move(stored).error());
  // An inconclusive check is saved too but leaves the cached maps in place. Without a MapCache in
  // the app's states there is nothing to drop, which is no error.
  if (!std::holds_alternative<VerifyOutcome::Inconclusive>(checked->outcome.value)) {
    if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
  }
  return std::move(checked->outcome);
}

// Unlike datamap_verify, this hands the numbers straight back: it saves no outcome and drops no
// cached map.
Result<LinkMeasure> datamap_measure(std::string id, std::string edge, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  return measure_link(map_reads(app, *frame, *gate), *gate, *frame->map, edge);
}

Result<FollowResult> datamap_follow(std::string id, FollowStart start, std::optional<FollowOptions> options,
                                    CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  // Options the caller leaves out become a default FollowOptions.
  return follow_row(map_reads(app, *frame, *gate), *gate, *frame->map, start, {options.value_or(FollowOptions{})});
}

// Gathers what a foreign key needs, a fresh orphan count and the structure of both tables, and
// returns a draft or the reason there can be none. The constraint is drafted, not applied.
Result<ForeignKeyDraft> datamap_promotion_draft(std::string id, std::string edge, CallingWindow window,
                                                AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  const LinkReads reads = map_reads(app, *frame, *gate);
  // Measured anew on each call instead of using a saved check, so a draft refused because of
  // orphans can succeed as soon as those rows are gone.
  auto measure = measure_link(reads, *gate, *frame->map, edge);
  if (!measure) return fail(std::move(measure).error());
  const Edge* link = edge_in_map(*frame->map, edge);
  if (link == nullptr) return fail(AppError::query(std::string(kLinkNotInMap)));
  // An edge runs from child to parent: from holds the referencing columns and to the referenced
  // ones.
  auto child = find_table_node(*frame->map, link->from);
  if (!child) return fail(std::move(child).error());
  auto parent = find_table_node(*frame->map, link->to);
  if (!parent) return fail(std::move(parent).error());
  auto child_structure = read_table_structure(reads, *child);
  if (!child_structure) return fail(std::move(child_structure).error());
  auto parent_structure = read_table_structure(reads, *parent);
  if (!parent_structure) return fail(std::move(parent_structure).error());
  // The parent's structure goes before the child's, the reverse of the order they were read in.
  // Both come from the same function, so the compiler would not notice a swap.
  auto draft = foreign_key_draft(*frame->map, edge, measure->orphans, *parent_structure, *child_structure);
  // The result holds either a refusal text or a draft. The refusal has to be ruled out first,
  // because std::get throws when the variant holds the other alternative.
  if (auto* refusal = std::get_if<std::string>(&draft)) return fail(AppError::query(std::move(*refusal)));
  return std::get<ForeignKeyDraft>(std::move(draft));
}

// Returns the text of a SELECT for the user to run. When none can be written for this edge, the
// empty optional becomes an error with a fixed message.
Result<std::string> datamap_orphans_sql(std::string id, std::string edge, CallingWindow window, AppHandle& app) {
  auto frame = map_for_command(window, app, id, false);
  if (!frame) return fail(std::move(frame).error());
  auto gate = load_column_gate(app, *frame);
  if (!gate) return fail(std::move(gate).error());
  std::optional<std::string> sql = orphans_sql(frame->connection.config.engine, *gate, *frame->map, edge);
  if (!sql) return fail(AppError::query(std::string(kNoOrphanStatement)));
  return std::move(*sql);
}

}  // namespace

// Binds each command name to its handler. The entries after the handler follow its parameter
// order, with opt for the std::optional ones and window and app last. The quoted names are the
// keys callers send, so includeAssumed is camelCase although the parameter is include_assumed;
// renaming one breaks the callers, not the build.
std::vector<CommandSpec> datamap_analysis_commands() {
  using namespace command;
  return {
      task("datamap_paths", &datamap_paths, arg<std::string>("id"), arg<std::string>("from"), arg<std::string>("to"),
           opt<std::uint64_t>("k"), opt<bool>("includeAssumed"), window(), app()),
      task("datamap_verify", &datamap_verify, arg<std::string>("id"), arg<std::string>("edge"), window(), app()),
      task("datamap_measure", &datamap_measure, arg<std::string>("id"), arg<std::string>("edge"), window(), app()),
      task("datamap_follow", &datamap_follow, arg<std::string>("id"), arg<FollowStart>("start"),
           opt<FollowOptions>("options"), window(), app()),
      task("datamap_promotion_draft", &datamap_promotion_draft, arg<std::string>("id"), arg<std::string>("edge"),
           window(), app()),
      task("datamap_orphans_sql", &datamap_orphans_sql, arg<std::string>("id"), arg<std::string>("edge"), window(),
           app()),
      task("datamap_why_duplicates", &datamap_why_duplicates, arg<std::string>("id"), arg<std::string>("sql"), window(),
           app()),
  };
}

}  // namespace pelmar
