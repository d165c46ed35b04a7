/*
 * Turns the joins found in executed statements into edges between tables. Statistics and history
 * take the same path: statement_links extracts and orients the column pairs, joins_by_table_pair
 * groups them, tally_of counts equal groups across statements, and group_edge makes one edge per
 * tally. Orientation has to come before grouping and counting, since a.x = b.y and b.y = a.x only
 * fall together once both point the same way. The tallies sit in an ordered map, so edges come out
 * in key order.
 */
#include "datamap/build/observed_links.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ai/secrets/secret_masking.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/ids.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kReasonChars = 200;

// Schema and table are lowercased but the column keeps its case, so the tally tells "Id" from
// "id". A missing schema and an empty one give the same key.
std::string side_key(const ColumnRef& side) {
  return (side.schema ? unicode_lower(*side.schema) : std::string()) + "." + unicode_lower(side.table) + "." +
         side.column;
}

std::string table_key(const ColumnRef& side) {
  return ascii_lowered(side.schema.value_or("")) + "." + ascii_lowered(side.table);
}

// The column pairs of one statement that join the same two tables, in the
// order written: one link of as many columns. A column met again (two
// aliases of one parent, each joined on its key) starts another link.
using JoinGroup = std::vector<std::pair<ColumnRef, ColumnRef>>;

std::vector<JoinGroup> joins_by_table_pair(const std::vector<std::pair<ColumnRef, ColumnRef>>& pairs) {
  std::vector<JoinGroup> groups;
  for (const auto& pair : pairs) {
    const auto same_tables = [&](const JoinGroup& group) {
      // With orders.billing_id = addresses.id and orders.shipping_id = addresses.id, the second
      // pair repeats "id" and so starts its own link. With a.x = b.x and a.y = b.y nothing
      // repeats, and both form one two-column link.
      const bool repeats = std::ranges::any_of(group, [&](const auto& member) {
        return member.first.column == pair.first.column || member.second.column == pair.second.column;
      });
      return !repeats && table_key(group.front().first) == table_key(pair.first) &&
             table_key(group.front().second) == table_key(pair.second);
    };
    const auto found = std::ranges::find_if(groups, same_tables);
    if (found == groups.end())
      groups.push_back({pair});
    else
      found->push_back(pair);
  }
  return groups;
}

struct Tally {
  JoinGroup group;
  std::uint64_t count = 0;
  std::int64_t calls = 0;
};

using TallyMap = std::map<std::pair<std::string, std::string>, Tally>;

// The key joins all "from" sides and all "to" sides, each ended by a newline, so the order of the
// columns is part of it. The returned reference stays valid while others are added, as map entries
// don't move.
Tally& tally_of(TallyMap& tally, const JoinGroup& group) {
  std::pair<std::string, std::string> key;
  for (const auto& [from, to] : group) {
    key.first += side_key(from) + '\n';
    key.second += side_key(to) + '\n';
  }
  auto [entry, added] = tally.try_emplace(std::move(key));
  // The first group met is the one kept, so the edge shows the spelling of the first statement
  // counted.
  if (added) entry->second.group = group;
  return entry->second;
}

Edge group_edge(const JoinGroup& group, EvidenceKind kind, std::string detail, std::string at) {
  Edge edge = make_edge(group.front().first, group.front().second, kind, std::move(detail), std::move(at));
  if (group.size() == 1) return edge;
  Evidence& item = edge.evidence.front();
  // make_edge only knew the first pair, so its column lists are rebuilt from the whole group. The
  // edge id is derived from those lists and must be computed again after them.
  item.from_columns.clear();
  item.to_columns.clear();
  for (const auto& [from, to] : group) {
    item.from_columns.push_back(from.column);
    item.to_columns.push_back(to.column);
  }
  edge.id = edge_id(edge.from, edge.to, item.from_columns, item.to_columns);
  return edge;
}

}  // namespace

std::string map_statement(std::string_view sql) { return std::string(sql) + std::string(kMapStatementMark); }

bool is_map_statement(std::string_view text) {
  // Searched without the mark's outer spaces and at any position, so the statement is still
  // recognized when the white space around the comment was changed.
  return text.find(trim_unicode_white_space(kMapStatementMark)) != std::string_view::npos;
}

// For column ID of shop.orders the entry is "t:shop.orders", a newline and "id". Filing and lookup
// both go through here, so letter case can't make them miss each other.
std::string key_column_entry(const std::optional<std::string>& schema, std::string_view table,
                             std::string_view column) {
  return node_id(NodeKind::table, schema, std::string(table)) + '\n' + unicode_lower(column);
}

void add_key_column(KeyColumns& keys, std::string entry, KeyRank rank) {
  // try_emplace leaves an existing rank alone; it is then raised if the new one is higher, and
  // never lowered.
  auto [filed, added] = keys.try_emplace(std::move(entry), rank);
  if (!added && filed->second < rank) filed->second = rank;
}

std::pair<ColumnRef, ColumnRef> orient_join_pair(const ColumnRef& a, const ColumnRef& b, const KeyColumns& keys) {
  if (!keys.empty()) {
    const auto rank = [&](const ColumnRef& side) {
      const auto found = keys.find(key_column_entry(side.schema, side.table, side.column));
      return found == keys.end() ? 0 : static_cast<int>(found->second);
    };
    const int a_rank = rank(a);
    const int b_rank = rank(b);
    // Ranks are 0 for no key, 1 for unique and 2 for primary, and the higher one goes second, as
    // the referenced side. A unique stores.manager_id (1) joined to the primary staff.id (2) gives
    // stores to staff, whichever was written first.
    if (a_rank != b_rank) return a_rank > b_rank ? std::pair{b, a} : std::pair{a, b};
  }
  const bool a_id = equals_ignoring_ascii_case(a.column, "id");
  const bool b_id = equals_ignoring_ascii_case(b.column, "id");
  if (a_id != b_id) return a_id ? std::pair{b, a} : std::pair{a, b};
  // The last resort compares table, then column, ignoring ASCII case, so that both ways of writing
  // a join end in the same direction.
  const auto key = [](const ColumnRef& side) { return std::pair{table_key(side), ascii_lowered(side.column)}; };
  if (key(b) < key(a)) return {b, a};
  return {a, b};
}

Edge make_edge(const ColumnRef& from, const ColumnRef& to, EvidenceKind kind, std::string detail, std::string at) {
  // Both ids are made as for tables, and views share that id form, so these edges also meet view
  // nodes. The edge id is built before the two are moved into the edge.
  std::string from_id = node_id(NodeKind::table, from.schema, from.table);
  std::string to_id = node_id(NodeKind::table, to.schema, to.table);
  std::string id = edge_id(from_id, to_id, {from.column}, {to.column});
  return Edge{std::move(id),
              std::move(from_id),
              std::move(to_id),
              {Evidence{kind, std::move(detail), {from.column}, {to.column}, std::move(at)}}};
}

std::vector<std::pair<ColumnRef, ColumnRef>> statement_links(std::string_view sql, Engine engine,
                                                             const TableNameIndex& tables, const KeyColumns& keys) {
  std::vector<std::pair<ColumnRef, ColumnRef>> links;
  for (const ColumnPair& pair : extract_table_refs(sql, engine, tables).pairs) {
    auto oriented = orient_join_pair(pair.left, pair.right, keys);
    // Compared after orientation, so a join written twice in one statement, once each way, counts
    // once.
    if (std::ranges::find(links, oriented) == links.end()) links.push_back(std::move(oriented));
  }
  return links;
}

ObservedLinks statistics_links(const Result<TopQueriesReply>& reply, Engine engine, const TableNameIndex& tables,
                               const std::string& built_at, const KeyColumns& keys) {
  ObservedLinks observed;
  if (!reply) {
    observed.notes.push_back(step_failure_note("statement statistics", reply.error()));
    return observed;
  }
  if (!reply->available) {
    // Masked before it is shortened: a secret cut in two at the limit might no longer be
    // recognized as one.
    const std::string reason = reply->note ? mask_secrets(*reply->note) : "not collected on this server";
    observed.notes.push_back("statement statistics are off: " + std::string(first_chars(reason, kReasonChars)));
    return observed;
  }
  TallyMap tally;
  for (const TopQuery& query : reply->queries) {
    if (is_map_statement(query.query)) continue;
    for (const JoinGroup& group : joins_by_table_pair(statement_links(query.query, engine, tables, keys))) {
      Tally& entry = tally_of(tally, group);
      ++entry.count;
      // Two statements with 3 and 4 calls that share a join give "joined in 2 statements (7
      // calls)". A statement without a call count adds 0 calls but still counts as a statement.
      entry.calls += query.calls.value_or(0);
    }
  }
  for (const auto& [key, entry] : tally) {
    // A negative sum is shown as 0; converted straight to unsigned it would turn into a huge
    // number.
    const std::uint64_t calls = entry.calls < 0 ? 0 : static_cast<std::uint64_t>(entry.calls);
    observed.edges.push_back(group_edge(entry.group, EvidenceKind::observed_stats,
                                        fmt::format("joined in {} statement{} ({} calls)", entry.count,
                                                    entry.count == 1 ? "" : "s", format_thousands(calls)),
                                        built_at));
  }
  return observed;
}

std::vector<Edge> history_links(const std::vector<HistoryEntry>& entries, Engine engine, const TableNameIndex& tables,
                                const std::string& built_at, const KeyColumns& keys) {
  std::vector<const HistoryEntry*> kept;
  for (const HistoryEntry& entry : entries) {
    if (entry.status == "ok") kept.push_back(&entry);
  }
  // Newest first, so the cut below drops the oldest entries; entries with equal times keep their
  // given order.
  std::ranges::stable_sort(
      kept, [](const HistoryEntry* a, const HistoryEntry* b) { return a->started_at_ms > b->started_at_ms; });
  if (kept.size() > kMaxHistoryEntriesRead) kept.resize(kMaxHistoryEntriesRead);
  TallyMap tally;
  for (const HistoryEntry* entry : kept) {
    for (const JoinGroup& group : joins_by_table_pair(statement_links(entry->sql, engine, tables, keys)))
      ++tally_of(tally, group).count;
  }
  std::vector<Edge> links;
  for (const auto& [key, entry] : tally) {
    links.push_back(group_edge(entry.group, EvidenceKind::observed_history,
                               fmt::format("joined in {} of your queries", entry.count), built_at));
  }
  return links;
}

}  // namespace pelmar
