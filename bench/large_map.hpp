// The large data map the map benchmarks share: 2,000 tables in clusters of
// 20 linked within, every fifth of the 10,000 links across clusters, the
// links' evidence kinds taken in turn from the list given.
#pragma once

#include <string>
#include <vector>

#include "datamap/ids.hpp"
#include "records/data_map.hpp"

namespace pelmar::bench {

inline constexpr int kMapTables = 2000;
inline constexpr int kMapLinks = 10000;

inline std::string map_table(int i) { return node_id(NodeKind::table, std::string("public"), "t" + std::to_string(i)); }

inline DataMap large_map(const std::vector<EvidenceKind>& kinds) {
  DataMap map;
  map.built_at = "2026-01-01T00:00:00Z";
  for (int i = 0; i < kMapTables; ++i) {
    map.nodes.push_back(
        MapNode{map_table(i), NodeKind::table, std::string("public"), "t" + std::to_string(i), {}, {}, {}, {}});
    map.columns[map_table(i)] = {"id", "parent_id", "name"};
  }
  for (int l = 0; l < kMapLinks; ++l) {
    const int from = (l * 7919) % kMapTables;
    const int to = l % 5 == 0 ? (from + 997) % kMapTables : (from / 20) * 20 + (l % 20);
    Evidence evidence{kinds[static_cast<std::size_t>(l) % kinds.size()],
                      "link " + std::to_string(l),
                      {"parent_id"},
                      {"id"},
                      map.built_at};
    map.edges.push_back(Edge{edge_id(map_table(from), map_table(to), {"parent_id"}, {"id"}) + std::to_string(l),
                             map_table(from),
                             map_table(to),
                             {evidence}});
  }
  return map;
}

}  // namespace pelmar::bench
