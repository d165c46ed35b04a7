// Tables ordered so that a referenced table comes before the tables that
// reference it. Pure: any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelmar {

struct TableOrder {
  std::vector<std::string> order;   // every distinct name once
  std::vector<std::string> cycles;  // the names no order places, ascending (they close `order`)
};

// Edges are (from, to): `from` references `to`. Among the names that are
// ready the smallest (byte order) comes first; self-references and edges
// to or from unknown names are ignored.
TableOrder order_tables_by_dependencies(const std::vector<std::string>& names,
                                        const std::vector<std::pair<std::string, std::string>>& edges);

}  // namespace pelmar
