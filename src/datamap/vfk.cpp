/*
 * Tests links that the user declared against a map and folds those that fit into it. Each link is
 * first checked; it then becomes an edge, or is set aside with the message that refuses it.
 * Merging adds column nodes the map lacks, joins the declared evidence to an edge with the same id
 * or appends a new edge, and finally sorts nodes and edges by id. No state is kept here: the map
 * passed in is what changes, and the merge alone changes it.
 */
#include "datamap/vfk.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "datamap/ids.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The pointer leads into map.nodes, so it must not be used after a node is appended. Null means no
// such id.
const MapNode* node_with_id(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find_if(map.nodes, [&](const MapNode& node) { return node.id == id; });
  return found == map.nodes.end() ? nullptr : &*found;
}

// Checks one end of a link and returns the first problem, or nothing when the side fits. An id
// that cannot be parsed is shown cut to 80 characters, so the message stays short.
std::optional<std::string> check_side(const DataMap& map, const std::string& table_id,
                                      const std::vector<std::string>& columns) {
  const MapNode* node = node_with_id(map, table_id);
  if (node == nullptr) {
    const auto parsed = parse_node_id(table_id);
    const std::string name = parsed ? parsed->name : std::string(first_chars(table_id, 80));
    return fmt::format("the table {} isn't in this database", name);
  }
  if (node->kind != NodeKind::table) return node->name + " isn't a table";
  // A table without an entry in map.columns is not an error by itself; its first named column is
  // then refused as unknown.
  const auto listed = map.columns.find(table_id);
  for (std::size_t index = 0; index < columns.size(); ++index) {
    const std::string& column = columns[index];
    if (listed == map.columns.end() || std::ranges::find(listed->second, column) == listed->second.end()) {
      return fmt::format("{}.{} isn't a column of this database", node->name, column);
    }
    // Looks only at the columns before this one, so the repeat is what gets reported: for a, b, a
    // the search at index 2 finds the first a, and at index 0 the range is empty.
    if (std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(index), column) !=
        columns.begin() + static_cast<std::ptrdiff_t>(index)) {
      return fmt::format("{}.{} is named twice", node->name, column);
    }
  }
  return std::nullopt;
}

void add_column_nodes(DataMap& map, const std::string& table_id, const std::vector<std::string>& columns) {
  const MapNode* table = node_with_id(map, table_id);
  if (table == nullptr) return;
  const MapNode owner = *table;  // appending below may move the nodes
  for (const std::string& column : columns) {
    std::string id = node_id(NodeKind::column, owner.schema, owner.name, column);
    // Keeps node ids unique when several links share a column or the map already has its node.
    if (node_with_id(map, id) != nullptr) continue;
    map.nodes.push_back(MapNode{std::move(id), NodeKind::column, owner.schema, owner.name, column, std::nullopt,
                                std::nullopt, std::nullopt});
  }
}

// Strongest evidence first; the stable sort leaves items of equal strength in the order they had.
void order_by_strength(std::vector<Evidence>& evidence) {
  std::ranges::stable_sort(evidence, [](const Evidence& a, const Evidence& b) {
    return evidence_strength(a.kind) > evidence_strength(b.kind);
  });
}

}  // namespace

std::optional<std::string> check_virtual_fk(const VirtualFk& link, const DataMap& map) {
  // The limit is inclusive: 8 columns pass and 9 are refused. An empty list is refused here
  // because the checks of each side would find nothing wrong with it.
  if (link.child_columns.empty() || link.child_columns.size() > kMaxLinkColumns) {
    return fmt::format("a declared link pairs 1 to {} columns", kMaxLinkColumns);
  }
  if (link.parent_columns.size() != link.child_columns.size()) {
    return std::string("both sides must name the same number of columns");
  }
  // A table may point at itself through different columns, such as parent_id to id. Only the same
  // columns in the same order are refused.
  if (link.child == link.parent && link.child_columns == link.parent_columns) {
    return std::string("a column can't point at itself");
  }
  if (auto child = check_side(map, link.child, link.child_columns)) return child;
  if (auto parent = check_side(map, link.parent, link.parent_columns)) return parent;
  if (link.note && count_chars(*link.note) > kMaxLinkNoteChars) {
    return fmt::format("a note holds at most {} characters", kMaxLinkNoteChars);
  }
  return std::nullopt;
}

// Does no checking, so callers run check_virtual_fk first. The evidence repeats the column pairs,
// which the merge reads back from it; fallback_time dates a link that has no created_at.
Edge declared_link_edge(const VirtualFk& link, std::string_view fallback_time) {
  return Edge{edge_id(link.child, link.parent, link.child_columns, link.parent_columns),
              link.child,
              link.parent,
              {Evidence{EvidenceKind::user_vfk, "declared by you", link.child_columns, link.parent_columns,
                        link.created_at.empty() ? std::string(fallback_time) : link.created_at}}};
}

std::pair<std::vector<Edge>, std::vector<std::pair<VirtualFk, std::string>>> split_declared_links(
    const std::vector<VirtualFk>& links, const DataMap& map, std::string_view time) {
  std::pair<std::vector<Edge>, std::vector<std::pair<VirtualFk, std::string>>> split;
  for (const VirtualFk& link : links) {
    if (auto refused = check_virtual_fk(link, map)) {
      split.second.emplace_back(link, std::move(*refused));
    } else {
      split.first.push_back(declared_link_edge(link, time));
    }
  }
  return split;
}

void merge_declared_links(DataMap& map, const std::vector<VirtualFk>& links) {
  if (links.empty()) return;
  // The whole list is checked before the first edge goes in, so nodes added for one link cannot
  // affect whether another fits.
  auto [edges, rejected] = split_declared_links(links, map, map.built_at);
  for (Edge& edge : edges) {
    // Both calls read the edge's evidence and so must come before the edge or its evidence is
    // moved into the map below.
    add_column_nodes(map, edge.from, edge.evidence.front().from_columns);
    add_column_nodes(map, edge.to, edge.evidence.front().to_columns);
    // Searched afresh for each edge, so a second link with the same id finds the edge the first
    // one added.
    const auto same = std::ranges::find_if(map.edges, [&](const Edge& old) { return old.id == edge.id; });
    if (same == map.edges.end()) {
      map.edges.push_back(std::move(edge));
      continue;
    }
    // An edge holds at most one declared item from this merge: merging the same links again adds
    // nothing, and the item already there stays.
    const bool declared =
        std::ranges::any_of(same->evidence, [](const Evidence& item) { return item.kind == EvidenceKind::user_vfk; });
    if (!declared) same->evidence.push_back(std::move(edge.evidence.front()));
    order_by_strength(same->evidence);
  }
  // The appends above put new entries at the end; sorting brings back one order by id, whatever
  // order the links came in.
  std::ranges::stable_sort(map.nodes, [](const MapNode& a, const MapNode& b) { return a.id < b.id; });
  std::ranges::stable_sort(map.edges, [](const Edge& a, const Edge& b) { return a.id < b.id; });
}

}  // namespace pelmar
