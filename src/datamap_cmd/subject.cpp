/*
 * Works out which rows across the mapped tables belong to one person, named by a key of one table,
 * and writes the SQL conditions that say so. A report checks the key, walks trusted links breadth
 * first from the person's table, lists the links that point into the tables it reached, reads
 * table structures and then counts rows in one read-only run. The walk is the state the steps
 * share: the predicates read its paths, people and watched tables, so it has to be filled before
 * they are built. Counts come back by position, so the order in which statements are written and
 * read must stay the same. The own-row and referrer predicates can also be built from a walk
 * restored from a finished report.
 */
#include "datamap_cmd/subject.hpp"

#include "datamap/build/observed_links.hpp"
#include "datamap/key_sets.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "datamap/ids.hpp"
#include "datamap/map_links.hpp"
#include "datamap/map_store.hpp"
#include "datamap/name_inference.hpp"
#include "datamap/pii_recognisers.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/map_text.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/error_masking.hpp"
#include "records/record_codec.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

PELMAR_RECORD_WRITER(SubjectReport);

namespace {

constexpr std::string_view kNoKey = "Give the subject's key: every column of its primary (or a unique) key.";

// Ranks evidence by how far a link may be relied on to attribute rows. Zero marks kinds that
// resolve_link passes over, so a link known only by them can't make a row the person's.
int trusted_strength(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::declared_fk: return 3;
    case EvidenceKind::verified_values: return 2;
    case EvidenceKind::user_vfk:
    case EvidenceKind::imported_claim: return 1;
    default: return 0;
  }
}

// The pointer is into the map's own edge list, so it lasts only as long as that list is unchanged.
// Null means no such edge.
const Edge* find_edge(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find(map.edges, id, &Edge::id);
  return found == map.edges.end() ? nullptr : &*found;
}

std::optional<TableInfo> table_ref_of(const DataMap& map, std::string_view id) {
  const MapNode* node = find_node(map, id);
  return node == nullptr ? std::nullopt : table_ref_of_node(*node);
}

// from_chars takes no leading plus, so one is dropped first. The whole text has to be consumed and
// fit 64 bits: "+42" gives 42, while "", "12a" and "9223372036854775808" give none.
std::optional<std::int64_t> whole_number_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Takes 32 bare hex digits, or the 36-character form with dashes, plain, in braces (38 characters)
// or after "urn:uuid:" (9 characters). In the dashed form, positions 8, 13, 18 and 23 must be
// dashes and the others hex digits.
bool reads_as_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// The parsed double is thrown away: value_match binds the original text, so a long decimal loses
// no digits by being checked here. "1e3" passes, "12,5" and "" don't.
bool reads_as_number(std::string_view text) {
  if (text.empty()) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The number counts from 1 and must equal the value's place in the bound list. Engines that get a
// bare "?" bind purely by order, so there the values must be in the order of their marks in the
// text.
std::string placeholder(Engine engine, std::size_t n) {
  if (engine == Engine::postgres) return fmt::format("${}", n);
  if (engine == Engine::mssql) return fmt::format("@P{}", n);
  return "?";
}

// The path runs from this table towards the person: its front is the link held by the table's own
// columns, its back the one into the person's table. It is empty for the person's table itself.
struct Reached {
  std::string node;
  std::vector<ResolvedLink> path;
};

// Several links can raise the same note about one table, so a repeated text is kept once, at its
// first place.
void add_note(std::vector<std::string>& notes, std::string note) {
  if (std::ranges::find(notes, note) == notes.end()) notes.push_back(std::move(note));
}

// The structure read on the blocking pool, given up at the limit.
Result<TableStructure> read_table_structure(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                            const TableInfo& table) {
  return structure_within(runtime, driver, table, kMapReadLimit, "reading the table's structure timed out");
}

std::map<std::string, std::string> column_types_of(const TableStructure& structure) {
  std::map<std::string, std::string> types;
  for (const StructColumn& column : structure.columns) types[column.name] = column.data_type;
  return types;
}

struct CountStatement {
  std::string node;
  std::string sql;
  std::vector<ParamValue> params;
};

// The counts match the first statements by position. When counting ended early the list is shorter
// than the statements, and the reason says why.
struct ChainCounts {
  std::vector<std::int64_t> counts;
  std::optional<std::string> stopped;  // the reason counting ended early
};

// A refused, failed or late statement ends the counting but not the report: the counts already
// made are kept and the reason is handed back with them.
ChainCounts count_subject_rows(SqlSession& session, const std::vector<CountStatement>& statements,
                               const ReadGate& stays_inside) {
  ChainCounts counts;
  const auto began = std::chrono::steady_clock::now();
  for (const CountStatement& statement : statements) {
    // The cutoff is looked at between statements only, so a count that has started isn't ended by
    // it.
    if (std::chrono::steady_clock::now() - began > kSubjectCountCutoff) {
      counts.stopped = "time limit";
      break;
    }
    // Each statement is put to the gate with its values just before it runs; a refusal ends the
    // whole sequence, not only that count.
    if (auto passed = stays_inside(statement.sql, statement.params, kLinkReadLimit); !passed) {
      counts.stopped = passed.error().message;
      break;
    }
    auto rows = catalog_rows(session, map_statement(statement.sql), statement.params);
    if (!rows) {
      // Only the kind of failure goes into the reason, so the database's own wording doesn't reach
      // the report's notes.
      counts.stopped =
          fmt::format("a count failed ({})", rows.error().kind == ErrorKind::timeout ? "time limit" : "database error");
      break;
    }
    counts.counts.push_back(rows->empty() ? 0 : json_as_i64(cell_at(rows->front(), 0)).value_or(0));
  }
  return counts;
}

}  // namespace

// Appends one value to the bound list and returns the comparison that uses it, or the reason why
// the value can't match. Each refusal returns before anything is appended, so a refused value
// leaves the list and the numbering as they were. The column text is inserted as given, already
// quoted by the caller.
Expected<std::string, std::string> value_match(BoundParams& params, std::string_view column,
                                               const std::optional<std::string>& column_type,
                                               const nlohmann::json& value) {
  const std::optional<std::string> family = column_type ? type_family(*column_type) : std::nullopt;
  const auto is = [&](std::string_view name) { return family && *family == name; };
  using Refusal = Unexpected<std::string>;
  ParamValue bound;
  // In SQL a comparison with NULL is never true, so it is refused with a reason instead of written
  // as a condition that silently finds nothing.
  if (value.is_null()) return Refusal("NULL never matches");
  if (value.is_boolean()) {
    // Booleans and integers keep their own type. An unsigned number above 9223372036854775807
    // doesn't fit the signed type and falls through to the branch for other numbers.
    bound = value.get<bool>();
  } else if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    bound = value.get<std::int64_t>();
  } else if (value.is_number()) {
    // A value such as 1.5 is refused for an integer column, so that no rounding can make it match
    // a different row.
    if (is("integer")) return Refusal(value.dump() + " isn't a whole number");
    // PostgreSQL gets the number as text, to be cast to numeric below, which avoids comparing
    // through a binary fraction. The other engines get a double.
    if (params.engine == Engine::postgres)
      bound = value.dump();
    else
      bound = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (is("uuid") && !reads_as_uuid(trimmed)) return Refusal(text + " isn't a uuid");
    if (is("integer")) {
      const std::optional<std::int64_t> whole = whole_number_text(trimmed);
      if (!whole) return Refusal(text + " isn't a whole number");
      // An integer column is given a real integer, so " +42 " and "42" find the same row.
      bound = *whole;
    } else {
      // Trimming serves only the check. The text is bound with its spaces, which are part of the
      // value in a text column.
      if (is("decimal") && !reads_as_number(trimmed)) return Refusal(text + " isn't a number");
      bound = text;
    }
  } else {
    bound = value.dump();
  }
  // The value goes in before its mark is made, because the mark's number is the list's new size:
  // the first value gets $1 on PostgreSQL.
  params.values.push_back(std::move(bound));
  const std::string mark = placeholder(params.engine, params.values.size());
  if (params.engine != Engine::postgres) return fmt::format("{} = {}", column, mark);
  const ParamValue& last = params.values.back();
  // On PostgreSQL the form depends on the type. Integers, booleans and text columns compare
  // directly; uuid and decimal columns cast the mark, which leaves the column bare, as in amount =
  // CAST($1 AS numeric). For a column of another or unknown type the column itself is compared as
  // text.
  if (std::holds_alternative<std::int64_t>(last) || std::holds_alternative<bool>(last) || is("text"))
    return fmt::format("{} = {}", column, mark);
  if (is("uuid")) return fmt::format("{} = CAST({} AS uuid)", column, mark);
  if (is("decimal")) return fmt::format("{} = CAST({} AS numeric)", column, mark);
  return fmt::format("CAST({} AS text) = {}", column, mark);
}

// Picks the columns of the strongest trusted evidence. Evidence without columns, or with lists of
// different lengths, can't be joined on and is skipped. Only a strictly higher rank replaces the
// choice, so equals keep map order: with user_vfk (1) listed before verified_values (2), the
// verified columns win. No trusted evidence gives none.
std::optional<ResolvedLink> resolve_link(const DataMap& map, std::string_view link_id) {
  const Edge* edge = find_edge(map, link_id);
  if (edge == nullptr) return std::nullopt;
  const Evidence* best = nullptr;
  for (const Evidence& item : edge->evidence) {
    const int strength = trusted_strength(item.kind);
    if (strength == 0 || item.from_columns.empty() || item.from_columns.size() != item.to_columns.size()) continue;
    if (best == nullptr || strength > trusted_strength(best->kind)) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return ResolvedLink{edge->id, edge->from, best->from_columns, edge->to, best->to_columns};
}

// Falls back on the name inside the id when the map has no such node, and on empty text when the
// id can't be parsed.
std::string node_display_name(const DataMap& map, std::string_view id) {
  if (const MapNode* node = find_node(map, id)) return node->name;
  const auto parsed = parse_node_id(id);
  return parsed ? parsed->name : std::string();
}

// Nests one EXISTS per link and puts the key condition on the last table. For order lines t with a
// path through orders to customers it gives: EXISTS (orders s0 joined to t AND EXISTS (customers
// s1 joined to s0 AND the key on s1)). An empty path leaves the key condition on the outer row
// itself.
Result<std::string> path_key_predicate(Engine engine, const DataMap& map, const std::vector<ResolvedLink>& path,
                                       const std::string& outer, const KeyPredicate& key) {
  const SqlDialect dialect = dialect_for(engine);
  std::vector<std::string> hops;
  std::vector<std::string> conditions;
  std::string previous = outer;
  for (std::size_t n = 0; n < path.size(); ++n) {
    const std::optional<TableInfo> parent = table_ref_of(map, path[n].to);
    if (!parent) return fail(AppError::query("a table on the path is gone"));
    const std::string alias = fmt::format("s{}", n);
    hops.push_back(fmt::format("SELECT 1 FROM {} {}", qualify_name(*parent, dialect.quote_ident), alias));
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < path[n].from_columns.size(); ++i)
      pairs.push_back(fmt::format("{}.{} = {}.{}", alias, dialect.quote_ident(path[n].to_columns[i]), previous,
                                  dialect.quote_ident(path[n].from_columns[i])));
    // A composite link must match in each of its column pairs; one pair alone could join rows of
    // different parents.
    conditions.push_back(join_texts(pairs, " AND "));
    previous = alias;
  }
  auto inner = key(previous);
  if (!inner) return fail(std::move(inner).error());
  std::string predicate = std::move(*inner);
  // Wraps from the last hop back to the first, because each inner condition names the alias of the
  // hop around it.
  for (std::size_t n = hops.size(); n-- > 0;)
    predicate = fmt::format("EXISTS ({} WHERE {} AND {})", hops[n], conditions[n], predicate);
  return predicate;
}

namespace {

// The columns of a link for judging whose a row is: the trusted ones, else
// any evidence's, a guess included, since a guess keeps rows rather than
// deleting them.
std::optional<ResolvedLink> link_columns(const DataMap& map, const Edge& edge) {
  if (std::optional<ResolvedLink> trusted = resolve_link(map, edge.id)) return trusted;
  for (const Evidence& item : edge.evidence)
    if (!item.from_columns.empty() && item.from_columns.size() == item.to_columns.size())
      return ResolvedLink{edge.id, edge.from, item.from_columns, edge.to, item.to_columns};
  return std::nullopt;
}

std::string join_condition(const SqlDialect& dialect, const ResolvedLink& link, const std::string& child,
                           const std::string& parent) {
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < link.from_columns.size(); ++i)
    pairs.push_back(fmt::format("{}.{} = {}.{}", parent, dialect.quote_ident(link.to_columns[i]), child,
                                dialect.quote_ident(link.from_columns[i])));
  return join_texts(pairs, " AND ");
}

// A condition in parentheses goes first: MariaDB's read check takes a column
// followed by "AND (" for a call.
std::string exists_where(const std::string& table, const std::string& alias, const std::string& join,
                         const std::string& inner) {
  if (inner.starts_with("("))
    return fmt::format("EXISTS (SELECT 1 FROM {} {} WHERE {} AND {})", table, alias, inner, join);
  return fmt::format("EXISTS (SELECT 1 FROM {} {} WHERE {} AND {})", table, alias, join, inner);
}

// A reference that is NULL in any of its columns points at nothing.
std::string null_reference(const SqlDialect& dialect, const ResolvedLink& link, const std::string& child) {
  // The list comes back without parentheses, since own_within adds its own alternatives to the OR
  // before bracketing the whole.
  std::vector<std::string> nulls;
  for (const std::string& column : link.from_columns)
    nulls.push_back(child + "." + dialect.quote_ident(column) + " IS NULL");
  return join_texts(nulls, " OR ");
}

// A table counts as planned when some of its rows can be the person's: her own table, or one the
// walk reached and didn't mark as holding other people.
bool is_planned(const SubjectWalk& walk, const std::string& node) {
  return node == walk.subject || (walk.paths.contains(node) && !walk.others.contains(node));
}

// The person's own row, or a row reached from it: what a reference may point at and stay the person's.
Result<std::string> reach_predicate(Engine engine, const DataMap& map, const SubjectWalk& walk, const std::string& node,
                                    const std::string& outer, const KeyPredicate& key) {
  // Follows the walk's recorded path and asks only whether it leads to the person, without the
  // ownership guards of own_within. The node must be planned: at() throws for one that has no
  // path.
  if (node == walk.subject) return key(outer);
  return path_key_predicate(engine, map, walk.paths.at(node), outer, key);
}

}  // namespace

// A reference named for the table it points at (customer_id, or the key's
// own name), as a detail of that row is; a role (support_rep_id, owner_id)
// names someone the row is about, not whose it is.
bool named_after(const ResolvedLink& link, const MapNode& parent) {
  // For a composite link each column has to pass, and one that doesn't makes the whole link a
  // role.
  const std::string table = ascii_lowered(parent.name);
  for (std::size_t i = 0; i < link.from_columns.size(); ++i) {
    const std::string column = ascii_lowered(link.from_columns[i]);
    // Sharing the key's name says which table is meant, except for "id", which is too common a
    // name to say anything.
    if (column == ascii_lowered(link.to_columns[i]) && column != "id") continue;
    const std::optional<ReferenceStem> stem = reference_stem(link.from_columns[i]);
    if (!stem) return false;
    // The singular stem is compared through its possible table names, and a prefixed table passes
    // too: a candidate customers matches both customers and crm_customers. Both sides are compared
    // in lower case.
    const std::vector<std::string> names = plural_candidates(stem->stem);
    if (std::ranges::none_of(names,
                             [&](const std::string& name) { return table == name || table.ends_with("_" + name); }))
      return false;
  }
  return true;
}

namespace {

// Whether the walk reached `node` by details alone (an order's lines, a
// customer's orders), each link named for the table it points at.
bool reached_as_detail(const DataMap& map, const SubjectWalk& walk, const std::string& node) {
  // The person's own table has no path and gives false here, so walk_children tests for it
  // separately.
  const auto path = walk.paths.find(node);
  if (path == walk.paths.end()) return false;
  return std::ranges::all_of(path->second, [&](const ResolvedLink& link) {
    const MapNode* parent = find_node(map, link.to);
    return parent != nullptr && named_after(link, *parent);
  });
}

// Whether a reference from `edge` decides whose the row is: it points at a
// table of people, or, for a row reached through a role (created_by,
// owner_id, reporter_id), is a detail link to a table whose rows are
// someone's: another person's, or the person's own table reached by a role
// (the project an issue she reported belongs to is someone's project). A
// detail of the person's (her order's line) may name a row that is someone's
// (a supplier's product) and stay hers.
bool guards_ownership(const DataMap& map, const SubjectWalk& walk, const Edge& edge, const ResolvedLink& link) {
  // Comes before the detail check, so a link to a table of people is a guard even on a row that
  // was reached as a detail.
  if (walk.people.contains(edge.to)) return true;
  if (reached_as_detail(map, walk, edge.from)) return false;
  const MapNode* parent = find_node(map, edge.to);
  return (walk.watched.contains(edge.to) || is_planned(walk, edge.to)) && parent != nullptr &&
         named_after(link, *parent);
}

// A row is the person's when at least one trusted link leads to a row that is hers by this same
// rule, and each guarding reference is NULL or points at a row reached from her. The text "1 = 0"
// stands for no way to own the row, and callers compare against it. The alias counter is shared
// through the recursion so that nested subqueries never reuse a name. Depth is bounded by
// kSubjectMaxLinks, which also ends cycles between tables.
Result<std::string> own_within(Engine engine, const DataMap& map, const SubjectWalk& walk, const std::string& node,
                               const std::string& outer, const KeyPredicate& key, int& aliases, std::size_t depth) {
  if (node == walk.subject) return key(outer);
  if (!is_planned(walk, node) || depth > kSubjectMaxLinks) return std::string("1 = 0");
  const SqlDialect dialect = dialect_for(engine);
  std::vector<std::string> owners;
  std::vector<std::string> owner_edges;
  std::vector<std::pair<std::string, std::string>> conditions;  // edge id, condition
  for (const Edge& edge : map.edges) {
    // A link from a table to itself, such as a parent comment, gives no ownership and isn't a
    // guard.
    if (edge.from != node || edge.to == node) continue;
    const std::optional<ResolvedLink> link = link_columns(map, edge);
    const std::optional<TableInfo> target = table_ref_of(map, edge.to);
    if (!link || !target) continue;
    const std::string table = qualify_name(*target, dialect.quote_ident);
    // Only a trusted link can make a row the person's. An untrusted one still reaches the guard
    // check below, where it can only take rows away.
    const bool trusted = resolve_link(map, edge.id).has_value();
    if (trusted && is_planned(walk, edge.to)) {
      const std::string alias = fmt::format("o{}", aliases++);
      auto inner = own_within(engine, map, walk, edge.to, alias, key, aliases, depth + 1);
      if (!inner) return fail(std::move(inner).error());
      // A branch that leads nowhere is dropped here, but its key conditions have already been
      // asked for. This is why the key is first written as marks and bound later.
      if (*inner != "1 = 0") {
        owners.push_back(exists_where(table, alias, join_condition(dialect, *link, outer, alias), *inner));
        owner_edges.push_back(edge.id);
      }
    }
    if (!guards_ownership(map, walk, edge, *link)) continue;
    std::string allowed = null_reference(dialect, *link, outer);
    // When the target isn't planned, NULL stays the only accepted value, so a row that names
    // anyone in that table isn't counted as the person's.
    if (is_planned(walk, edge.to)) {
      const std::string alias = fmt::format("o{}", aliases++);
      auto reached = reach_predicate(engine, map, walk, edge.to, alias, key);
      if (!reached) return fail(std::move(reached).error());
      allowed += fmt::format(" OR EXISTS (SELECT 1 FROM {} {} WHERE {} AND {})", table, alias,
                             join_condition(dialect, *link, outer, alias), *reached);
    }
    conditions.emplace_back(edge.id, "(" + allowed + ")");
  }
  // Without an owning link no guard can make the row hers, so the collected conditions are left
  // out altogether.
  if (owners.empty()) return std::string("1 = 0");
  // Several owners are bracketed so that the guards after them apply to each alternative. With two
  // owning links the guards of both stay: a row whose first reference is hers and whose second is
  // another person's satisfies the OR, and only the second link's guard turns it away.
  std::string predicate = owners.size() == 1 ? owners.front() : "(" + join_texts(owners, " OR ") + ")";
  // The one link a row is the person's through already points at the person's row.
  for (const auto& [id, condition] : conditions)
    if (owner_edges.size() != 1 || owner_edges.front() != id) predicate += " AND " + condition;
  return predicate;
}

// The conditions are built with a mark where each key condition goes, some
// dropped on the way; the key is then bound mark by mark in text order, so
// that positional parameters bind exactly the conditions the text keeps.
struct KeyMarks {
  // A mark's number is its index here. The callable from marker() writes to this object, so the
  // object must stay in place for as long as the callable is used.
  std::vector<std::string> aliases;
  KeyPredicate marker() {
    return [this](const std::string& alias) -> Result<std::string> {
      aliases.push_back(alias);
      return fmt::format("\x01{}\x01", aliases.size() - 1);
    };
  }
  // Asks the key for a condition only where a mark is still in the text. If marks 0 and 1 were
  // made and the branch with 0 was dropped, the key is called once, for alias 1, and its first
  // value becomes parameter 1.
  Result<std::string> bind(std::string_view text, const KeyPredicate& key) const {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t mark = text.find('\x01', at);
      // Copies the text up to the next mark, or the rest of it when there is none.
      out.append(text.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
      if (mark == std::string_view::npos) break;
      const std::size_t end = text.find('\x01', mark + 1);
      std::size_t n = 0;
      const auto [digits_end, error] = std::from_chars(text.data() + mark + 1, text.data() + end, n);
      if (end == std::string_view::npos || error != std::errc() || digits_end != text.data() + end ||
          n >= aliases.size())
        return fail(AppError::query("a name on the path holds a control character"));
      auto condition = key(aliases[n]);
      if (!condition) return fail(std::move(condition).error());
      out += *condition;
      at = end + 1;
    }
    return out;
  }
};

// Selects rows that point, through the referrer's link, at a row that is the person's own. With
// kept_only the referrer's rows that are hers too are taken out, which leaves those that would
// stay behind and still point at her data.
Result<std::string> referrer_text(Engine engine, const DataMap& map, const SubjectWalk& walk,
                                  const KeptReferrer& referrer, const std::string& outer, const KeyPredicate& key,
                                  bool kept_only) {
  const SqlDialect dialect = dialect_for(engine);
  const std::optional<TableInfo> target = table_ref_of(map, referrer.link.to);
  if (!target) return fail(AppError::query("a table on the path is gone"));
  int aliases = 0;
  const std::string to = fmt::format("o{}", aliases++);
  // The same alias counter goes through both own_within calls, so the second starts after the
  // names used by the first.
  auto pointed = own_within(engine, map, walk, referrer.link.to, to, key, aliases, 1);
  if (!pointed) return fail(std::move(pointed).error());
  std::string predicate = exists_where(qualify_name(*target, dialect.quote_ident), to,
                                       join_condition(dialect, referrer.link, outer, to), *pointed);
  if (!kept_only) return predicate;
  auto own = own_within(engine, map, walk, referrer.node, outer, key, aliases, 1);
  if (!own) return fail(std::move(own).error());
  // When the referring table can't hold rows of hers, the own text is "1 = 0" and its negation
  // keeps each row that points at her.
  return predicate + " AND NOT (" + *own + ")";
}

}  // namespace

Result<std::string> own_predicate(Engine engine, const DataMap& map, const SubjectWalk& walk, const std::string& node,
                                  const std::string& outer, const KeyPredicate& key, int& aliases) {
  // Two passes: the text is first built with marks, then the real key is bound in the order the
  // finished text has them. Passing the key straight in would also bind values for dropped
  // branches.
  KeyMarks marks;
  auto text = own_within(engine, map, walk, node, outer, marks.marker(), aliases, 1);
  if (!text) return fail(std::move(text).error());
  return marks.bind(*text, key);
}

Result<std::string> referrer_predicate(Engine engine, const DataMap& map, const SubjectWalk& walk,
                                       const KeptReferrer& referrer, const std::string& outer, const KeyPredicate& key,
                                       bool kept_only) {
  KeyMarks marks;
  auto text = referrer_text(engine, map, walk, referrer, outer, marks.marker(), kept_only);
  if (!text) return fail(std::move(text).error());
  return marks.bind(*text, key);
}

// Matches the foreign key by its exact column list, order included. A key that states no rule gets
// NO ACTION, the SQL default. None means that the structure wasn't read or that no declared key
// has these columns, as for a link known only from checked values.
std::optional<std::string> on_delete_of(const TableStructure* structure, const std::vector<std::string>& columns) {
  if (structure == nullptr) return std::nullopt;
  for (const StructForeignKey& key : structure->foreign_keys)
    if (key.columns == columns) return key.on_delete.value_or("NO ACTION");
  return std::nullopt;
}

std::string pii_category_label(PiiCategory category) {
  switch (category) {
    case PiiCategory::email: return "email";
    case PiiCategory::phone: return "phone";
    case PiiCategory::card_number: return "card number";
    case PiiCategory::iban: return "IBAN";
    case PiiCategory::national_id: return "national id";
    case PiiCategory::ip_address: return "IP address";
    case PiiCategory::postal_address: return "postal address";
    case PiiCategory::person_name: return "person name";
    case PiiCategory::date_of_birth: return "date of birth";
  }
  // Reached only for a value outside the listed categories. The switch has no default case, so a
  // compiler that checks enum switches can point out a category added without a label.
  return "";
}

// Each step's list is cleared first, so merging again replaces the earlier result instead of
// doubling it. Findings for tables that aren't in the report are ignored.
void merge_pii_columns(SubjectReport& report, const std::vector<PiiFinding>& findings) {
  for (ImpactStep& step : report.tables) {
    step.pii_columns.clear();
    for (const PiiFinding& finding : findings)
      if (finding.table == step.node)
        step.pii_columns.emplace_back(finding.column, pii_category_label(finding.category));
  }
}

namespace {

// Checks that the given key names exactly one row of a mapped table before anything is counted. On
// success it hands the table's structure out through the last parameter and returns the column
// types that value_match needs.
Result<std::map<std::string, std::string>> check_subject(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                                         const HiddenColumns& gate, const DataMap& map,
                                                         const FollowStart& start, TableStructure& structure) {
  const MapNode* node = find_node(map, start.table);
  if (node == nullptr || node->kind != NodeKind::table) return fail(AppError::query(std::string(kTableNotInMap)));
  if (start.key.empty()) return fail(AppError::query(std::string(kNoKey)));
  const std::vector<std::string> usable = visible_columns_of(gate, map, start.table);
  std::vector<std::string> names;
  for (const auto& [column, value] : start.key) {
    // Tested before the list of usable columns, so that a hidden column gets its own reason and
    // not the one for an unknown column.
    if (is_hidden_column(gate, column))
      return fail(AppError::query(column + " is a hidden column: it can't identify a person here."));
    if (std::ranges::find(usable, column) == usable.end())
      return fail(AppError::query(column + " isn't a column of " + node->name + " that can be used here."));
    if (value.is_null()) return fail(AppError::query(column + " is NULL: a NULL key identifies nobody."));
    names.push_back(column);
  }
  if (auto refused = hidden_reason(gate, node->name, names)) return fail(std::move(*refused));
  auto read = read_table_structure(runtime, driver, *table_ref_of_node(*node));
  if (!read) return fail(redact_error(gate, read.error()));
  structure = std::move(*read);
  // Both lists are sorted, so the order of the key's columns doesn't matter. For a key on (tenant,
  // number), giving number then tenant passes; one of them alone, an additional column or a
  // repeated one doesn't.
  std::ranges::sort(names);
  const auto same_key = [&](std::vector<std::string> set) {
    std::ranges::sort(set);
    return set == names;
  };
  if (!std::ranges::any_of(unique_key_sets(structure), same_key))
    return fail(AppError::query("Give every column of a key of " + node->name + "."));
  return column_types_of(structure);
}

// Whether a trigger may run when a row is deleted or changed: only one the
// server says runs on inserts (or truncation) alone doesn't.
bool may_run_on_change(const StructTrigger& trigger) {
  // The event is read as words joined by " OR ". "INSERT OR TRUNCATE" gives false, and "INSERT OR
  // UPDATE" gives true at its second word. An empty event or an unknown word also gives true, so
  // that doubt counts as a trigger that may run.
  std::string_view event = trim_ascii_space(trigger.event);
  if (event.empty()) return true;
  while (!event.empty()) {
    const std::size_t end = event.find(" OR ");
    const std::string word = ascii_uppered(trim_ascii_space(event.substr(0, end)));
    if (word != "INSERT" && word != "TRUNCATE") return true;
    event = end == std::string_view::npos ? std::string_view() : event.substr(end + 4);
  }
  return false;
}

// Tables holding people: the subject's own and those with columns named for
// personal data; then every table that refers to one of them, however far.
// A table with columns hidden on the connection counts as one of people:
// what is hidden is most often personal data, and the map may not list it.
std::set<std::string> watched_tables(const DataMap& map, const std::string& subject, std::set<std::string>& people,
                                     const HiddenColumns* gate = nullptr) {
  // Whatever the caller's set held is replaced. The person's own table is in it even if none of
  // its columns looks personal.
  people = {subject};
  for (const MapNode& node : map.nodes) {
    if (node.kind != NodeKind::table) continue;
    if (gate != nullptr && has_hidden_columns(*gate, node.name)) {
      people.insert(node.id);
      continue;
    }
    const auto listed = map.columns.find(node.id);
    if (listed == map.columns.end()) continue;
    // A key or reference (card_id) names a row, not a person's data.
    if (std::ranges::any_of(listed->second, [&](const std::string& column) {
          return !reference_stem(column) && !pii_kinds_of_column(column, node.name).empty();
        }))
      people.insert(node.id);
  }
  std::set<std::string> watched = people;
  // Repeats until a pass adds nothing, because the edges come in map order: order lines may be
  // listed before the orders that make them watched. The set only grows and is limited by the
  // map's tables, so the loop ends.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Edge& edge : map.edges) {
      const std::optional<ResolvedLink> link = link_columns(map, edge);
      const MapNode* parent = find_node(map, edge.to);
      // The insertion is the last operand, so a table is added only when its link is named for a
      // watched parent. A role link doesn't carry the property on.
      if (edge.from != edge.to && watched.contains(edge.to) && link && parent != nullptr &&
          named_after(*link, *parent) && watched.insert(edge.from).second)
        grew = true;
    }
  }
  return watched;
}

// Breadth first along child links, in map order; skipped children stay
// reachable by another link. A table of people reached other than as a
// detail of the person is reached but not walked on: its rows are others.
std::vector<Reached> walk_children(const HiddenColumns& gate, const DataMap& map, const std::string& subject,
                                   bool count_hidden_tables, std::vector<std::string>& notes, SubjectWalk& walk) {
  // These sets are filled first because the walk below decides by them which tables hold other
  // people.
  walk.subject = subject;
  walk.watched = watched_tables(map, subject, walk.people, &gate);
  const std::set<std::string>& people = walk.people;
  std::vector<Reached> reached{{subject, {}}};
  // A table is taken once, by the first link that passes the checks. As the walk is breadth first,
  // that is a shortest usable path, and map order decides between equals.
  std::set<std::string> seen{subject};
  std::deque<Reached> queue{{subject, {}}};
  while (!queue.empty()) {
    const Reached current = std::move(queue.front());
    queue.pop_front();
    const std::string current_name = node_display_name(map, current.node);
    for (const Edge& edge : map.edges) {
      if (edge.to != current.node || edge.from == current.node || seen.contains(edge.from)) continue;
      const MapNode* child = find_node(map, edge.from);
      if (child == nullptr || child->kind != NodeKind::table) continue;
      const std::optional<ResolvedLink> link = resolve_link(map, edge.id);
      if (!link) {
        // The note is made only if some evidence names columns, since a link without any has
        // nothing to verify on the map.
        if (std::ranges::any_of(edge.evidence, [](const Evidence& e) { return !e.from_columns.empty(); }))
          add_note(notes, child->name + ": linked to " + current_name +
                              " only by an assumed or observed link (verify it on the map to include it)");
        continue;
      }
      const auto hidden = [&](const std::string& column) { return is_hidden_column(gate, column); };
      // Such a link would have to be written into the join condition, so it can't be followed at
      // all, even where hidden tables may be counted.
      if (std::ranges::any_of(link->from_columns, hidden) || std::ranges::any_of(link->to_columns, hidden)) {
        add_note(notes, child->name + ": its link to " + current_name + " uses a column hidden from the assistant");
        continue;
      }
      if ((has_hidden_columns(gate, child->name) && !count_hidden_tables) || !is_readable_object(gate, child->name)) {
        add_note(notes, child->name + ": it has columns hidden from the assistant, so it isn't read");
        continue;
      }
      // The child would be one link further than the current table, so a table already at the
      // limit gets no children.
      if (current.path.size() >= kSubjectMaxLinks) {
        add_note(notes, fmt::format("{}: more than {} links away", child->name, kSubjectMaxLinks));
        continue;
      }
      // The person's own table is in this list from the start and takes one of the places under
      // the cap.
      if (reached.size() >= kSubjectTableCap) {
        add_note(notes, fmt::format("{}: past the {}-table cap", child->name, kSubjectTableCap));
        continue;
      }
      // Marked only after the checks above passed; marking earlier would stop another link from
      // reaching a child that was skipped here.
      seen.insert(child->id);
      // The new link goes in front of the parent's path. Order lines get [lines to orders, orders
      // to customers], the order in which path_key_predicate nests its hops and subject_report
      // takes the table's own foreign key from the front.
      Reached next{child->id, {*link}};
      next.path.insert(next.path.end(), current.path.begin(), current.path.end());
      walk.paths[child->id] = next.path;
      const MapNode* parent = find_node(map, current.node);
      // A detail of the person's details (the card of her order's payment) is still hers.
      const bool detail =
          (current.node == subject || people.contains(current.node) || reached_as_detail(map, walk, current.node)) &&
          parent != nullptr && named_after(*link, *parent);
      // The table stays in the reached list, so the report still shows it, but it isn't queued.
      // Its mark in others makes is_planned false, so own_within returns "1 = 0" for it.
      if (people.contains(child->id) && !detail) {
        walk.others.insert(child->id);
        add_note(notes, fmt::format("{}: its rows are other people, reached through {} ({}): none is the person's",
                                    child->name, current_name, join_texts(link->from_columns, ", ")));
        reached.push_back(std::move(next));
        continue;
      }
      reached.push_back(next);
      queue.push_back(std::move(next));
    }
  }
  return reached;
}

// Every link into a table of the person's rows, from any table: its rows
// that point at them and aren't the person's.
std::vector<KeptReferrer> referrer_candidates(const HiddenColumns& gate, const DataMap& map, const SubjectWalk& walk,
                                              bool count_hidden_tables) {
  // Needs the finished walk. There is one entry per link, not per table, and links from a table to
  // itself are included, which the walk leaves out.
  std::vector<KeptReferrer> referrers;
  for (const Edge& edge : map.edges) {
    if (!is_planned(walk, edge.to)) continue;
    const MapNode* child = find_node(map, edge.from);
    if (child == nullptr || child->kind != NodeKind::table) continue;
    const std::optional<ResolvedLink> link = resolve_link(map, edge.id);
    if (!link) continue;
    KeptReferrer referrer{child->id, *link, 0, 0, false, false, std::nullopt, true};
    const auto hidden = [&](const std::string& column) { return is_hidden_column(gate, column); };
    // A referrer that can't be read is kept as uncounted and not dropped, because rows nobody
    // counted may still point at the person's.
    referrer.link_hidden =
        std::ranges::any_of(link->from_columns, hidden) || std::ranges::any_of(link->to_columns, hidden);
    if (referrer.link_hidden || (has_hidden_columns(gate, child->name) && !count_hidden_tables) ||
        !is_readable_object(gate, child->name))
      referrer.counted = false;
    else
      referrer.past_limit = child->id != walk.subject && !walk.paths.contains(child->id);
    referrers.push_back(std::move(referrer));
  }
  return referrers;
}

// The counting statements read at most one row past the cap, so a count of kSubjectRowCap + 1
// means "more than the cap". It is shown as the cap itself with the capped flag set.
ImpactStep impact_step(const Reached& table, std::int64_t count) {
  ImpactStep step;
  step.node = table.node;
  for (const ResolvedLink& link : table.path) step.path.push_back(link.id);
  step.capped = count > kSubjectRowCap;
  step.count = std::min(count, kSubjectRowCap);
  return step;
}

// The statement counting the rows of `node` where `condition` holds, capped inside the counted subquery.
CountStatement count_statement(Engine engine, const TableInfo& ref, const std::string& node,
                               const Result<std::string>& predicate, BoundParams params) {
  const SqlDialect dialect = dialect_for(engine);
  // A condition that can't be built counts nothing rather than everything.
  const std::string condition = predicate ? *predicate : std::string("1 = 0");
  // The replacement condition has no marks, so values bound before the failure must go, or the
  // statement would carry more values than marks.
  if (!predicate) params.values.clear();
  const std::string target = qualify_name(ref, dialect.quote_ident) + " t";
  // The limit is inside the subquery so that the server can stop at one row past the cap instead
  // of counting a whole table. SQL Server takes it as TOP after SELECT and needs a name for the
  // subquery's column, hence x.
  const std::string rows =
      engine == Engine::mssql
          ? fmt::format("SELECT TOP ({}) 1 AS x FROM {} WHERE {}", kSubjectRowCap + 1, target, condition)
          : fmt::format("SELECT 1 AS x FROM {} WHERE {} LIMIT {}", target, condition, kSubjectRowCap + 1);
  return {node, "SELECT COUNT(*) FROM (" + rows + ") z", std::move(params.values)};
}

// The key condition on an alias, binding each key value into `params`.
KeyPredicate bound_key(Engine engine, const FollowStart& start, const std::map<std::string, std::string>& types,
                       BoundParams& params) {
  // The start, types and values are captured by reference and must outlive the callable. Each call
  // binds the complete key again, so a condition that uses the key on two aliases holds two sets
  // of values.
  return [&, engine](const std::string& alias) -> Result<std::string> {
    const SqlDialect dialect = dialect_for(engine);
    std::vector<std::string> conditions;
    for (const auto& [column, value] : start.key) {
      const auto type = types.find(column);
      auto match = value_match(params, alias + "." + dialect.quote_ident(column),
                               type == types.end() ? std::nullopt : std::optional(type->second), value);
      if (!match) return fail(AppError::query(match.error()));
      conditions.push_back(std::move(*match));
    }
    // The columns of a composite key are joined by AND, as any one of them alone could match other
    // people's rows.
    return join_texts(conditions, " AND ");
  };
}

// One count per reached table (the person's rows), then two per referrer
// that can be read (its rows not the person's, then all its rows pointing).
Result<std::vector<CountStatement>> count_statements(Engine engine, const DataMap& map, const FollowStart& start,
                                                     const std::map<std::string, std::string>& types,
                                                     const std::vector<Reached>& reached, const SubjectWalk& walk,
                                                     const std::vector<KeptReferrer>& referrers) {
  // subject_report reads the results by position, so a change of order here needs the same change
  // there.
  std::vector<CountStatement> statements;
  for (const Reached& table : reached) {
    const std::optional<TableInfo> ref = table_ref_of(map, table.node);
    if (!ref) return fail(AppError::query("a reached table is gone"));
    // Each statement starts its own value list, since placeholder numbers begin at 1 in each. The
    // list is moved into the statement only after the predicate has filled it.
    BoundParams params{engine, {}};
    int aliases = 0;
    auto predicate =
        own_predicate(engine, map, walk, table.node, "t", bound_key(engine, start, types, params), aliases);
    statements.push_back(count_statement(engine, *ref, table.node, predicate, std::move(params)));
  }
  for (const KeptReferrer& referrer : referrers) {
    if (!referrer.counted) continue;
    const std::optional<TableInfo> ref = table_ref_of(map, referrer.node);
    if (!ref) return fail(AppError::query("a reached table is gone"));
    // The rows that stay come first, then all the pointing rows; subject_report takes them as
    // count and pointing in that order.
    for (const bool kept_only : {true, false}) {
      BoundParams params{engine, {}};
      auto predicate =
          referrer_predicate(engine, map, walk, referrer, "t", bound_key(engine, start, types, params), kept_only);
      statements.push_back(count_statement(engine, *ref, referrer.node, predicate, std::move(params)));
    }
  }
  return statements;
}

// What the report says of rows that point at the person's and stay.
std::string referrer_note(const DataMap& map, const SubjectWalk& walk, const KeptReferrer& referrer) {
  const std::string name = node_display_name(map, referrer.node);
  const std::string columns = join_texts(referrer.link.from_columns, ", ");
  if (!referrer.counted && referrer.link_hidden)
    return fmt::format(
        "{}: its rows pointing at the person's rows through {} couldn't be counted, so what they point "
        "at isn't deleted",
        name, columns);
  if (!referrer.counted)
    return fmt::format(
        "{}: its rows pointing at the person's rows through {} weren't counted, so the plan stops "
        "before deleting anything when there are any",
        name, columns);
  const std::string rows = format_row_estimate(ImpactStep{"", {}, referrer.count, referrer.capped, {}, {}});
  // Tested before the next case, which would match as well: a table past the limits has no path
  // either.
  if (referrer.past_limit)
    return fmt::format(
        "{}: {} row(s) past the walk's limits point at the person's rows through {}, so what they "
        "point at isn't deleted",
        name, rows, columns);
  if (walk.others.contains(referrer.node) || !walk.paths.contains(referrer.node))
    return fmt::format("{}: {} row(s) of others point at the person's rows through {}", name, rows, columns);
  // What is left is a table on the person's own paths, whose rows point at hers but fail its
  // ownership condition.
  return fmt::format(
      "{}: {} row(s) point at the person's rows through {} but also at another person's, so they "
      "aren't the person's",
      name, rows, columns);
}

}  // namespace

SubjectWalk walk_from_steps(const DataMap& map, const SubjectReport& report) {
  SubjectWalk walk;
  walk.subject = report.subject.table;
  walk.watched = watched_tables(map, walk.subject, walk.people);
  for (const ImpactStep& step : report.tables) {
    // A step without a path is the person's own table, which is known as the subject and needs no
    // entry.
    if (step.path.empty()) continue;
    std::vector<ResolvedLink> path;
    for (const std::string& id : step.path)
      if (std::optional<ResolvedLink> link = resolve_link(map, id)) path.push_back(std::move(*link));
    // A path counts only when each of its links still resolves; with one missing, the remaining
    // hops would join tables that don't follow on from each other. A table left out this way isn't
    // planned, so own_within returns "1 = 0" for it.
    if (path.size() == step.path.size()) walk.paths[step.node] = std::move(path);
  }
  return walk;
}

Result<SubjectReport> subject_report(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, const HiddenColumns& gate,
                                     const DataMap& map, const FollowStart& start, Engine engine,
                                     bool count_hidden_tables, const ReadGate& stays_inside) {
  TableStructure subject_structure;
  auto types = check_subject(runtime, driver, gate, map, start, subject_structure);
  if (!types) return fail(std::move(types).error());
  SubjectReport report{start, {}, {}, "", {}, {}, {}, {}, {}, {}};
  std::vector<Reached> reached =
      walk_children(gate, map, start.table, count_hidden_tables, report.not_checked, report.walk);
  // Comes after the walk, whose paths decide which tables are planned and which referrers lie past
  // the limits.
  std::vector<KeptReferrer> referrers = referrer_candidates(gate, map, report.walk, count_hidden_tables);
  // Keyed by table, with the person's own put in at once, so a table that is both reached and a
  // referrer isn't read again after a successful read.
  std::map<std::string, TableStructure> structures{{start.table, std::move(subject_structure)}};
  // A structure that can't be read doesn't fail the report. The table is recorded as unread, and
  // its delete rule, nullable columns and triggers stay unknown.
  const auto read_structure = [&](const std::string& node) {
    const std::optional<TableInfo> ref = table_ref_of(map, node);
    if (!ref || structures.contains(node)) return;
    if (auto read = read_table_structure(runtime, driver, *ref))
      structures.emplace(node, std::move(*read));
    else
      report.unread_structures.insert(node);
  };
  // Starts at 1 because the first reached entry is the person's own table, whose structure
  // check_subject has read.
  for (std::size_t i = 1; i < reached.size(); ++i) read_structure(reached[i].node);
  for (const KeptReferrer& referrer : referrers) read_structure(referrer.node);
  auto statements = count_statements(engine, map, start, *types, reached, report.walk, referrers);
  if (!statements) return fail(std::move(statements).error());
  auto counted = run_read_only(runtime, *driver, engine, kSubjectCountLimit, [&](SqlSession& session) {
    return Result<ChainCounts>(count_subject_rows(session, *statements, stays_inside));
  });
  // Single counts that fail are reported inside the result, so an error here concerns the run as a
  // whole. It is masked before it leaves.
  if (!counted) return fail(redact_error(gate, counted.error()));
  for (const auto& [node, structure] : structures) {
    for (const StructColumn& column : structure.columns)
      if (column.nullable) report.nullable_columns[node].push_back(column.name);
    for (const StructTrigger& trigger : structure.triggers)
      if (may_run_on_change(trigger)) report.change_triggers[node].push_back(trigger.name);
  }
  const std::vector<std::int64_t>& counts = counted->counts;
  const std::string stopped = "not counted (" + counted->stopped.value_or("time limit") + ")";
  for (std::size_t i = 0; i < reached.size(); ++i) {
    // Tables past the last count are named in the notes and left out of the list, so that an
    // unknown number isn't shown as zero.
    if (i >= counts.size()) {
      add_note(report.not_checked, node_display_name(map, reached[i].node) + ": " + stopped);
      continue;
    }
    ImpactStep step = impact_step(reached[i], counts[i]);
    // The front of the path is this table's own reference, so its columns find the rule that
    // applies when the parent row is deleted. The person's table has no such link.
    if (!reached[i].path.empty()) {
      const auto structure = structures.find(reached[i].node);
      step.on_delete = on_delete_of(structure == structures.end() ? nullptr : &structure->second,
                                    reached[i].path.front().from_columns);
    }
    report.tables.push_back(std::move(step));
  }
  std::size_t next = reached.size();
  for (KeptReferrer& referrer : referrers) {
    const auto structure = structures.find(referrer.node);
    referrer.on_delete =
        on_delete_of(structure == structures.end() ? nullptr : &structure->second, referrer.link.from_columns);
    if (referrer.counted) {
      // Both counts must be there. With three reached tables and two counted referrers there are
      // seven statements, and the second referrer's results are at 5 and 6; if only six came back,
      // it becomes uncounted although the first of its two is known.
      if (next + 1 < counts.size()) {
        referrer.count = std::min(counts[next], kSubjectRowCap);
        referrer.pointing = std::min(counts[next + 1], kSubjectRowCap);
        referrer.capped = counts[next] > kSubjectRowCap;
        referrer.pointing_capped = counts[next + 1] > kSubjectRowCap;
      } else {
        referrer.counted = false;
        add_note(report.not_checked, node_display_name(map, referrer.node) + ": " + stopped);
      }
      // Moves on even when the pair was missing, but not for a referrer that was uncounted from
      // the start, since no statements were written for it.
      next += 2;
    }
    // The note is written before the referrer is moved into the report below. An unknown count is
    // noted like one above zero.
    if (!referrer.counted || referrer.count > 0 || referrer.capped)
      add_note(report.not_checked, referrer_note(map, report.walk, referrer));
    // Kept when rows point at the person's or when that is unknown; only a known zero drops the
    // referrer.
    if (!referrer.counted || referrer.pointing > 0 || referrer.pointing_capped)
      report.referrers.push_back(std::move(referrer));
  }
  report.generated_at = utc_now_rfc3339();
  return report;
}

}  // namespace pelmar
