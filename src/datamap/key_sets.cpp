/*
 * Finds the column sets that are unique for a table, then uses them with the map's edges to spot
 * tables that merely join two others. junction_links asks junction_candidate_links for a table's
 * usable links, merges the columns they start from and looks for a unique key made of exactly
 * those columns. Sets are compared in sorted form, while results keep the declared column order.
 * The Edge pointers passed between the functions point into the caller's map, so its edges must
 * not change while they are in use.
 */
#include "datamap/key_sets.hpp"

#include <algorithm>
#include <optional>

#include "datamap/map_links.hpp"
#include "datamap/name_inference.hpp"

namespace pelmar {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

bool names_a_column(const TableStructure& structure, const std::string& name) {
  return std::ranges::find(structure.columns, name, &StructColumn::name) != structure.columns.end();
}

// A partial index is unique just among the rows its predicate selects, and an expression index
// constrains a computed value, so neither proves that its columns identify a row.
bool is_full_column_index(const TableStructure& structure, const StructIndex& index) {
  return index.unique && !index.columns.empty() && !index.predicate &&
         std::ranges::none_of(index.members, [](const IndexMember& member) { return member.expression.has_value(); }) &&
         std::ranges::all_of(index.columns, [&](const std::string& name) { return names_a_column(structure, name); });
}

}  // namespace

std::vector<std::string> primary_key_columns(const std::vector<StructColumn>& columns) {
  std::vector<std::string> names;
  for (const StructColumn& column : columns) {
    if (column.is_pk) names.push_back(column.name);
  }
  return names;
}

std::vector<std::vector<std::string>> unique_key_sets(const TableStructure& structure) {
  std::vector<std::vector<std::string>> found;
  const auto primary = std::ranges::find(structure.constraints, ConstraintKind::primary, &StructConstraint::kind);
  // A primary constraint that lists columns wins, since it carries the key's own column order.
  // Otherwise the is_pk flags are used, in table column order.
  std::vector<std::string> key = primary != structure.constraints.end() && !primary->columns.empty()
                                     ? primary->columns
                                     : primary_key_columns(structure.columns);
  if (!key.empty()) found.push_back(std::move(key));
  for (const StructConstraint& constraint : structure.constraints) {
    if (constraint.kind == ConstraintKind::unique && !constraint.columns.empty()) found.push_back(constraint.columns);
  }
  for (const StructIndex& index : structure.indexes) {
    if (is_full_column_index(structure, index)) found.push_back(index.columns);
  }
  std::vector<std::vector<std::string>> kept;
  std::vector<std::vector<std::string>> seen;
  for (std::vector<std::string>& set : found) {
    // Sorting a copy makes {"b", "c"} and {"c", "b"} the same set. The first one found is kept in
    // its own order, so the primary key stays in front.
    std::vector<std::string> names = sorted(set);
    if (std::ranges::find(seen, names) != seen.end()) continue;
    seen.push_back(std::move(names));
    kept.push_back(std::move(set));
  }
  return kept;
}

std::vector<const Edge*> junction_candidate_links(const DataMap& map, const std::string& table) {
  std::vector<const Edge*> links;
  for (const Edge& edge : map.edges) {
    if (edge.from != table || edge.to == table || edge.evidence.empty()) continue;
    const std::optional<LinkStrength> strength = strongest_evidence(edge);
    // A link with both claim and observed evidence rates observed, the higher of the two, and is
    // left out here.
    if (!strength || (*strength != LinkStrength::claim && *strength != LinkStrength::proven)) continue;
    // This check lets junction_links dereference paired_column_evidence without testing for null.
    if (paired_column_evidence(edge) != nullptr) links.push_back(&edge);
  }
  return links;
}

// The keys of `structures` must be the node ids that edges use in `from`, such as "t:order_tags";
// otherwise no link is found for the table.
std::vector<JunctionLink> junction_links(const DataMap& map, const std::map<std::string, TableStructure>& structures) {
  std::vector<JunctionLink> junctions;
  for (const auto& [table, structure] : structures) {
    const std::vector<const Edge*> links = junction_candidate_links(map, table);
    if (links.size() != 2 || links[0]->to == links[1]->to) continue;
    std::vector<std::string> link_columns = paired_column_evidence(*links[0])->from_columns;
    const std::vector<std::string>& second = paired_column_evidence(*links[1])->from_columns;
    link_columns.insert(link_columns.end(), second.begin(), second.end());
    link_columns = sorted(std::move(link_columns));
    // Composite links may share a column: {tenant, order} and {tenant, tag} merge to {order, tag,
    // tenant}. std::unique drops just adjacent repeats, so the sort must come first.
    link_columns.erase(std::unique(link_columns.begin(), link_columns.end()), link_columns.end());
    const std::vector<std::vector<std::string>> keys = unique_key_sets(structure);
    // The match is exact. A key over one link column, or over the link columns plus another, does
    // not count, but a table with a separate id key still passes if a second unique key covers the
    // link columns.
    if (std::ranges::none_of(keys, [&](const std::vector<std::string>& key) { return sorted(key) == link_columns; }))
      continue;
    // Payload is what remains besides link and time columns: order_id, tag_id, note, position and
    // a timestamp give 2, which still passes. The binary search relies on link_columns being
    // sorted.
    const auto payload = std::ranges::count_if(structure.columns, [&](const StructColumn& column) {
      return !std::ranges::binary_search(link_columns, column.name) && type_family(column.data_type) != "time";
    });
    if (payload <= 2) junctions.push_back({table, links[0]->id, links[1]->id});
  }
  std::ranges::sort(junctions, [](const JunctionLink& a, const JunctionLink& b) {
    return std::tie(a.table, a.first_link, a.second_link) < std::tie(b.table, b.first_link, b.second_link);
  });
  return junctions;
}

}  // namespace pelmar
