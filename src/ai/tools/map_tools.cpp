/*
 * Answers the assistant's map tools in two steps. The first reads the arguments and a view of the
 * data map and returns a MapToolWork: that view and a closure that will write the answer.
 * run_map_tool then reads the hidden-column settings again and calls the closure with the view as
 * it stands under them, so a closure must take map content from the view it is handed, not from
 * the first one. The closures hold the context by reference and are run before run_map_tool
 * returns.
 */
#include "ai/tools/map_tools.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_data.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/map_data_tools.hpp"
#include "ai/tools/map_follow_tool.hpp"
#include "ai/tools/map_tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/suggest.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/allow/known_names.hpp"
#include "gate/redact/agent_map_view.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/catalog_details.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kCommentChars = 160;
constexpr std::string_view kSuggestedLabel = "suggested from links — a guess, not accepted by anyone";
constexpr std::string_view kDomainsAbout = "Domains people accepted, and suggestions computed from links (guesses).";
constexpr std::string_view kContractsAbout =
    "Contracts between domains: another domain depends on these columns — warn before changing them.";

// Indexes the names by the enumerator's value, so the list of names has to stay in the order of
// the enum.
std::string_view kind_name(NodeKind kind) { return enum_names(NodeKind{})[static_cast<std::size_t>(kind)]; }

// Lower case here is half of the comparison: matches_words lowers only the text it searches.
// Pieces shorter than two bytes are dropped, so "x login" leaves just "login", and a query of
// single letters leaves nothing, which search_map refuses.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  for (const std::string_view piece : alphanumeric_runs(query, "_")) {
    if (piece.size() >= 2) words.push_back(unicode_lower(piece));
  }
  return words;
}

// One word found anywhere is enough: "log" matches "Catalog". The words must already be in lower
// case.
bool matches_words(const std::vector<std::string>& words, std::string_view text) {
  const std::string lowered = unicode_lower(text);
  return std::ranges::any_of(words, [&](const std::string& word) { return lowered.find(word) != std::string::npos; });
}

// Without a list, columns stay out, as they would crowd out the tables. With a list only the named
// kinds pass, in any letter case; an empty list or an unknown kind passes nothing.
bool passes_kinds(const MapNode& node, const std::optional<std::vector<std::string>>& kinds) {
  if (!kinds) return node.kind != NodeKind::column;
  return std::ranges::any_of(*kinds,
                             [&](const std::string& kind) { return unicode_lower(kind) == kind_name(node.kind); });
}

Json summary_card(std::string text) { return Json{{"kind", "summary"}, {"text", std::move(text)}}; }

// Ids the view doesn't have are skipped without a trace, so a stored domain can't name a table
// that the view leaves out.
std::vector<std::string> names_of(const DataMap& view, const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    if (const MapNode* node = find_node(view, id)) names.push_back(node->name);
  }
  return names;
}

// An absent text becomes null and keeps its member in the answer. A given one is wrapped as data,
// as it was written by people and must not read as part of the tool's own words.
Json optional_data(std::string_view kind, const std::optional<std::string>& text) {
  return text ? Json(wrap_agent_data(kind, {}, *text)) : Json();
}

Json accepted_domain_json(const DataMap& view, const Domain& domain) {
  return Json{{"acceptedAt", domain.accepted_at ? Json(*domain.accepted_at) : Json()},
              {"acceptedBy", optional_data("accepted by", domain.accepted_by)},
              {"contact", optional_data("contact", domain.contact)},
              {"description", optional_data("domain description", domain.description)},
              {"name", wrap_agent_data("domain name", {}, domain.name)},
              {"owner", optional_data("owner", domain.owner)},
              {"tables", names_of(view, domain.tables)}};
}

// Falls back to the id where names_of would drop the entry, so a possible user of the columns is
// still listed.
std::string used_by_name(const DataMap& view, const std::string& id) {
  const MapNode* node = find_node(view, id);
  return node != nullptr ? node->name : id;
}

// The value must be a JSON object, as "about" is added as a member. It carries the explanation of
// the data elements in which the people's text is wrapped.
ToolCallResult team_tool_answer(std::string_view about, Json value, std::string summary) {
  value["about"] = std::string(about) + " " + std::string(kDataElementExplanation);
  return map_answer(compact_tool_json(value), std::move(summary));
}

Result<MapToolWork> run_map_search(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<MapSearchArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  // A connection that can't list its comments is still searched by name.
  auto records = agent_schema_comments(*context.sql, frame->gate);
  const TableCommentIndex comments = index_table_comments(records ? *records : std::vector<TableComments>{});
  // The arguments and comments are captured by value because the closure outlives this function.
  // The search itself waits until the closure runs, so matches and counts come from the view under
  // the latest settings.
  MapAnswer answer = [&context, args = std::move(*args), comments](const ChatMapView& under) -> Result<ToolCallResult> {
    auto found = search_map(*under.view, under.gate, args.query, args.kinds, comments);
    if (!found) return fail(std::move(found).error());
    return through_agent_view(map_answer(compact_tool_json(found->value),
                                         fmt::format("{} map objects match “{}”", found->matches, args.query)),
                              context, under);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

AppError not_an_object(std::string_view id) {
  return AppError::query(fmt::format("{} isn't an object of this database: use an id from map_search.", quoted_id(id)));
}

Result<MapToolWork> run_map_neighbors(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<NeighborArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  // Refuses an unknown id before any work is handed back. An id that the settings withhold gets
  // the same message as one that doesn't exist.
  if (!agent_node_view(*frame->view, frame->gate, args->id)) return fail(not_an_object(args->id));
  MapAnswer answer = [&context, args = std::move(*args)](const ChatMapView& under) -> Result<ToolCallResult> {
    // Checked again, because the settings read since may hide the object now. The name lookup
    // below dereferences its result and relies on this check.
    if (!agent_node_view(*under.view, under.gate, args.id)) return fail(not_an_object(args.id));
    NeighborsAnswer found = neighbors_answer(*under.view, under.gate, args.id, args.depth.value_or(1));
    const std::string name = find_node(*under.view, args.id)->name;
    return through_agent_view(
        map_answer(compact_tool_json(found.value), fmt::format("{} links around {}", found.links, name)), context,
        under);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

Result<MapToolWork> run_map_domains(const ToolContext& context) {
  // Tested before the store is used below, which is reached through these services.
  if (!context.map_services) return fail(AppError::query(std::string(kNoChatMaps)));
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  auto domains = load_domains(*context.map_services->store, context.connection.id);
  if (!domains) return fail(std::move(domains).error());
  MapAnswer answer = [&context, domains = std::move(*domains)](const ChatMapView& under) -> Result<ToolCallResult> {
    // Suggestions aren't stored; they are computed for each answer from the view in hand and the
    // accepted domains.
    const std::vector<Domain> suggestions = suggest_domains(*under.view, domains);
    // The cut comes last: the agent view gets to see the whole text, with no name split at the
    // limit, and the limit counts what is really sent.
    return cut_answer(
        through_agent_view(
            team_tool_answer(kDomainsAbout, domains_json(*under.view, domains, suggestions),
                             fmt::format("{} accepted and {} suggested domain(s)", domains.size(), suggestions.size())),
            context, under),
        kTeamAnswerChars);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

Result<MapToolWork> run_map_contracts(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ContractArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  if (!context.map_services) return fail(AppError::query(std::string(kNoChatMaps)));
  auto domains = load_domains(*context.map_services->store, context.connection.id);
  if (!domains) return fail(std::move(domains).error());
  // A contract joins two domains, so with none or one the answer is known without reading the map.
  // The missing frame tells run_map_tool so, and it calls the closure with an empty ChatMapView,
  // which the closure therefore must not look into.
  if (domains->size() < 2) {
    return MapToolWork{std::nullopt, [](const ChatMapView&) -> Result<ToolCallResult> {
                         return map_answer("There are no contracts: they need at least two accepted domains.",
                                           "no contracts (fewer than two domains)");
                       }};
  }
  auto frame = chat_map_view(context);
  if (!frame) return fail(std::move(frame).error());
  MapAnswer answer = [&context, domain = std::move(args->domain),
                      domains = std::move(*domains)](const ChatMapView& under) -> Result<ToolCallResult> {
    std::vector<ContractLink> contracts = find_contracts(*under.view, domains);
    if (domain) {
      // A contract goes only if neither side is the domain asked for, so both what the domain uses
      // and what others use of it remain. A name that fits no domain leaves an empty list, not an
      // error.
      std::erase_if(contracts, [&](const ContractLink& contract) {
        return !equals_ignoring_ascii_case(contract.from_domain, *domain) &&
               !equals_ignoring_ascii_case(contract.to_domain, *domain);
      });
    }
    return cut_answer(through_agent_view(team_tool_answer(kContractsAbout, contracts_json(*under.view, contracts),
                                                          fmt::format("{} contract(s)", contracts.size())),
                                         context, under),
                      kTeamAnswerChars);
  };
  return MapToolWork{std::move(*frame), std::move(answer)};
}

}  // namespace

// The text is for the model, the summary for the card in the panel.
ToolCallResult map_answer(std::string text, std::string summary) {
  ToolCallResult result;
  result.text = std::move(text);
  result.ui = summary_card(std::move(summary));
  return result;
}

// Only the text is clipped; the card keeps its short summary whole.
ToolCallResult cut_answer(ToolCallResult answer, std::size_t limit) {
  answer.text = clip_chars(answer.text, limit);
  return answer;
}

// Shortened, because the id comes from the model's arguments and may be of any length.
std::string quoted_id(std::string_view id) { return std::string(first_chars(id, kQuotedIdChars)); }

// Passes both the text and the card through the hidden-column rules, as a name could come out by
// either. The names known from the view, and those in own_names, are given to the rules as known;
// own_names are added in lower case.
ToolCallResult through_agent_view(ToolCallResult answer, const ToolContext& context, const ChatMapView& frame,
                                  const std::vector<std::string>& own_names) {
  KnownNames known = known_name_set(*frame.view);
  for (const std::string& name : own_names) known.insert(unicode_lower(name));
  answer.text = agent_view_text(answer.text, frame.gate, context.connection.engine, known, false);
  answer.ui = agent_view_json(answer.ui, frame.gate, context.connection.engine, known, false);
  return answer;
}

// Tables without a comment get no entry, so a failed lookup means "no comment". The key is schema
// and table, the pair search_map looks up; if a table came twice, the later comment would stay.
TableCommentIndex index_table_comments(const std::vector<TableComments>& records) {
  TableCommentIndex index;
  for (const TableComments& record : records) {
    if (record.table_comment) index[{record.schema, record.table}] = *record.table_comment;
  }
  return index;
}

Result<MapSearchAnswer> search_map(const DataMap& map, const HiddenColumns& hidden, std::string_view query,
                                   const std::optional<std::vector<std::string>>& kinds,
                                   const TableCommentIndex& comments) {
  const std::vector<std::string> words = query_words(query);
  // With no words nothing could match, so this says what is wrong with the query instead of
  // reporting 0 matches.
  if (words.empty()) return fail(AppError::query("give at least one word of two or more letters"));
  MapSearchAnswer answer{Json{{"matches", 0}, {"nodes", Json::array()}, {"shown", 0}}, 0};
  for (const MapNode& node : map.nodes) {
    if (!passes_kinds(node, kinds)) continue;
    const auto comment = comments.find({node.schema, node.name});
    bool by_comment = false;
    // The name and the column are tried first, and the comment only when both fail. An entry found
    // by its comment gets the start of that comment added, since its name alone wouldn't show why
    // it is in the list.
    if (!matches_words(words, node.name) && !(node.column && matches_words(words, *node.column))) {
      if (comment == comments.end() || !matches_words(words, comment->second)) continue;
      by_comment = true;
    }
    // Withheld nodes are dropped before they are counted; otherwise the number of matches would
    // tell of objects that the answer doesn't show.
    auto view = agent_node_view(map, hidden, node.id);
    if (!view) continue;
    ++answer.matches;
    // Goes on counting once the list is full: with a limit of 40 and 55 hits the answer says 55
    // matches and 40 shown, so the model can tell that its query was too wide.
    if (answer.value["nodes"].size() >= kMapSearchShown) continue;
    Json entry = record::to_json_value(*view);
    if (by_comment)
      entry["comment"] = wrap_agent_data("table_comment", {}, first_chars(comment->second, kCommentChars));
    answer.value["nodes"].push_back(std::move(entry));
  }
  answer.value["matches"] = answer.matches;
  answer.value["shown"] = answer.value["nodes"].size();
  return answer;
}

NeighborsAnswer neighbors_answer(const DataMap& map, const HiddenColumns& hidden, std::string_view start,
                                 std::uint32_t depth) {
  // Any depth is brought to one or two levels: 0 and 1 give 1, and 2, 7 or more give 2.
  const int levels = depth <= 1 ? 1 : 2;
  // An ordered set, so the nodes come out sorted by id whatever order the links were met in. It
  // begins with the start, which is thereby listed even if it has no links.
  std::set<std::string> seen_nodes{std::string(start)};
  std::unordered_set<std::string> seen_links;
  Json links = Json::array();
  std::vector<std::string> frontier{std::string(start)};
  for (int level = 0; level < levels; ++level) {
    std::vector<std::string> next;
    // The frontier stays fixed during a level. With links A-B and B-C from A, the first level
    // takes only A-B, even if B-C comes later in the list; B joins the next frontier and B-C
    // follows on the second level.
    const auto in_frontier = [&](const std::string& id) { return std::ranges::find(frontier, id) != frontier.end(); };
    for (const Edge& edge : map.edges) {
      if (!in_frontier(edge.from) && !in_frontier(edge.to)) continue;
      // On the second level the links of the first touch the frontier again, and this keeps them
      // from being listed twice. The limit holds for both levels together.
      if (seen_links.contains(edge.id) || links.size() >= kNeighborLinks) continue;
      // A withheld link is neither listed nor walked, so nothing is reached through it.
      auto view = agent_link_view(map, hidden, edge);
      if (!view) continue;
      seen_links.insert(edge.id);
      links.push_back(record::to_json_value(*view));
      for (const std::string& end : {edge.from, edge.to}) {
        // insert reports true only for an id not met before, so a node enters the frontier once
        // and the walk doesn't turn back to the start.
        if (seen_nodes.insert(end).second) next.push_back(end);
      }
    }
    frontier = std::move(next);
  }
  Json nodes = Json::array();
  for (const std::string& id : seen_nodes) {
    if (auto view = agent_node_view(map, hidden, id)) nodes.push_back(record::to_json_value(*view));
  }
  // Counted before the list is moved into the answer below, after which its size can't be relied
  // on.
  const std::size_t count = links.size();
  return {Json{{"edges", std::move(links)},
               {"node", std::string(start)},
               {"nodes", std::move(nodes)},
               {"truncated", count >= kNeighborLinks}},
          count};
}

// The two lists stay apart, and each suggestion carries its label, so the model can't take a
// computed grouping for one that people accepted.
Json domains_json(const DataMap& view, const std::vector<Domain>& domains, const std::vector<Domain>& suggestions) {
  Json accepted = Json::array();
  for (const Domain& domain : domains) accepted.push_back(accepted_domain_json(view, domain));
  Json suggested = Json::array();
  for (const Domain& domain : suggestions) {
    suggested.push_back(
        Json{{"label", kSuggestedLabel}, {"name", domain.name}, {"tables", names_of(view, domain.tables)}});
  }
  return Json{{"accepted", std::move(accepted)}, {"suggested", std::move(suggested)}};
}

// Domain names were given by people and are wrapped as data; the columns and the users go out as
// they are.
Json contracts_json(const DataMap& view, const std::vector<ContractLink>& contracts) {
  Json list = Json::array();
  for (const ContractLink& contract : contracts) {
    Json users = Json::array();
    for (const std::string& user : contract.used_by) users.push_back(used_by_name(view, user));
    list.push_back(Json{{"columns", contract.columns},
                        {"from", wrap_agent_data("domain name", {}, contract.from_domain)},
                        {"mayBeUsedBy", std::move(users)},
                        {"to", wrap_agent_data("domain name", {}, contract.to_domain)}});
  }
  return Json{{"contracts", std::move(list)}};
}

namespace {

constexpr std::string_view kNothingReturned =
    "The hidden-column settings of this connection couldn't be read, so nothing was returned.";
constexpr std::string_view kSettingsChanged =
    "The hidden-column settings of this connection changed while the tool ran, so nothing was returned: call it "
    "again.";

// A name not listed here goes on to run_map_data_tool; an empty result from there makes
// run_map_tool return nullopt.
std::optional<Result<MapToolWork>> start_map_tool(const ToolContext& context, std::string_view name,
                                                  const Json& arguments) {
  if (name == "map_search") return run_map_search(context, arguments);
  if (name == "map_neighbors") return run_map_neighbors(context, arguments);
  if (name == "map_domains") return run_map_domains(context);
  if (name == "map_contracts") return run_map_contracts(context, arguments);
  if (name == "map_follow") return run_map_follow(context, arguments);
  return run_map_data_tool(context, name, arguments);
}

}  // namespace

Result<ChatMapView> frame_read_again(const ToolContext& context, const ChatMapView& used) {
  auto gate = chat_column_gate(context);
  if (!gate) return fail(std::move(gate).error());
  // Unchanged settings keep the frame that was used, which saves building the view again.
  if (*gate == used.gate) return used;
  // Built from the view already in use, not from the whole map: what the earlier settings left out
  // doesn't come back if the later ones are looser. The view is made before the gate is moved into
  // the result.
  auto view = std::make_shared<const DataMap>(agent_map_view(*gate, *used.view));
  return ChatMapView{std::move(view), std::move(*gate)};
}

// For a tool whose result can't be written again under other settings, such as counts already
// taken: it can compare the two frames and answer with settings_changed_error.
bool same_settings(const ChatMapView& used, const ChatMapView& now) { return used.gate == now.gate; }

AppError settings_changed_error() { return AppError::query(std::string(kSettingsChanged)); }

// nullopt means that the name is no map tool, which is different from a tool that failed.
std::optional<Result<ToolCallResult>> run_map_tool(const ToolContext& context, std::string_view name,
                                                   const Json& arguments) {
  std::optional<Result<MapToolWork>> work = start_map_tool(context, name, arguments);
  if (!work) return std::nullopt;
  // The settings may have changed while the tool ran: the answer is written
  // under them as they are read now, and nothing goes back unless they can be.
  if (!*work) {
    // A failure is checked as well, since its message may hold names from the database. If the
    // settings can't be read now, a fixed text replaces it.
    if (auto gate = chat_column_gate(context); !gate) {
      return Result<ToolCallResult>(fail(AppError::query(std::string(kNothingReturned))));
    }
    return Result<ToolCallResult>(fail(agent_status_text(work->error())));
  }
  MapToolWork& done = **work;
  if (!done.frame) {
    // This answer uses no map view, yet the settings must still be readable before it goes out.
    if (auto gate = chat_column_gate(context); !gate)
      return Result<ToolCallResult>(fail(agent_status_text(gate.error())));
    return done.answer(ChatMapView{});
  }
  // From here on only this frame counts: the closure gets it in place of the one the tool started
  // with.
  auto now = frame_read_again(context, *done.frame);
  if (!now) return Result<ToolCallResult>(fail(agent_status_text(now.error())));
  auto answer = done.answer(*now);
  if (!answer) return Result<ToolCallResult>(fail(agent_status_text(answer.error())));
  return answer;
}

// The descriptions and argument names are what the model works from, so they have to follow the
// code: the argument names match the field tables in map_tool_args.cpp, and the limits in the
// texts are written by hand.
Json map_tool_definitions() {
  Json list = Json::array();
  Json kinds = tool_argument("array", "Optional: table, view, materialized_view, routine, trigger, column");
  kinds["items"] = Json{{"type", "string"}};
  // The 40 in this text isn't taken from kMapSearchShown; a new limit has to be changed in both
  // places.
  list.push_back(tool_spec(
      "map_search",
      "Find real objects of this database: tables, views, routines, triggers (and columns with kinds=[\"column\"]) "
      "whose name or table comment contains any of the words. Returns at most 40, each with its id. `rows` is the "
      "engine's estimate from its statistics (0 or null can mean they were never gathered, not an empty table): "
      "count with run_query before saying a table is empty.",
      Json{{"query", tool_argument("string", "Words to look for, e.g. \"login session\"")}, {"kinds", kinds}},
      {"query"}));
  list.push_back(tool_spec(
      "map_neighbors",
      "The links around one object (from map_search): each link with its id, the two objects, the evidence kinds "
      "(declared_fk, code, observed_stats, observed_history, verified_values, inferred_name, …), its strength "
      "(proven, observed, claim, assumed) and the columns. depth 1 or 2.",
      Json{{"id", tool_argument("string", "A node id from map_search or map_neighbors")},
           {"depth", tool_argument("integer", "1 (default) or 2")}},
      {"id"}));
  list.push_back(map_check_definition());
  list.push_back(map_follow_definition());
  // A reference that isn't const, so each definition can be moved out of the temporary list.
  for (Json& definition : map_data_tool_definitions()) list.push_back(std::move(definition));
  // No arguments are declared, and run_map_domains isn't handed any, so whatever a model sends
  // along is ignored.
  list.push_back(tool_spec(
      "map_domains",
      "The domains of this database: groups of tables with an owner, contact and description that people accepted, "
      "plus suggested groupings computed from the links (labelled suggested — guesses until someone accepts them; "
      "say so). The people's text is given as data in <pelmar_team_knowledge>.",
      Json::object(), {}));
  list.push_back(tool_spec(
      "map_contracts",
      "Contracts: the links between two accepted domains (the columns one domain depends on in another) and the "
      "views or routines that may use them. Warn before proposing a change to a contract column or table. "
      "Optionally only one domain's.",
      Json{{"domain", tool_argument("string", "A domain name (optional)")}}, {}));
  return list;
}

}  // namespace pelmar
