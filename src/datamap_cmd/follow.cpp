/*
 * Starts from one row named by its key and reads the rows linked to it, table by table, along the
 * map's links. follow_row checks the key, then runs a FollowWalk inside one read-only run. The
 * walk takes steps from a queue: read_step fetches a step's rows, and expand turns their values
 * into keys for the neighbouring tables and queues those. Next keys come from the unmasked rows,
 * while the result gets a masked copy. Limits and links left out are noted in the result's
 * `stopped` list, whereas a failed read fails the whole walk.
 */
#include "datamap_cmd/follow.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "datamap/build/observed_links.hpp"
#include "datamap/ids.hpp"
#include "datamap/key_sets.hpp"
#include "datamap/map_links.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "datamap_cmd/subject.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using Tuple = std::vector<Json>;
using Clock = std::chrono::steady_clock;

// One visit to a table, waiting in the queue. A tuple's values line up by index with
// `key_columns`. `via` is the id of the link that led here, empty for the start. A step that isn't
// `expandable` has its rows read, but the walk goes no further from them.
struct FollowStep {
  std::string table;
  std::string via;
  std::vector<std::string> key_columns;
  std::vector<Tuple> tuples;
  std::string direction;
  bool expandable = false;
  std::uint8_t hop = 0;
};

// Ranks kinds against each other and nothing more: whether a kind is followed at all is decided
// first, by followed_kind.
int follow_precedence(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::declared_fk:
    case EvidenceKind::code: return 3;
    case EvidenceKind::observed_stats:
    case EvidenceKind::observed_history:
    case EvidenceKind::observed_time:
    case EvidenceKind::verified_values: return 2;
    case EvidenceKind::user_vfk:
    case EvidenceKind::imported_claim: return 1;
    default: return 0;
  }
}

bool is_observed(EvidenceKind kind) {
  return kind == EvidenceKind::observed_stats || kind == EvidenceKind::observed_history ||
         kind == EvidenceKind::observed_time;
}

bool followed_kind(EvidenceKind kind, bool include_observed) {
  switch (kind) {
    case EvidenceKind::declared_fk:
    case EvidenceKind::user_vfk:
    case EvidenceKind::verified_values:
    case EvidenceKind::imported_claim: return true;
    default: return include_observed && is_observed(kind);
  }
}

// Columns are matched by index, so two lists of different lengths can't form a join.
bool pairs_columns(const Evidence& item) {
  return !item.from_columns.empty() && item.from_columns.size() == item.to_columns.size();
}

std::string_view follow_phrase(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::declared_fk: return "a declared foreign key";
    case EvidenceKind::user_vfk: return "declared by you";
    case EvidenceKind::verified_values: return "verified against the data";
    case EvidenceKind::imported_claim: return "an imported claim";
    default: return "observed";
  }
}

void push_unique_text(std::vector<std::string>& list, std::string text) {
  if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

AppError follow_refusal(std::string text) { return AppError::query(std::move(text)); }

// Asks the map first, then the table structures already read. In a walk begun by follow_row that
// is just the start table's, so for other tables without a detail in the map the type stays
// unknown.
std::optional<std::string> follow_column_type(const DataMap& map,
                                              const std::map<std::string, TableStructure>& structures,
                                              const MapNode& table, const std::string& column) {
  if (const MapNode* node = find_node(map, node_id(NodeKind::column, table.schema, table.name, column));
      node != nullptr && node->detail) {
    return node->detail;
  }
  if (const auto known = structures.find(table.id); known != structures.end()) {
    const auto found = std::ranges::find(known->second.columns, column, &StructColumn::name);
    if (found != known->second.columns.end()) return found->data_type;
  }
  return std::nullopt;
}

// A string is given without JSON quotes: "ab" shows as ab, the number 5 as 5.
std::string display_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The statement's parts for the tuples the value rule accepts.
struct StepConditions {
  // Values for the conditions in `run`, the form that is executed.
  BoundParams bound;
  std::vector<std::string> run;
  // The same conditions in the form offered to the user, with parameters named p1, p2 and so on,
  // whose texts are in `display`.
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::string>> display;
  std::vector<std::string> display_columns;  // the key column each display parameter stands for
};

// Builds the executed and the shown form side by side, so that both cover the same tuples. A tuple
// with a value that value_match refuses is left out whole: dropping just one of its columns would
// widen the condition to rows that don't belong to the key.
StepConditions step_conditions(Engine engine, const DataMap& map,
                               const std::map<std::string, TableStructure>& structures, const MapNode& node,
                               const FollowStep& step) {
  const SqlDialect dialect = dialect_for(engine);
  const std::string_view marker = engine == Engine::mssql ? "@" : ":";
  StepConditions out{BoundParams{engine, {}}, {}, {}, {}, {}};
  for (const Tuple& tuple : step.tuples) {
    // value_match can bind values for a tuple's first columns before a later one is refused; this
    // size lets them be taken back.
    const std::size_t bound_before = out.bound.values.size();
    std::vector<std::string> run;
    std::vector<std::string> shown;
    std::vector<std::pair<std::string, std::string>> display;
    bool refused = false;
    const std::size_t width = std::min(tuple.size(), step.key_columns.size());
    for (std::size_t i = 0; i < width && !refused; ++i) {
      const std::string& column = step.key_columns[i];
      const std::string quoted = dialect.quote_ident(column);
      auto match = value_match(out.bound, quoted, follow_column_type(map, structures, node, column), tuple[i]);
      if (!match) {
        refused = true;
        break;
      }
      run.push_back(std::move(*match));
      // Counts on over the tuples. With two key columns, the second tuple's first parameter is 2 +
      // 0 + 1, so p3. A refused tuple's names are thrown away with its local list, which leaves no
      // gap.
      std::string name = fmt::format("p{}", out.display.size() + display.size() + 1);
      shown.push_back(fmt::format("{} = {}{}", quoted, marker, name));
      display.emplace_back(std::move(name), display_text(tuple[i]));
    }
    if (refused || run.empty()) {
      // Takes back the refused tuple's values; left in, they would have no condition to belong to
      // and the values after them would be out of step.
      out.bound.values.resize(bound_before);
      continue;
    }
    // The brackets keep a tuple together once tuples are joined by OR: (a = 1 AND b = 2) OR (a = 3
    // AND b = 4).
    out.run.push_back("(" + join_texts(run, " AND ") + ")");
    out.shown.push_back("(" + join_texts(shown, " AND ") + ")");
    for (std::size_t i = 0; i < display.size(); ++i) out.display_columns.push_back(step.key_columns[i]);
    for (auto& entry : display) out.display.push_back(std::move(entry));
  }
  return out;
}

std::string quoted_columns(const SqlDialect& dialect, const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const std::string& column : columns) quoted.push_back(dialect.quote_ident(column));
  return join_texts(quoted, ", ");
}

// Good for one walk: run moves the result out. The session, reads, map and gate are held by
// reference and must outlive it. Queue, visited tables and result are shared by the methods, so
// the order in which a step is read and then expanded matters.
class FollowWalk {
 public:
  FollowWalk(SqlSession& session, const LinkReads& reads, const DataMap& map, const HiddenColumns& gate,
             const FollowLimits& limits, std::map<std::string, TableStructure> structures)
      : session_(session),
        reads_(reads),
        engine_(reads.engine),
        dialect_(dialect_for(reads.engine)),
        map_(map),
        gate_(gate),
        policy_{gate.redact, gate.allow, gate.data_mode},
        depth_(limits.options.effective_depth()),
        per_table_(limits.options.effective_per_table()),
        include_observed_(limits.options.effective_include_observed()),
        enter_hidden_(limits.enter_hidden_tables),
        budget_(limits.budget),
        structures_(std::move(structures)) {}

  Result<FollowResult> run(FollowStep start, Clock::time_point started) {
    result_.start = start.table;
    queue_.push_back(std::move(start));
    while (!queue_.empty()) {
      // Taken from the front and added at the back, so steps of hop 1 are read before those of hop
      // 2, and a table is first reached by a shortest path among those followed.
      FollowStep step = std::move(queue_.front());
      queue_.pop_front();
      // Looked at between steps; a statement already running isn't cut short here.
      if (Clock::now() - started > budget_) {
        push_unique_text(result_.stopped, "time limit");
        break;
      }
      // Counts entries, not distinct tables: a table read by two steps uses up two places.
      if (result_.tables.size() >= kFollowTableCap) {
        push_unique_text(result_.stopped, fmt::format("{}-table cap", kFollowTableCap));
        break;
      }
      const MapNode* node = find_node(map_, step.table);
      if (node == nullptr || !is_table_like(node->kind)) continue;
      auto read = read_step(step, *node);
      if (!read) return fail(std::move(read).error());
      // read_step has just appended this step's entry, so back() is its own. Its columns are in
      // the order of the cells in the unmasked rows.
      if (step.expandable && !read->empty()) expand(step, result_.tables.back().columns, *read);
    }
    if (depth_reached_) push_unique_text(result_.stopped, fmt::format("depth {} reached", depth_));
    if (!guessed_.empty()) {
      push_unique_text(result_.stopped,
                       fmt::format("{} link(s) only named like references weren't followed: verify or declare them "
                                   "first",
                                   guessed_.size()));
    }
    return std::move(result_);
  }

 private:
  // Appends the step's entry and answers its rows before masking.
  Result<std::vector<Tuple>> read_step(const FollowStep& step, const MapNode& node) {
    const std::vector<std::string> visible = visible_columns_of(gate_, map_, step.table);
    // Key columns are checked along with the listed ones, because they appear in the condition
    // even when they aren't selected.
    std::vector<std::string> guarded = step.key_columns;
    guarded.insert(guarded.end(), visible.begin(), visible.end());
    if (auto refused = hidden_reason(gate_, node.name, guarded)) return fail(std::move(*refused));

    // If no tuple is usable or no column is visible, the block below is skipped and the entry
    // stays in the result without rows, with a total of 0.
    FollowedTable entry{step.table, step.hop, step.via, step.direction, visible, {}, 0, false, {}, std::nullopt};
    StepConditions conditions = step_conditions(engine_, map_, structures_, node, step);
    std::vector<Tuple> unmasked;
    std::optional<std::string> statement;
    if (!conditions.run.empty() && !visible.empty()) {
      const TableInfo table = *table_ref_of_node(node);
      const std::string target = qualify_name(table, dialect_.quote_ident);
      const std::string list = quoted_columns(dialect_, visible);
      const std::string condition = join_texts(conditions.run, " OR ");
      statement = sample_select_sql(engine_, list, target, condition, std::nullopt, per_table_);
      // The gate gets the very statement and values that run next, and a refusal ends the walk
      // before anything is sent.
      if (auto passed = pass_read_gate(reads_, *statement, conditions.bound.values); !passed)
        return fail(std::move(passed).error());
      auto read = catalog_query(session_, map_statement(*statement), conditions.bound.values);
      if (!read) return fail(std::move(read).error());
      entry.columns = std::move(read->columns);
      unmasked.assign(std::make_move_iterator(read->rows.begin()), std::make_move_iterator(read->rows.end()));
      if (unmasked.size() > per_table_) unmasked.resize(per_table_);
      auto counted = count_rows(target, condition, conditions.bound, unmasked.size());
      if (!counted) return fail(std::move(counted).error());
      entry.total = counted->first;
      entry.more = counted->second;
      entry.query = offered_query(node, visible, step, list, target, conditions);
    }
    // Keeps the hop of the first read; follow_direction compares against it for links from a table
    // to itself.
    if (!visited_.contains(step.table)) visited_.emplace(step.table, step.hop);
    if (!step.via.empty()) push_unique_text(result_.edges, step.via);
    // Masking works on this copy. Comparing it with the untouched rows afterwards shows which
    // columns were changed.
    entry.rows = unmasked;
    (void)redact_result(policy_, statement, entry.columns, entry.rows);
    entry.masked = changed_columns(entry.columns, unmasked, entry.rows);
    // Has to come after masking, since it looks at the entry's masked columns.
    if (entry.query && query_reveals_masked(step, entry, conditions.display_columns)) entry.query.reset();
    result_.tables.push_back(std::move(entry));
    // Real values, for building the next keys; they must not be put into the result.
    return unmasked;
  }

  // The total and whether more rows match than were read; a count only after a full read.
  Result<std::pair<std::optional<std::int64_t>, bool>> count_rows(const std::string& target,
                                                                  const std::string& condition,
                                                                  const BoundParams& bound, std::size_t read) {
    const auto read_count = static_cast<std::int64_t>(read);
    // Fewer rows than the limit means that was the lot, so no count is needed: with a limit of 10,
    // 4 rows read give a total of 4 and no more.
    if (read < per_table_) return std::pair{std::optional(read_count), false};
    // The inner limit stops the count early. One above the cap is enough to tell exactly the cap
    // from more than the cap.
    const std::string inner =
        sample_select_sql(engine_, "1 AS one", target, condition, std::nullopt, kFollowCountCap + 1);
    const std::string counting = "SELECT COUNT(*) FROM (" + inner + ") z";
    if (auto passed = pass_read_gate(reads_, counting, bound.values); !passed) return fail(std::move(passed).error());
    auto rows = catalog_rows(session_, map_statement(counting), bound.values);
    if (!rows) return fail(std::move(rows).error());
    const std::int64_t count = rows->empty() ? 0 : json_as_i64(cell_at(rows->front(), 0)).value_or(0);
    // Above the cap the total is left absent and just "more" is reported. Otherwise, with 10 rows
    // read, a count of 37 gives 37 and more, a count of 10 gives 10 and no more.
    if (count > kFollowCountCap) return std::pair{std::optional<std::int64_t>(), true};
    return std::pair{std::optional(count), count > read_count};
  }

  // The query handed to the user: the same columns and table as the executed one, but with the
  // named parameters and no row limit. When a name or the finished text doesn't pass its check,
  // the entry has rows but no query.
  std::optional<FollowQuery> offered_query(const MapNode& node, const std::vector<std::string>& visible,
                                           const FollowStep& step, const std::string& list, const std::string& target,
                                           const StepConditions& conditions) const {
    std::vector<std::string> names{node.name};
    if (node.schema) names.push_back(*node.schema);
    names.insert(names.end(), visible.begin(), visible.end());
    names.insert(names.end(), step.key_columns.begin(), step.key_columns.end());
    if (!sql_names_safe(names)) return std::nullopt;
    auto sql = vet_generated_sql(
        engine_, fmt::format("SELECT {} FROM {} WHERE {}", list, target, join_texts(conditions.shown, " OR ")));
    if (!sql) return std::nullopt;
    return FollowQuery{std::move(*sql), conditions.display};
  }

  // A masked key column, or parameter texts the policy would mask.
  bool query_reveals_masked(const FollowStep& step, const FollowedTable& entry,
                            const std::vector<std::string>& display_columns) const {
    for (const std::string& column : step.key_columns)
      if (std::ranges::find(entry.masked, column) != entry.masked.end()) return true;
    // Treats the parameter texts as one result row under the key columns they stand for and lets
    // the policy mask it. Any change means the parameters would show what the rows hide.
    Tuple cells;
    for (const auto& param : entry.query->params) cells.emplace_back(param.second);
    std::vector<Tuple> rows{cells};
    (void)redact_result(policy_, entry.query->sql, display_columns, rows);
    return rows.front() != cells;
  }

  // Without `at_most` a step at any hop counts.
  bool waits_in_queue(const std::string& table, std::optional<std::uint8_t> at_most) const {
    return std::ranges::any_of(queue_, [&](const FollowStep& queued) {
      return queued.table == table && (!at_most || queued.hop <= *at_most);
    });
  }

  std::string name_of(const std::string& id) const {
    const MapNode* node = find_node(map_, id);
    return node == nullptr ? id : node->name;
  }

  void expand(const FollowStep& step, const std::vector<std::string>& columns, const std::vector<Tuple>& rows) {
    for (const Edge& link : map_.edges) {
      if (link.from != step.table && link.to != step.table) continue;
      const Evidence* evidence = best_follow_evidence(link, include_observed_);
      if (evidence == nullptr) {
        const std::string& other = link.from == step.table ? link.to : link.from;
        // A set of link ids, so a link met from both ends is counted once. If the other table was
        // already read, the link would have added nothing and isn't counted.
        if (has_only_guessed_evidence(link) && !visited_.contains(other)) guessed_.insert(link.id);
        continue;
      }
      const auto hidden = [&](const std::string& column) { return is_hidden_column(gate_, column); };
      // One hidden column on either side drops the whole link, since joining on the remaining
      // columns would match other rows.
      if (std::ranges::any_of(evidence->from_columns, hidden) || std::ranges::any_of(evidence->to_columns, hidden)) {
        push_unique_text(result_.stopped, "a link that uses a hidden column wasn't followed");
        continue;
      }
      // Two separate tests, not an either-or: a link from a table to itself is followed both to
      // the parent row and to the child rows. The column lists swap places with the direction.
      if (link.from == step.table)
        follow_direction(step, link, *evidence, "parent", link.to, evidence->from_columns, evidence->to_columns,
                         columns, rows);
      if (link.to == step.table)
        follow_direction(step, link, *evidence, "child", link.from, evidence->to_columns, evidence->from_columns,
                         columns, rows);
    }
  }

  // Queues one step to `target`, or notes why not. `own` are the link's columns on this step's
  // side, `theirs` the ones to search by in the target, in matching order.
  void follow_direction(const FollowStep& step, const Edge& link, const Evidence& evidence, std::string_view direction,
                        const std::string& target, const std::vector<std::string>& own,
                        const std::vector<std::string>& theirs, const std::vector<std::string>& columns,
                        const std::vector<Tuple>& rows) {
    const bool self = link.from == link.to;
    if (const MapNode* node = find_node(map_, target); !self && node != nullptr) {
      // `enter_hidden_` lifts the first obstacle alone; an object that isn't readable stays closed
      // either way. Links to the same table skip this, as that table is already being read.
      if ((has_hidden_columns(gate_, node->name) && !enter_hidden_) || !is_readable_object(gate_, node->name)) {
        push_unique_text(result_.stopped, fmt::format("not followed into {}: it has hidden columns (the link to it "
                                                      "is {})",
                                                      node->name, follow_phrase(evidence.kind)));
        return;
      }
    }
    // Going back over the link just used would lead to the table the walk came from.
    if (!self && link.id == step.via) return;
    const auto visited = visited_.find(target);
    // A table waiting at the next hop is no cycle: if orders has two links to addresses, both are
    // read. A link to the same table passes only from the hop at which that table was first read.
    if ((visited != visited_.end() && !(self && visited->second == step.hop)) || waits_in_queue(target, step.hop)) {
      push_unique_text(result_.stopped, "cycle at " + name_of(target));
      return;
    }
    // Comes after the cycle test, so a way back is reported as a cycle and not as the depth limit.
    // With depth 2, rows at hop 2 are read but lead nowhere.
    if (step.hop >= depth_) {
      depth_reached_ = true;
      return;
    }
    std::vector<std::size_t> positions;
    for (const std::string& column : own) {
      const auto found = std::ranges::find(columns, column);
      // A key column that the read didn't return leaves nothing to search by, so the link is
      // passed over.
      if (found == columns.end()) return;
      positions.push_back(static_cast<std::size_t>(found - columns.begin()));
    }
    std::vector<Tuple> tuples;
    for (const Tuple& row : rows) {
      // The cap applies to distinct keys without NULL, not to rows looked at.
      if (tuples.size() >= kFollowTupleCap) break;
      Tuple tuple;
      for (const std::size_t at : positions) tuple.push_back(at < row.size() ? row[at] : Json());
      // An SQL equality never holds for NULL, so a key with a NULL part finds no row. A missing
      // cell was turned into null above and goes the same way.
      if (std::ranges::any_of(tuple, [](const Json& cell) { return cell.is_null(); })) continue;
      // Many rows can share a key: 50 orders of one customer need a single tuple.
      if (std::ranges::find(tuples, tuple) != tuples.end()) continue;
      tuples.push_back(std::move(tuple));
    }
    if (tuples.empty()) return;
    // Just the first step to a table may lead further; later ones add rows. This keeps the walk
    // from growing without end, and keeps a table that links to itself to one level up and down.
    const bool expandable = !visited_.contains(target) && !waits_in_queue(target, std::nullopt) && !self;
    // The hop can't overflow its byte, because it is below `depth_`, itself a byte, at this point.
    queue_.push_back(FollowStep{target, link.id, theirs, std::move(tuples), std::string(direction), expandable,
                                static_cast<std::uint8_t>(step.hop + 1)});
  }

  SqlSession& session_;
  const LinkReads& reads_;
  Engine engine_;
  SqlDialect dialect_;
  const DataMap& map_;
  const HiddenColumns& gate_;
  RedactionPolicy policy_;
  std::uint8_t depth_;
  std::uint16_t per_table_;
  bool include_observed_;
  bool enter_hidden_;
  std::chrono::milliseconds budget_;
  std::map<std::string, TableStructure> structures_;
  std::deque<FollowStep> queue_;
  FollowResult result_;
  // Table id to the hop at which it was first read.
  std::map<std::string, std::uint8_t> visited_;
  std::set<std::string> guessed_;
  bool depth_reached_ = false;
};

// `node` points into the map given to check_start. The structure is kept so that the walk can look
// up column types without reading it again.
struct CheckedStart {
  const MapNode* node = nullptr;
  TableStructure structure;
};

// Accepts a start only if its columns are exactly those of one primary or unique key. What can be
// told from the map and the gate is checked first, so a bad request is refused before the database
// is asked for the structure.
Result<CheckedStart> check_start(const LinkReads& reads, const HiddenColumns& gate, const DataMap& map,
                                 const FollowStart& start) {
  const MapNode* node = find_node(map, start.table);
  // Stricter than the walk itself, which also enters other table-like nodes: a start needs a key.
  if (node == nullptr || node->kind != NodeKind::table) return fail(follow_refusal(std::string(kTableNotInMap)));
  if (!is_readable_object(gate, node->name))
    return fail(follow_refusal(node->name + " reads columns hidden on this connection, so it isn't followed."));
  const std::vector<std::string> visible = visible_columns_of(gate, map, start.table);
  if (start.key.empty())
    return fail(follow_refusal("Give the row's key: every column of its primary (or a unique) key."));
  std::vector<std::string> names;
  for (const auto& [column, value] : start.key) {
    if (is_hidden_column(gate, column))
      return fail(follow_refusal(column + " is a hidden column: a row can't be followed by it."));
    if (std::ranges::find(visible, column) == visible.end())
      return fail(follow_refusal(column + " isn't a column of " + node->name + " that can be used here."));
    if (value.is_null()) return fail(follow_refusal(column + " is NULL: a NULL key identifies no row."));
    names.push_back(column);
  }
  auto structure = read_table_structure(reads, *table_ref_of_node(*node));
  if (!structure) return fail(std::move(structure).error());
  // Sorting lets the key be given in any order and puts a repeated column next to its twin.
  std::ranges::sort(names);
  if (std::ranges::adjacent_find(names) != names.end()) return fail(follow_refusal("A key column is given twice."));
  const std::vector<std::vector<std::string>> keys = unique_key_sets(*structure);
  // Works on a copy of the key, so the message below can list the columns in their own order. For
  // a key (a, b), b with a fits; a alone doesn't, nor does a, b, c.
  const bool identifies = std::ranges::any_of(keys, [&](std::vector<std::string> key) {
    std::ranges::sort(key);
    return key == names;
  });
  if (identifies) return CheckedStart{node, std::move(*structure)};
  if (keys.empty())
    return fail(follow_refusal(node->name + " has no primary or unique key, so a row can't be identified."));
  return fail(
      follow_refusal("Give every column of a key of " + node->name + ": " + join_texts(keys.front(), ", ") + "."));
}

}  // namespace

// The result points into `link` and is null when nothing can be followed. Among kinds of equal
// rank the first one listed stays.
const Evidence* best_follow_evidence(const Edge& link, bool include_observed) {
  const Evidence* best = nullptr;
  for (const Evidence& item : link.evidence) {
    if (!followed_kind(item.kind, include_observed) || !pairs_columns(item)) continue;
    if (best == nullptr || follow_precedence(item.kind) > follow_precedence(best->kind)) best = &item;
  }
  return best;
}

bool has_only_guessed_evidence(const Edge& link) {
  const bool names_columns =
      std::ranges::any_of(link.evidence, [](const Evidence& item) { return !item.from_columns.empty(); });
  // Asks with observed kinds included, so a link that is merely switched off by the options isn't
  // reported as a guess.
  const bool followable = std::ranges::any_of(
      link.evidence, [](const Evidence& item) { return followed_kind(item.kind, true) && pairs_columns(item); });
  return names_columns && !followable;
}

Result<FollowResult> follow_row(const LinkReads& reads, const HiddenColumns& gate, const DataMap& map,
                                const FollowStart& start, const FollowLimits& limits) {
  auto checked = check_start(reads, gate, map, start);
  if (!checked) return fail(std::move(checked).error());
  // Starts with one empty tuple, which the loop fills in step with the key columns. Hop 0 and an
  // empty `via` mark the start.
  FollowStep first{start.table, "", {}, {Tuple{}}, "start", true, 0};
  for (const auto& [column, value] : start.key) {
    first.key_columns.push_back(column);
    first.tuples.front().push_back(value);
  }
  std::map<std::string, TableStructure> structures{{start.table, std::move(checked->structure)}};
  // Taken before the read-only run begins, so the time to set that up counts against the budget,
  // while the check of the start doesn't.
  const Clock::time_point started = Clock::now();
  auto walked = run_read_only(reads.runtime, *reads.driver, reads.engine, kLinkReadLimit, [&](SqlSession& session) {
    // `structures` and `first` are moved out here, so the callback can do its work just once.
    FollowWalk walk(session, reads, map, gate, limits, std::move(structures));
    return walk.run(std::move(first), started);
  });
  // Errors from the walk may quote values or names from the database, so they go through the
  // gate's redaction before they are returned.
  if (!walked) return fail(redact_error(gate, walked.error()));
  return walked;
}

}  // namespace pelmar
