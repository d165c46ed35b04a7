/*
 * Runs the map tools that check, measure, follow, scan or join the links between tables, and
 * describes them to the model. Each run function parses its arguments, resolves names against the
 * chat's map, does its reads, and returns the view it used together with a MapAnswer, a function
 * that produces the final text later for the view in force then. Answers made of counts refuse if
 * the settings have changed since, while the others are built again from the later view.
 * run_map_data_tool picks the run function by tool name. The functions after the anonymous
 * namespace also offer join paths and declared links to other code.
 */
#include "ai/tools/map_data_tools.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_data.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/map_tool_args.hpp"
#include "ai/tools/map_tools.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "datamap/ids.hpp"
#include "datamap/join_paths.hpp"
#include "datamap/map_store.hpp"
#include "datamap/vfk.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/link_measure.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/map_text.hpp"
#include "datamap_cmd/pii_scan.hpp"
#include "datamap_cmd/subject.hpp"
#include "datamap_cmd/touches.hpp"
#include "library/library_state.hpp"
#include "records/record_io.hpp"
#include "storymap/map_parts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDeclaredLinkLabel = "declared by you (not enforced by the database)";
constexpr std::string_view kPathNote = "the SQL is text to read; Pelmar didn't run it";
// Starts with a space and has no full stop, because it is inserted just before the sentence's end.
constexpr std::string_view kAssumedLeftOut =
    " (links only named like references were left out: include_assumed=true uses them)";

// The gate is read after the names resolve, so a bad name costs no catalog read.
Result<ChatMapView> with_gate(const ToolContext& context, SharedDataMap view) {
  // A failure here stops the tool before any data is read, since the gate decides which columns
  // the reads may touch.
  auto gate = chat_column_gate(context);
  if (!gate) return fail(std::move(gate).error());
  return ChatMapView{std::move(view), std::move(*gate)};
}

// The bare name without its schema, and empty for an id the map doesn't hold. qualified_node_name
// is the variant that adds the schema and falls back on the id.
std::string node_name(const DataMap& map, std::string_view id) {
  const MapNode* node = find_node(map, id);
  return node != nullptr ? node->name : std::string();
}

// An analysis record in its fields' order; empty should it have no JSON form.
template <class R>
std::string record_text(const R& value) {
  auto text = record::to_compact_json(value);
  return text ? std::move(*text) : std::string();
}

// The enumerator's value is used as an index, so the names must be listed in the order of the
// enumerators, starting at 0.
std::string strength_label(LinkStrength strength) {
  return std::string(enum_names(LinkStrength{})[static_cast<std::size_t>(strength)]);
}

// Compact, its values masked: the answer form of the subject and personal-data
// tools, cut to kInsightAnswerChars after the agent view (cut_answer).
ToolCallResult insight_answer(Json value, std::string summary) {
  // Masked while still JSON, so the masking sees separate values; after compact_tool_json it is
  // one string.
  mask_json_secrets(value);
  return map_answer(compact_tool_json(value), std::move(summary));
}

// Each member of the key object becomes one column and value pair, so a key of several columns
// works the same way: {"id": 42} gives one pair, "id" and 42.
FollowStart start_of(std::string table, const Json& key) {
  FollowStart start{std::move(table), {}};
  for (const auto& [column, value] : key.items()) start.key.emplace_back(column, value);
  return start;
}

// An answer of counts read under the steps' settings: only those settings may let it out.
MapAnswer fixed_answer(const ToolContext& context, const ChatMapView& used, ToolCallResult answer,
                       std::size_t limit = std::string::npos) {
  // `used` is copied into the function, because the caller moves its own view away right after.
  // `context` is held by reference and must outlive the answer.
  return [&context, used, answer = std::move(answer), limit](const ChatMapView& under) -> Result<ToolCallResult> {
    // Counts can't be filtered afterwards the way a list can: a number read under one set of rules
    // may include what another set hides. So a difference in settings is an error, not a trimmed
    // answer.
    if (!same_settings(used, under)) return fail(settings_changed_error());
    // The cut comes last, on the text the agent view has already been through. Without a limit,
    // npos leaves the length alone.
    return cut_answer(through_agent_view(answer, context, under), limit);
  };
}

// The one tool here that keeps its result: the outcome is stored for the connection, so it needs
// the map services and refuses early without them. Both table names must resolve before the gate
// is read and the data is counted.
Result<MapToolWork> run_map_check(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<CheckArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  if (!context.map_services) return fail(AppError::query(std::string(kNoChatMaps)));
  auto view = chat_map(context);
  if (!view) return fail(std::move(view).error());
  auto from = resolve_table_name(**view, args->from_table);
  if (!from) return fail(std::move(from).error());
  auto to = resolve_table_name(**view, args->to_table);
  if (!to) return fail(std::move(to).error());
  auto frame = with_gate(context, *view);
  if (!frame) return fail(std::move(frame).error());
  auto checked = verify_edge(chat_map_reads(context), utc_now_rfc3339(), frame->gate, **view, *from, *to);
  if (!checked) return fail(std::move(checked).error());
  const ChatMapServices& services = *context.map_services;
  // Stored before the cached maps are dropped. The other way round, a map rebuilt in between would
  // be cached without the new evidence.
  if (auto stored = store_check_outcome(*services.store, context.connection.id, *checked); !stored) {
    return fail(std::move(stored).error());
  }
  // The next read of the map is built again and carries the new evidence.
  if (!std::holds_alternative<VerifyOutcome::Inconclusive>(checked->outcome.value)) {
    invalidate_maps(*services.cache, context.connection.id);
  }
  // Built before the view is moved into the result on the next line, since it copies the settings
  // from it.
  MapAnswer answer =
      fixed_answer(context, *frame, map_answer(record_text(checked->outcome), "checked a link against the data"));
  return MapToolWork{std::move(*frame), std::move(answer)};
}

Result<MapToolWork> run_map_measure(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<MeasureArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto view = chat_map(context);
  if (!view) return fail(std::move(view).error());
  // An id that isn't in the map is refused here, with a hint where to get one, before the gate is
  // read or a query runs.
  if (std::ranges::find((*view)->edges, args->link, &Edge::id) == (*view)->edges.end()) {
    return fail(AppError::query(
        fmt::format("{} isn't a link of this database: use an id from map_neighbors.", quoted_id(args->link))));
  }
  auto frame = with_gate(context, *view);
  if (!frame) return fail(std::move(frame).error());
  auto measure = measure_link(chat_map_reads(context), frame->gate, **view, args->link);
  if (!measure) return fail(std::move(measure).error());
  MapAnswer answer =
      fixed_answer(context, *frame, map_answer(record_text(*measure), "measured a link: " + measure->shape));
  return MapToolWork{std::move(*frame), std::move(answer)};
}

// "hops" is the number of links followed to reach the table, so a table two links away has 2.
// "rows" is formatted text, not a plain number, because a count may be capped.
Json subject_table_json(const DataMap& map, const ImpactStep& step) {
  return Json{
      {"hops", step.path.size()}, {"rows", format_row_estimate(step)}, {"table", qualified_node_name(map, step.node)}};
}

// Follows one row's key through the child links and reports counts per table. The report also
// names what wasn't checked, and that goes into the answer, so a missing table isn't read as an
// empty one.
Result<MapToolWork> run_map_subject(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<SubjectArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto view = chat_map(context);
  if (!view) return fail(std::move(view).error());
  auto table = resolve_table_name(**view, args->table);
  if (!table) return fail(std::move(table).error());
  auto frame = with_gate(context, *view);
  if (!frame) return fail(std::move(frame).error());
  auto report = subject_report(*context.runtime, context.sql, frame->gate, **view, start_of(*table, args->key),
                               context.connection.engine, true, chat_map_reads(context).stays_inside);
  if (!report) return fail(std::move(report).error());
  Json tables = Json::array();
  for (const ImpactStep& step : report->tables) tables.push_back(subject_table_json(**view, step));
  // A capped step counts as found whatever its number says. With steps of 3 rows, 0 rows and one
  // capped, the summary says 2 tables.
  const auto found =
      std::ranges::count_if(report->tables, [](const ImpactStep& step) { return step.count > 0 || step.capped; });
  MapAnswer answer = fixed_answer(
      context, *frame,
      insight_answer(Json{{"notChecked", report->not_checked}, {"note", kSubjectNote}, {"tables", std::move(tables)}},
                     fmt::format("found the person's rows in {} table(s)", found)),
      kInsightAnswerChars);
  return MapToolWork{std::move(*frame), std::move(answer)};
}

// The tables to scan: a table (or, failing that, a schema of that name), a schema, or every table.
Result<std::optional<std::vector<std::string>>> pii_scope(const DataMap& view, const PiiArgs& args) {
  // Blank text counts as not given, so {"table": " "} scans as if the argument were missing.
  const auto given = [](const std::optional<std::string>& text) {
    return text && !trim_unicode_white_space(*text).empty();
  };
  // The table argument is decided first, and the schema argument is then not looked at, even when
  // both are given.
  if (given(args.table)) {
    auto table = resolve_table_name(view, *args.table);
    if (table) return std::optional<std::vector<std::string>>(std::vector<std::string>{*table});
    std::vector<std::string> tables = table_ids_in_schema(view.nodes, *args.table);
    // Neither a table nor a schema has this name. The error of the table lookup is returned, as a
    // table is what was asked for.
    if (tables.empty()) return fail(std::move(table).error());
    return std::optional<std::vector<std::string>>(std::move(tables));
  }
  if (given(args.schema)) {
    std::vector<std::string> tables = table_ids_in_schema(view.nodes, *args.schema);
    if (tables.empty()) {
      return fail(AppError::query(
          fmt::format("No schema named {} has tables here.", first_chars(*args.schema, kQuotedSchemaChars))));
    }
    return std::optional<std::vector<std::string>>(std::move(tables));
  }
  // An empty optional means every table. It differs from an empty list, which is never returned: a
  // schema without tables is an error above.
  return std::optional<std::vector<std::string>>();
}

// Carries how many sampled values matched, never the values themselves.
Json pii_finding_json(const DataMap& map, const PiiFinding& finding) {
  return Json{{"category", pii_category_value(finding.category)},
              {"column", finding.column},
              {"confidence", pii_confidence_value(finding.confidence)},
              {"matched", finding.matched},
              {"sampled", finding.sampled},
              {"table", qualified_node_name(map, finding.table)}};
}

// A finding stays while its table and column are the assistant's to see.
bool finding_shown(const ChatMapView& under, const PiiFinding& finding) {
  // Both tests are needed: a visible table may have a hidden column, and a column with an open
  // name may sit in a table that is hidden as a whole.
  return !is_hidden_column(under.gate, finding.column) && agent_node_view(*under.view, under.gate, finding.table);
}

// Unlike the tools that use fixed_answer, a change of settings doesn't make this answer fail. The
// findings are kept whole and filtered each time the answer is made, so the view in force at that
// moment decides what is listed.
Result<MapToolWork> run_map_pii(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<PiiArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto view = chat_map(context);
  if (!view) return fail(std::move(view).error());
  auto scope = pii_scope(**view, *args);
  if (!scope) return fail(std::move(scope).error());
  auto frame = with_gate(context, *view);
  if (!frame) return fail(std::move(frame).error());
  auto findings = scan_pii(*context.runtime, *scope, *context.sql, frame->gate, **view, context.connection.engine,
                           chat_map_reads(context).stays_inside);
  if (!findings) return fail(std::move(findings).error());
  // The findings are moved into the function and stay there, so it can be called again with
  // another view.
  MapAnswer answer = [&context, findings = std::move(*findings)](const ChatMapView& under) -> Result<ToolCallResult> {
    Json list = Json::array();
    for (const PiiFinding& finding : findings) {
      if (finding_shown(under, finding)) list.push_back(pii_finding_json(*under.view, finding));
    }
    // Read before the list is moved into the answer. The summary counts the findings that are
    // shown, not those that were found.
    const std::size_t shown = list.size();
    return cut_answer(through_agent_view(insight_answer(Json{{"findings", std::move(list)}, {"note", kPiiNote}},
                                                        fmt::format("{} personal-data column(s)", shown)),
                                         context, under),
                      kInsightAnswerChars);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

// What people wrote (their queries and saved queries' names) only as data;
// an object the assistant's view doesn't hold isn't mentioned.
Json agent_touch_entries(const std::vector<TouchEntry>& entries, const DataMap& view) {
  Json list = Json::array();
  for (const TouchEntry& entry : entries) {
    const bool peoples = entry.kind == "history" || entry.kind == "saved_query";
    // A database object is kept only if it has a node and the view holds that node, so one without
    // a node is dropped. History and saved queries aren't map objects and skip this test.
    if (!peoples && !(entry.node && find_node(view, *entry.node) != nullptr)) continue;
    // A label written by a person is wrapped as data, so the model doesn't take its words as
    // instructions. Names of database objects are passed as they are.
    list.push_back(Json{{"detail", entry.detail},
                        {"kind", entry.kind},
                        {"name", peoples ? Json(wrap_agent_data(entry.kind, {}, entry.label)) : Json(entry.label)}});
  }
  return list;
}

// The settings file lies beside the store's folder: a root of /data/maps looks in /data. A root
// without a parent, such as "maps", gives an empty path instead of a file in the working
// directory.
std::filesystem::path library_settings_of(const MapStore& store) {
  const std::filesystem::path data_dir = store.root.parent_path();
  return data_dir.empty() ? std::filesystem::path() : data_dir / kLibrarySettingsFileName;
}

// Needs the map services for the store's location and the history. The report is read once, and
// its entries are filtered against the view when the answer is made.
Result<MapToolWork> run_map_touches(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<TouchesArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  if (!context.map_services) return fail(AppError::query(std::string(kNoChatMaps)));
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  const DataMap& view = *frame->view;
  auto target = resolve_table_or_column(view, args->name);
  if (!target) return fail(std::move(target).error());
  const ChatMapServices& services = *context.map_services;
  const Library library(library_settings_of(*services.store), default_library_root());
  // The history source is optional; without one the report covers the saved queries and the
  // database's own objects.
  auto history = services.history ? services.history() : std::vector<HistoryEntry>{};
  auto report = touches_report(*context.runtime, *context.sql, std::move(history), view, *target, &library,
                               context.connection.engine);
  if (!report) return fail(std::move(report).error());
  MapAnswer answer = [&context, name = std::move(args->name),
                      report = std::move(*report)](const ChatMapView& under) -> Result<ToolCallResult> {
    // The target is resolved again in the later view. If it has been hidden since, the answer is
    // that lookup's error and nothing of the report is returned.
    if (auto still = resolve_table_or_column(*under.view, name); !still) return fail(std::move(still).error());
    Json touches{{"reads", agent_touch_entries(report.reads, *under.view)},
                 {"target", name},
                 {"writes", agent_touch_entries(report.writes, *under.view)}};
    // Masked before it is turned into text, as people's queries can hold secrets in their details
    // and labels.
    mask_json_secrets(touches);
    return through_agent_view(
        map_answer(compact_tool_json(touches),
                   fmt::format("{} read(s) and {} write(s) of {}", report.reads.size(), report.writes.size(), name)),
        context, under);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

// Hops are named by bare table names, and the weakest link is repeated for the path as a whole, so
// the model can judge a path without comparing its hops.
Json path_json(const DataMap& map, const JoinPath& path) {
  Json hops = Json::array();
  for (const PathHop& hop : path.hops) {
    hops.push_back(Json{{"edge", hop.edge},
                        {"from", node_name(map, hop.from)},
                        {"strength", strength_label(hop.strength)},
                        {"to", node_name(map, hop.to)}});
  }
  return Json{{"explanation", path.explanation},
              {"hops", std::move(hops)},
              {"sql", path.sql},
              {"warnings", path.warnings},
              {"weakest", strength_label(path.weakest)}};
}

// Does the whole search in the given view each time it is called, so a path can't run through a
// table that this view doesn't hold. No database is read; the map alone is enough.
Result<ToolCallResult> map_path_answer(const ToolContext& context, const PathArgs& args, const ChatMapView& under) {
  const DataMap& view = *under.view;
  auto from = resolve_table_name(view, args.from_table);
  if (!from) return fail(std::move(from).error());
  auto to = resolve_table_name(view, args.to_table);
  if (!to) return fail(std::move(to).error());
  const auto [paths, limit] = shown_join_paths(context.connection.engine, view, *from, *to, args.include_assumed);
  const std::string a = node_name(view, *from);
  const std::string b = node_name(view, *to);
  if (paths.empty()) {
    // The limit's reason replaces the general "within N hops" wording when there is one. The hint
    // about include_assumed is added only when those links were left out, since otherwise it would
    // suggest what was already done.
    const std::string text = limit
                                 ? fmt::format("No join path between {} and {}: {}{}.", a, b, *limit,
                                               args.include_assumed ? std::string_view() : kAssumedLeftOut)
                                 : fmt::format("No join path between {} and {} within {} hops{}.", a, b, kMostJoinHops,
                                               args.include_assumed ? std::string_view() : kAssumedLeftOut);
    return through_agent_view(map_answer(text, fmt::format("no join path between {} and {}", a, b)), context, under);
  }
  Json answer = paths_json(view, paths);
  if (limit) answer["limit"] = *limit;
  // The aliases in the SQL are passed along with the text, because they appear in it but aren't
  // names of tables in the map.
  return through_agent_view(
      map_answer(compact_tool_json(answer), fmt::format("{} join path(s) from {} to {}", paths.size(), a, b)), context,
      under, path_aliases(view, paths));
}

Result<MapToolWork> run_map_path(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<PathArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  // Only tests that both names resolve, so a bad name fails at once. The ids are dropped, because
  // map_path_answer resolves the names again in the view it is given.
  for (const std::string* table : {&args->from_table, &args->to_table}) {
    if (auto resolved = resolve_table_name(*frame->view, *table); !resolved) return fail(std::move(resolved).error());
  }
  MapAnswer answer = [&context, args = std::move(*args)](const ChatMapView& under) {
    return map_path_answer(context, args, under);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

Json table_argument() { return tool_argument("string", "A table id from map_search, or the table's name"); }

}  // namespace

// Schema and name with a dot, such as "sales.orders", or the name alone when the schema is missing
// or empty. For a node the map doesn't hold, the name is read out of the id itself, and an id that
// can't be parsed gives an empty string.
std::string qualified_node_name(const DataMap& map, std::string_view id) {
  if (const MapNode* node = find_node(map, id)) {
    return node->schema && !node->schema->empty() ? *node->schema + "." + node->name : node->name;
  }
  const auto parsed = parse_node_id(id);
  return parsed ? parsed->name : std::string();
}

Json paths_json(const DataMap& map, const std::vector<JoinPath>& paths) {
  Json list = Json::array();
  for (const JoinPath& path : paths) list.push_back(path_json(map, path));
  return Json{{"note", kPathNote}, {"paths", std::move(list)}};
}

ShownJoinPaths shown_join_paths(Engine engine, const DataMap& map, const std::string& from, const std::string& to,
                                bool include_assumed) {
  // One more than is shown tells whether there are more, in the same search.
  ShownJoinPaths shown{paths_with_joins(engine, map, from, to, kPathsShown + 1, include_assumed), std::nullopt};
  // Exactly kPathsShown paths means there are no more, and no limit is set. One above it is cut
  // off and only proves that more exist.
  if (shown.paths.size() > kPathsShown) {
    shown.paths.resize(kPathsShown);
    shown.limit =
        fmt::format("the {} cheapest ways of at most {} links are shown; there are more", kPathsShown, kMostJoinHops);
  } else if (shown.paths.empty()) {
    // Searched only when no path was found, to tell tables that are too far apart from tables that
    // aren't connected. In the second case fewest_join_links gives nothing and `limit` stays
    // empty.
    const std::optional<std::size_t> links = fewest_join_links(map, from, to, include_assumed);
    if (links && *links > kMostJoinHops) {
      shown.limit = fmt::format(
          "no way of at most {} links joins these tables; the shortest takes {} links: ask for paths to a table "
          "between them and join the two",
          kMostJoinHops, *links);
    }
  }
  return shown;
}

// A path of n hops gives n + 1 aliases: the table it starts from, then the far end of each hop.
// From orders over customers to regions that is three.
std::vector<std::string> path_aliases(const DataMap& map, const std::vector<JoinPath>& paths) {
  std::vector<std::string> aliases;
  for (const JoinPath& path : paths) {
    // front() below needs at least one hop.
    if (path.hops.empty()) continue;
    // New for each path, so the aliases used in one path don't affect those of the next.
    AliasUses uses;
    aliases.push_back(table_alias(map, uses, path.hops.front().from));
    for (const PathHop& hop : path.hops) aliases.push_back(table_alias(map, uses, hop.to));
  }
  return aliases;
}

Json declared_link_entries(const std::vector<VirtualFk>& links, std::string_view table_node, const DataMap& map) {
  Json entries = Json::array();
  for (const VirtualFk& link : links) {
    // The table may stand at either end, so a link shows up both for the table that refers and for
    // the one referred to.
    if (link.child != table_node && link.parent != table_node) continue;
    // A link that no longer fits this map, judged by check_virtual_fk returning a problem, is left
    // out without an error.
    if (check_virtual_fk(link, map)) continue;
    entries.push_back(Json{{"from", node_name(map, link.child)},
                           {"fromColumns", link.child_columns},
                           {"label", kDeclaredLinkLabel},
                           {"to", node_name(map, link.parent)},
                           {"toColumns", link.parent_columns}});
  }
  return entries;
}

// Each failure on the way gives an empty list: no services, links that can't be loaded, or no map.
// The caller can add the result to a table's description without handling errors.
Json table_declared_links(const ToolContext& context, const TableInfo& table) {
  if (!context.map_services) return Json::array();
  auto links = load_vfks(*context.map_services->store, context.connection.id);
  // The map is read only when there is a declared link to show.
  if (!links || links->empty()) return Json::array();
  auto view = chat_map(context);
  if (!view) return Json::array();
  // The id is built from schema and name the same way as the map's ids, which is what lets it be
  // compared with the ends of the links.
  return declared_link_entries(*links, node_id(NodeKind::table, table.schema, table.name), **view);
}

// An empty optional means the name isn't one of these tools, so the caller can try elsewhere; a
// tool that ran and failed gives a filled optional holding an error. A new tool needs a line here
// as well as a definition below.
std::optional<Result<MapToolWork>> run_map_data_tool(const ToolContext& context, std::string_view name,
                                                     const Json& arguments) {
  if (name == "map_check") return run_map_check(context, arguments);
  if (name == "map_measure") return run_map_measure(context, arguments);
  if (name == "map_subject") return run_map_subject(context, arguments);
  if (name == "map_pii") return run_map_pii(context, arguments);
  if (name == "map_touches") return run_map_touches(context, arguments);
  if (name == "map_path") return run_map_path(context, arguments);
  return std::nullopt;
}

// Kept apart from the list below, so a caller has to add this one itself; run_map_data_tool
// handles it either way.
Json map_check_definition() {
  return tool_spec("map_check",
                   "Check a suspected link between two tables against the data: whether every value of the "
                   "referencing column has a row in the other table (a read-only count over at most 100,000 rows; no "
                   "values are returned). A confirmed link is kept as evidence (it then shows as observed "
                   "everywhere); a contradicted guess is dropped.",
                   Json{{"from", table_argument()}, {"to", table_argument()}}, {"from", "to"});
}

// The limits quoted in these texts are written out by hand, so they don't follow a change of the
// limits in the code that counts. The last argument of each entry names the required fields:
// map_pii has none, which pii_scope reads as every table, and map_path leaves include_assumed
// optional.
Json map_data_tool_definitions() {
  Json list = Json::array();
  list.push_back(tool_spec(
      "map_path",
      "The ways to join two tables over the database's links (declared and verified first; naming guesses only with "
      "include_assumed), shortest first: each with its hops, its weakest link, warnings (a one-to-many step "
      "multiplies rows) and the JOIN written for this database's dialect. Give its SQL and mention its warnings.",
      Json{{"from", table_argument()},
           {"to", table_argument()},
           {"include_assumed", tool_argument("boolean", "Also use links only named like references (default false)")}},
      {"from", "to"}));
  list.push_back(tool_spec("map_touches",
                           "What reads or writes a table or a column: views, routines and triggers (from their "
                           "definitions), saved queries and the user's own history (shown masked). Give a table name "
                           "or table.column.",
                           Json{{"name", tool_argument("string", "e.g. accounts or accounts.balance")}}, {"name"}));
  list.push_back(tool_spec(
      "map_measure",
      "Measure a link (an id from map_neighbors): its shape (1:1, 1:N, N:M via a junction table), min / avg / max "
      "child rows per parent, the share of parents with none, and orphans (child values with no parent) when the "
      "database doesn't enforce it. Read-only counts over at most 100,000 rows; no values are returned.",
      Json{{"link", tool_argument("string", "A link id from map_neighbors")}}, {"link"}));
  list.push_back(tool_spec(
      "map_subject",
      "Where one person's data lives: from the row with this key, every table whose rows belong to it (child links "
      "only, declared / declared-by-the-user / verified), with counts (capped at 100,000) and what wasn't checked. "
      "Counts only: never rows, never values, never the deletion plan.",
      Json{{"table", table_argument()}, {"key", tool_argument("object", "Key column → value, e.g. {\"id\": 42}")}},
      {"table", "key"}));
  list.push_back(tool_spec(
      "map_pii",
      "Which columns hold personal data (email, phone, card number, IBAN, national id, IP address, postal address, "
      "person name, date of birth): from column names and sampled values that Pelmar checks and discards. Returns "
      "the column, category, confidence and match counts — never values. Suggestions, not facts.",
      Json{{"table", tool_argument("string", "Optional: only this table (id or name)")},
           {"schema", tool_argument("string", "Optional: only the tables of this schema")}},
      {}));
  return list;
}

}  // namespace pelmar
