/*
 * Turns names typed by a caller into ids of the data map, and links between nodes into evidence.
 * Table lookup tries the exact id, then the lowered name, and on failure builds an error with near
 * names; column lookup is layered on top of it. The link functions treat a pair of nodes as having
 * no direction. Two text helpers and a one-row probe query complete the set.
 */
#include "storymap/map_parts.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "datamap/ids.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The size must match the list: spare slots would be empty strings, which an empty icon name would
// then match.
constexpr std::array<std::string_view, 31> kIcons = {
    "user",     "users", "shield", "key",    "lock",  "building", "store",  "money", "card",     "invoice", "cart",
    "box",      "truck", "tag",    "ticket", "chat",  "mail",     "phone",  "bell",  "calendar", "clock",   "chart",
    "settings", "file",  "folder", "link",   "globe", "database", "layers", "flag",  "table"};

bool is_table_like(NodeKind kind) {
  return kind == NodeKind::table || kind == NodeKind::view || kind == NodeKind::materialized_view;
}

bool is_code(NodeKind kind) { return kind == NodeKind::routine || kind == NodeKind::trigger; }

// The lowered "schema.name" or bare name equals the key.
bool named(const MapNode& node, std::string_view key) {
  // The key must arrive lowered, as only the node's side is lowered here. A bare "users" matches
  // that table in every schema, while "public.users" matches in one, so callers have to expect
  // several hits.
  const std::string name = unicode_lower(node.name);
  if (name == key) return true;
  return node.schema && unicode_lower(*node.schema) + "." + name == key;
}

std::string joined_ids(const std::vector<const MapNode*>& nodes) {
  std::string ids;
  for (const MapNode* node : nodes) ids += (ids.empty() ? "" : ", ") + node->id;
  return ids;
}

// The id of the column `column_text` of the one table `table_text` names.
std::optional<std::string> column_of_table(const DataMap& map, std::string_view table_text,
                                           std::string_view column_text) {
  auto table = resolve_table_name(map, table_text);
  // The reason for the failure is dropped, because the caller tries other splits and words its own
  // error.
  if (!table) return std::nullopt;
  const auto listed = map.columns.find(*table);
  const auto node = std::ranges::find(map.nodes, *table, &MapNode::id);
  if (listed == map.columns.end() || node == map.nodes.end()) return std::nullopt;
  const std::string_view wanted = trim_unicode_white_space(column_text);
  for (const std::string& column : listed->second) {
    // Column names are compared without ASCII case only, and the id is built from the map's
    // spelling, not the caller's.
    if (equals_ignoring_ascii_case(column, wanted)) return node_id(NodeKind::column, node->schema, node->name, column);
  }
  return std::nullopt;
}

}  // namespace

std::string clip_name(std::string_view text, std::size_t n) {
  std::string blanked;
  // Control characters become spaces before the trim, so those at the ends vanish with it.
  // Newlines are exempt and survive inside the text.
  for (const char32_t scalar : utf8_scalars(text))
    append_utf8(blanked, scalar != U'\n' && is_control_char(scalar) ? U' ' : scalar);
  return std::string(first_chars(trim_unicode_white_space(blanked), n));
}

std::string map_icon(std::string_view text) {
  const std::string key = ascii_lowered(trim_unicode_white_space(text));
  const auto found = std::ranges::find(kIcons, key);
  // An unknown or empty name falls back to "table", so the result is one of the listed icons.
  return std::string(found == kIcons.end() ? "table" : *found);
}

// Levenshtein distance over Unicode scalars, so an accented letter held in one scalar costs one
// edit, not one per byte. A single row is kept and overwritten for each character of the left
// text.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string left = utf8_scalars(a);
  const std::u32string right = utf8_scalars(b);
  std::vector<std::size_t> row(right.size() + 1);
  // Row zero: reaching the first j characters from an empty text takes j insertions.
  for (std::size_t j = 0; j <= right.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      // Here row[j] is still the previous row's value, row[j - 1] is already this row's, and
      // diagonal is the previous row's value one column back. For "ab" against "b" the last cell
      // goes from 1 to min(2, 3, 1 + 0) = 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0 : 1)});
      // Saved before the overwrite, since the next column needs it as its diagonal.
      diagonal = above;
    }
  }
  return row[right.size()];
}

// Suggests up to five table or column names for a text that did not resolve. Columns are offered
// as "table.column".
std::vector<std::string> near_table_names(const DataMap& map, std::string_view target_text) {
  const std::string target = unicode_lower(target_text);
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (const MapNode& node : map.nodes) {
    if (!is_table_like(node.kind)) continue;
    const std::string lname = unicode_lower(node.name);
    std::string_view stripped = target;
    if (node.schema) {
      const std::string prefix = unicode_lower(*node.schema) + ".";
      if (stripped.starts_with(prefix)) stripped.remove_prefix(prefix.size());
    }
    // The schema prefix is also tried without, so "public.user" is 1 away from "users" rather than
    // far off.
    const std::size_t distance = std::min(edit_distance(target, lname), edit_distance(stripped, lname));
    // Fewer than 3 edits count as near. A beginning of 3 or more bytes counts too: "ord" is 3
    // edits from "orders" but is still offered.
    if (distance < 3 || (stripped.size() >= 3 && lname.starts_with(stripped)))
      candidates.emplace_back(distance, node.name);
    const auto columns = map.columns.find(node.id);
    if (columns == map.columns.end()) continue;
    for (const std::string& column : columns->second) {
      const std::string lc = unicode_lower(column);
      const std::size_t dc = std::min(edit_distance(target, lc), edit_distance(target, lname + "." + lc));
      if (dc < 3) candidates.emplace_back(dc, node.name + "." + column);
    }
  }
  // Sorts by distance, then by name, which puts equal names at the same distance side by side for
  // the skip below.
  std::ranges::sort(candidates);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < candidates.size() && names.size() < 5; ++i) {
    if (i > 0 && candidates[i].second == candidates[i - 1].second) continue;
    names.push_back(candidates[i].second);
  }
  return names;
}

// The name must come lowered. The pointers lead into the given vector and last only as long as it
// stays unchanged.
std::vector<const MapNode*> table_nodes_named(const std::vector<MapNode>& nodes, std::string_view lowered) {
  std::vector<const MapNode*> found;
  for (const MapNode& node : nodes) {
    if (is_table_like(node.kind) && named(node, lowered)) found.push_back(&node);
  }
  return found;
}

Result<std::string> resolve_table_name(const DataMap& map, std::string_view text) {
  const auto exact = std::ranges::find(map.nodes, text, &MapNode::id);
  // An exact id wins before any name matching, which is what lets a caller settle an ambiguous
  // name with one of the ids listed in the error.
  if (exact != map.nodes.end() && is_table_like(exact->kind)) return std::string(text);
  const std::string target = unicode_lower(trim_unicode_white_space(text));
  const std::vector<const MapNode*> candidates = table_nodes_named(map.nodes, target);
  const std::string_view shown = first_chars(text, kQuotedNameClip);
  if (candidates.size() == 1) return candidates.front()->id;
  // Several matches are never settled by guessing; the error lists their ids.
  if (candidates.size() > 1) {
    return fail(AppError::query(
        fmt::format("{} names several tables: use one of these ids: {}", shown, joined_ids(candidates))));
  }
  const auto near = near_table_names(map, target);
  // A map cut at its table cap can't tell a missing table from one it left out.
  if (map.truncated) {
    const std::string hint = near.empty() ? "it may be one of the tables the map leaves out"
                                          : fmt::format("did you mean {}?", fmt::join(near, ", "));
    return fail(
        AppError::query(fmt::format("{} isn't among the tables the map holds ({}): {}", shown, *map.truncated, hint)));
  }
  const std::string hint =
      near.empty() ? "use map_search to find it" : fmt::format("did you mean {}?", fmt::join(near, ", "));
  return fail(AppError::query(fmt::format("{} isn't a table of this database: {}", shown, hint)));
}

Result<std::string> resolve_table_or_column(const DataMap& map, std::string_view text) {
  // A table takes precedence over a column, and only a text that names no table is split at its
  // dots.
  const std::string_view trimmed = trim_unicode_white_space(text);
  auto table = resolve_table_name(map, text);
  // A name several tables or views share asks which, not whether it exists.
  if (table || table_nodes_named(map.nodes, unicode_lower(trimmed)).size() > 1) return table;
  // A column's name may hold a dot too: each dot, from the last, may be the one after the table.
  for (std::size_t dot = trimmed.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = trimmed.rfind('.', dot - 1)) {
    // "orders.a.b" is tried as column "b" of "orders.a", then as column "a.b" of "orders". The
    // loop stops at a leading dot, which would leave no table name.
    if (auto column = column_of_table(map, trimmed.substr(0, dot), trimmed.substr(dot + 1))) return *column;
  }
  const auto near = near_table_names(map, unicode_lower(trimmed));
  const std::string hint =
      near.empty() ? "use map_search to find it" : fmt::format("did you mean {}?", fmt::join(near, ", "));
  return fail(AppError::query(
      fmt::format("{} isn't a table or column of this database: {}", first_chars(text, kQuotedNameClip), hint)));
}

std::vector<std::string> table_ids_in_schema(const std::vector<MapNode>& nodes, std::string_view schema) {
  const std::string_view wanted = trim_unicode_white_space(schema);
  std::vector<std::string> ids;
  for (const MapNode& node : nodes) {
    // Views are left out, and so are nodes without a schema. An unknown schema gives an empty
    // list, not an error.
    if (node.kind == NodeKind::table && node.schema && equals_ignoring_ascii_case(*node.schema, wanted)) {
      ids.push_back(node.id);
    }
  }
  return ids;
}

Result<std::string> resolve_routine(const DataMap& map, std::string_view name) {
  const std::string key = unicode_lower(trim_unicode_white_space(name));
  std::vector<const MapNode*> matches;
  for (const MapNode& node : map.nodes) {
    // The id is compared with the text as given, while the name is compared trimmed and lowered.
    if (is_code(node.kind) && (named(node, key) || node.id == name)) matches.push_back(&node);
  }
  if (matches.size() == 1) return matches.front()->id;
  const std::string shown = clip_name(name, kQuotedNameClip);
  if (matches.empty()) return fail(AppError::query(shown + " isn't a routine or trigger of this database"));
  // Several nodes can share even a qualified name, and they are refused here too.
  return fail(AppError::query(shown + " names several routines: qualify it with its schema"));
}

const Edge* strongest_edge_between(const DataMap& map, std::string_view a, std::string_view b) {
  const Edge* strongest = nullptr;
  LinkStrength best = LinkStrength::assumed;
  for (const Edge& edge : map.edges) {
    if (!((edge.from == a && edge.to == b) || (edge.from == b && edge.to == a))) continue;
    const LinkStrength strength = link_strength(edge.evidence);
    // The first matching edge is taken whatever its strength. With >=, a tie goes to the later
    // edge in the map.
    if (!strongest || strength >= best) {
      strongest = &edge;
      best = strength;
    }
  }
  return strongest;
}

// Makes the link's edge, strength and evidence mirror the given map; from, to and the other fields
// stay as they are.
void attach_link_evidence(const DataMap& map, MapLink& link) {
  const Edge* edge = strongest_edge_between(map, link.from, link.to);
  if (!edge) {
    // Without an edge all three are cleared, so that evidence from an earlier map does not linger
    // on the link.
    link.edge.reset();
    link.strength.reset();
    link.evidence.clear();
    return;
  }
  link.edge = edge->id;
  link.strength = link_strength(edge->evidence);
  link.evidence = edge->evidence;
}

// Returns the first link joining the two nodes in either direction, or null. The pointer leads
// into the given vector, so it must not outlive a change to it.
const MapLink* find_link_between(const std::vector<MapLink>& links, std::string_view a, std::string_view b) {
  const auto found = std::ranges::find_if(
      links, [&](const MapLink& link) { return (link.from == a && link.to == b) || (link.from == b && link.to == a); });
  return found == links.end() ? nullptr : &*found;
}

bool has_link_between(const std::vector<MapLink>& links, std::string_view a, std::string_view b) {
  return find_link_between(links, a, b) != nullptr;
}

// Builds a query that returns one constant row if the table has any rows, and none if it is empty,
// without reading column values. Names are quoted in the engine's own style, and a missing schema
// leaves the bare name.
std::string row_probe_sql(Engine engine, const std::optional<std::string>& schema, std::string_view name) {
  const QuoteIdent quote = engine == Engine::mssql   ? quote_ident_brackets
                           : engine == Engine::mysql ? quote_ident_backtick
                                                     : quote_ident_double;
  const std::string object = schema ? quote(*schema) + "." + quote(name) : quote(name);
  // SQL Server has no LIMIT clause and takes its row cap as TOP before the select list.
  if (engine == Engine::mssql) return "SELECT TOP 1 1 AS x FROM " + object;
  return "SELECT 1 AS x FROM " + object + " LIMIT 1";
}

}  // namespace pelmar
