/*
 * Turns the JSON arguments of a table map request into a StoryMap, checks it against the chat's
 * data map and stores it. Drawing builds the map in a fixed order, because later parts refer to
 * earlier ones: tables name lanes, links name tables, and steps name links and routines. Unknown
 * names of tables and routines are gathered into one refusal, while later mistakes stop at the
 * first. Claims that the database doesn't bear out are corrected instead of refused, and the
 * corrections go back with the answer. Nothing is written until the final put, so a refusal leaves
 * the store as it was.
 */
#include "storymap/table_map_drawing.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/record_io.hpp"
#include "storymap/map_parts.hpp"
#include "storymap/story_map_listing.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kLaneClip = 40;
constexpr std::size_t kTitleClip = 120;
constexpr std::size_t kTextClip = 600;
constexpr std::size_t kSummaryClip = 1200;

AppError refusal(std::string message) { return AppError::query(std::move(message)); }

std::string shown_name(std::string_view name) { return clip_name(name, kQuotedNameClip); }

// Reports the first count that is out of range. Links have only an upper bound, so a map without
// links passes; routines and findings aren't counted here.
std::optional<AppError> count_refusal(const MapIn& in) {
  if (in.lanes.size() < 2 || in.lanes.size() > 6)
    return refusal(fmt::format("Give 2–6 lanes (columns, left to right); got {}.", in.lanes.size()));
  if (in.tables.empty() || in.tables.size() > 50) {
    return refusal(fmt::format("A map holds 1–50 tables; got {}. Narrow the question or split it into several maps.",
                               in.tables.size()));
  }
  if (in.links.size() > 70) return refusal(fmt::format("A map holds at most 70 links; got {}.", in.links.size()));
  if (in.steps.size() < 3 || in.steps.size() > 12)
    return refusal(fmt::format("Give 3–12 steps; got {}.", in.steps.size()));
  return std::nullopt;
}

// The pointer leads into `map` and is null when no node has the id.
const MapNode* node_of(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find(map.nodes, id, &MapNode::id);
  return found == map.nodes.end() ? nullptr : &*found;
}

bool is_table_like(const MapNode& node) {
  return node.kind == NodeKind::table || node.kind == NodeKind::view || node.kind == NodeKind::materialized_view;
}

// The state of one drawing, filled step by step.
class Drawing {
 public:
  // Both references are kept, not copied, so the chat and the data map must outlive the drawing.
  Drawing(const TableMapChat& chat, const DataMap& map) : chat_(chat), map_(map) {}

  void add_lanes(const std::vector<LaneIn>& lanes) {
    for (const LaneIn& lane : lanes) {
      story_.lanes.push_back({clip_name(lane.id, kLaneClip), clip_name(lane.label, kLaneClip), map_icon(lane.icon)});
    }
  }

  // An unknown name is noted and the loop goes on, so that all of them can be reported together;
  // an unknown lane ends the call at once. Needs the lanes added first.
  Result<void> add_tables(const std::vector<TableIn>& tables) {
    for (const TableIn& table : tables) {
      auto node_id = resolve_table_name(map_, table.name);
      if (!node_id) {
        problems_.push_back(node_id.error().message);
        continue;
      }
      // Compares resolved ids, so two spellings of one table count as the same. The first entry
      // wins, and the lane, note and status of the later one are ignored.
      if (std::ranges::find(story_.tables, *node_id, &MapTable::node) != story_.tables.end()) continue;
      if (std::ranges::find(story_.lanes, table.lane, &Lane::id) == story_.lanes.end())
        return fail(lane_refusal(table));
      // Not checked for null, as the id was resolved from this same data map.
      const MapNode* node = node_of(map_, *node_id);
      story_.tables.push_back({*node_id, node->name, node->schema, table.lane, map_icon(table.icon),
                               clip_name(table.note, kTextClip), table.status.value_or(Status::in_use),
                               node->row_estimate});
    }
    return {};
  }

  void add_routines(const std::vector<RoutineIn>& routines) {
    for (const RoutineIn& routine : routines) {
      auto node_id = resolve_routine(map_, routine.name);
      if (!node_id) {
        problems_.push_back(node_id.error().message);
        continue;
      }
      // The reads and writes stay empty until add_routine_tables, since they may be given only
      // once the table names are known to be good.
      story_.routines.push_back({*node_id, node_of(map_, *node_id)->name, clip_name(routine.note, kTextClip), {}, {}});
      // Pushed together with the routine, and for neither when the name is unknown, so the same
      // index fits both vectors. The pointer leads into the caller's vector, which must stay
      // unchanged until add_routine_tables has run.
      routine_inputs_.push_back(&routine);
    }
  }

  // Call it after both add_tables and add_routines, which fill the list, and before the steps that
  // rely on every name having been found.
  std::optional<AppError> name_problems() const {
    if (problems_.empty()) return std::nullopt;
    return refusal(
        fmt::format("Nothing was saved. Fix these names and call again:\n- {}", fmt::join(problems_, "\n- ")));
  }

  Result<void> add_routine_tables() {
    for (std::size_t index = 0; index < story_.routines.size(); ++index) {
      MapRoutine& routine = story_.routines[index];
      auto reads = code_tables(routine, routine_inputs_[index]->reads, "reads", routine.reads);
      if (!reads) return reads;
      auto writes = code_tables(routine, routine_inputs_[index]->writes, "writes", routine.writes);
      if (!writes) return writes;
    }
    return {};
  }

  Result<void> add_links(const std::vector<LinkIn>& links) {
    for (const LinkIn& given : links) {
      auto from = map_table(given.from);
      if (!from) return fail(std::move(from).error());
      auto to = map_table(given.to);
      if (!to) return fail(std::move(to).error());
      // A link from a table to itself, or between a pair already linked, is left out without a
      // correction.
      if (*from == *to || has_link_between(story_.links, *from, *to)) continue;
      // The number counts the links kept, not those given: if the second of three is skipped, the
      // third becomes l2.
      MapLink link{fmt::format("l{}", story_.links.size() + 1),
                   *from,
                   *to,
                   clip_name(given.label, kTitleClip),
                   std::nullopt,
                   std::nullopt,
                   {}};
      attach_link_evidence(map_, link);
      // An edge still missing after the lookup means no evidence was found. The link is kept all
      // the same, as a guess, and the correction says so.
      if (!link.edge) {
        corrections_.push_back(
            fmt::format("{} – {}: the database has no evidence for this link, so it is drawn as a guess",
                        shown_name(given.from), shown_name(given.to)));
      }
      story_.links.push_back(std::move(link));
    }
    return {};
  }

  Result<void> add_findings(const std::vector<FindingIn>& findings) {
    for (const FindingIn& given : findings) {
      Finding finding{given.severity.value_or(Severity::info), clip_name(given.text, kTextClip), {}};
      auto tables = map_tables(given.tables, finding.tables);
      if (!tables) return tables;
      story_.findings.push_back(std::move(finding));
    }
    return {};
  }

  Result<void> add_steps(const std::vector<StepIn>& steps) {
    for (const StepIn& given : steps) {
      // The clipped title is set first because the refusals below quote it; the text and tables
      // follow once links and routines are accepted.
      Step step{clip_name(given.title, kTitleClip), {}, {}, {}, {}, given.warn};
      auto links = step_links(given, step);
      if (!links) return links;
      for (const std::string& name : given.routines) {
        auto node_id = resolve_routine(map_, name);
        if (!node_id) return fail(std::move(node_id).error());
        // It isn't enough that the data map knows the routine: it must have been added to this
        // story map.
        if (std::ranges::find(story_.routines, *node_id, &MapRoutine::node) == story_.routines.end()) {
          return fail(
              refusal(fmt::format("step “{}”: {} isn't one of this map's routines", step.title, shown_name(name))));
        }
        step.routines.push_back(std::move(*node_id));
      }
      step.text = clip_name(given.text, kTextClip);
      auto tables = map_tables(given.tables, step.tables);
      if (!tables) return tables;
      story_.steps.push_back(std::move(step));
    }
    return {};
  }

  Result<void> set_follow(const std::optional<std::string>& follow) {
    // A blank name counts as none given.
    if (!follow || is_blank(*follow)) return {};
    auto node_id = map_table(*follow);
    if (!node_id) return fail(std::move(node_id).error());
    story_.follow = std::move(*node_id);
    return {};
  }

  // Lets the database decide between in use and empty. A table given as empty that has rows
  // becomes in use, and one given as in use without rows becomes empty, each with a correction.
  // Other statuses stay when there are rows.
  void probe_rows() {
    for (MapTable& table : story_.tables) {
      const MapNode* node = node_of(map_, table.node);
      if (!node || !is_table_like(*node)) continue;
      const auto has_rows = chat_.probe_has_rows(row_probe_sql(chat_.engine, node->schema, node->name));
      // No answer from the probe leaves the status as it was given.
      if (!has_rows) continue;
      if (*has_rows && table.status == Status::empty) {
        table.status = Status::in_use;
        corrections_.push_back(table.name + " has rows, so it is shown as in use");
      } else if (!*has_rows && table.status == Status::in_use) {
        table.status = Status::empty;
        corrections_.push_back(table.name + " has no rows, so it is shown as empty");
      } else if (!*has_rows && table.status == Status::issue) {
        // Unlike the two cases above, this change adds no correction.
        table.status = Status::empty;
      }
    }
  }

  // Callable only on an rvalue, because it moves the story out: the drawing must not be used for
  // more building afterwards.
  StoryMap finished(const MapIn& in) && {
    story_.title = clip_name(in.title, kTitleClip);
    story_.question = clip_name(in.question, kTextClip);
    story_.summary = clip_name(in.summary, kSummaryClip);
    return std::move(story_);
  }

  const std::vector<std::string>& corrections() const { return corrections_; }

 private:
  AppError lane_refusal(const TableIn& table) const {
    std::vector<std::string_view> ids;
    for (const Lane& lane : story_.lanes) ids.push_back(lane.id);
    return refusal(fmt::format("{}: lane “{}” isn't one of the lanes ({}).", shown_name(table.name),
                               clip_name(table.lane, kLaneClip), fmt::join(ids, ", ")));
  }

  // Looks a name up among the tables already added, with the data map's lookup and the clipping
  // passed in as callbacks. Must therefore run after add_tables.
  Result<std::string> map_table(std::string_view name) const {
    return resolve_map_table(
        story_.tables, name, [&](std::string_view text) { return resolve_table_name(map_, text); },
        [](std::string_view text, std::size_t limit) { return clip_name(text, limit); });
  }

  // On failure `into` keeps the ids added so far; callers return at once and never store the
  // record they were filling.
  Result<void> map_tables(const std::vector<std::string>& names, std::vector<std::string>& into) const {
    for (const std::string& name : names) {
      auto node_id = map_table(name);
      if (!node_id) return fail(std::move(node_id).error());
      into.push_back(std::move(*node_id));
    }
    return {};
  }

  // Treats two mistakes differently: a name that doesn't resolve to a table of this map refuses
  // the whole request, while a table with no edge to the routine is dropped with a correction. A
  // table named twice is entered once.
  Result<void> code_tables(const MapRoutine& routine, const std::vector<std::string>& names, std::string_view verb,
                           std::vector<std::string>& into) {
    for (const std::string& name : names) {
      auto node_id = map_table(name);
      if (!node_id) return fail(std::move(node_id).error());
      if (!strongest_edge_between(map_, routine.node, *node_id)) {
        corrections_.push_back(
            fmt::format("{} {} {}: no code evidence, so it isn't drawn", routine.name, verb, shown_name(name)));
      } else if (std::ranges::find(into, *node_id) == into.end()) {
        into.push_back(std::move(*node_id));
      }
    }
    return {};
  }

  Result<void> step_links(const StepIn& given, Step& step) const {
    for (const auto& pair : given.links) {
      if (pair.size() != 2) {
        return fail(refusal(fmt::format("step “{}”: each link is a [from, to] pair", step.title)));
      }
      auto from = map_table(pair[0]);
      if (!from) return fail(std::move(from).error());
      auto to = map_table(pair[1]);
      if (!to) return fail(std::move(to).error());
      // A step can only point at links that add_links kept, so a pair of the same table, which is
      // skipped there, is refused here.
      const MapLink* link = find_link_between(story_.links, *from, *to);
      if (!link) {
        return fail(
            refusal(fmt::format("step “{}”: there is no link between {} and {} in `links` — add it there first.",
                                step.title, shown_name(pair[0]), shown_name(pair[1]))));
      }
      if (std::ranges::find(step.links, link->id) == step.links.end()) step.links.push_back(link->id);
    }
    return {};
  }

  const TableMapChat& chat_;
  const DataMap& map_;
  StoryMap story_;
  std::vector<const RoutineIn*> routine_inputs_;
  std::vector<std::string> problems_;
  std::vector<std::string> corrections_;
};

// Whether `map` names a stored map that this chat made.
bool is_own_map(const TableMapChat& chat, const std::string& map_id) {
  // Without this check, a chat that has no id would equal a map stored with no chat, as two empty
  // optionals compare equal.
  if (!chat.chat_id) return false;
  auto stored = get_story_map(*chat.store, chat.connection_id, map_id);
  // A map that can't be loaded, whether its id is malformed or its file is gone or damaged, counts
  // as not this chat's own.
  return stored && stored->chat == chat.chat_id;
}

TableMapDrawn answer_of(const StoryMap& story, const StoryPut& put, const std::vector<std::string>& corrections) {
  const Json reply{{"corrections", corrections},
                   {"map", put.id},
                   {"note", "The user sees the map as a card and can play its steps."},
                   {"version", put.versions}};
  // Warnings from both places add up: two findings and one step marked as warnings give 3 issues.
  const auto issues = std::ranges::count(story.findings, Severity::warn, &Finding::severity) +
                      std::ranges::count(story.steps, true, &Step::warn);
  Json card{{"kind", "tablemap"},
            {"mapId", put.id},
            {"title", story.title},
            {"summary", story.summary},
            {"tables", story.tables.size()},
            {"steps", story.steps.size()},
            {"issues", issues},
            {"version", put.versions}};
  // The replace handler swaps invalid UTF-8 for the replacement character; by default dump would
  // throw on it.
  return {reply.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(card)};
}

}  // namespace

Result<TableMapDrawn> run_create_table_map(const TableMapChat& chat, const Json& arguments) {
  if (!chat.probe_has_rows || !chat.store) return fail(refusal("Table maps aren't available in this chat."));
  auto read = record::read_value<MapIn>(arguments);
  if (!read) return fail(AppError::query("invalid arguments: " + read.error()));
  const MapIn& in = *read;
  // The counts are checked before the data map is fetched, so an oversized request is refused
  // without that work.
  if (auto refused = count_refusal(in)) return fail(std::move(*refused));
  if (!chat.chat_map) return fail(refusal("Data maps aren't available in this chat."));
  auto map = chat.chat_map();
  if (!map) return fail(std::move(map).error());

  // The drawing refers to the data map that `map` holds, so `map` has to stay alive until the
  // drawing is done.
  Drawing drawing(chat, **map);
  drawing.add_lanes(in.lanes);
  if (auto tables = drawing.add_tables(in.tables); !tables) return fail(std::move(tables).error());
  drawing.add_routines(in.routines);
  if (auto problems = drawing.name_problems()) return fail(std::move(*problems));
  if (auto done = drawing.add_routine_tables(); !done) return fail(std::move(done).error());
  if (auto done = drawing.add_links(in.links); !done) return fail(std::move(done).error());
  if (auto done = drawing.add_findings(in.findings); !done) return fail(std::move(done).error());
  if (auto done = drawing.add_steps(in.steps); !done) return fail(std::move(done).error());
  if (auto done = drawing.set_follow(in.follow); !done) return fail(std::move(done).error());
  drawing.probe_rows();

  // Without this check, a chat could put a new version on another chat's map by giving its id.
  if (in.map && !is_own_map(chat, *in.map)) {
    return fail(refusal(
        "There is no table map with that id in this chat: call create_table_map without `map` to make a new one."));
  }
  const std::vector<std::string> corrections = drawing.corrections();
  StoryMap story = std::move(drawing).finished(in);
  const auto replaced = in.map ? std::optional<std::string_view>(*in.map) : std::nullopt;
  // Passes a copy, since the answer below still needs the story. The map may be deleted after the
  // check above, which holds no lock; the put loads it again under the store lock and then fails
  // instead of bringing it back.
  auto put = put_story_map(*chat.store, chat.connection_id, replaced, story, chat.chat_id);
  if (!put) return fail(std::move(put).error());
  return answer_of(story, *put, corrections);
}

}  // namespace pelmar
