/*
 * Peels names off a dependency graph: each name keeps the set of names it still waits for and
 * enters the ready set once that set is empty. Placing a name releases its dependents, and names
 * that never become ready are appended at the end.
 */
#include "diff/table_order.hpp"

#include <map>
#include <set>

namespace pelmar {

TableOrder order_tables_by_dependencies(const std::vector<std::string>& names,
                                        const std::vector<std::pair<std::string, std::string>>& edges) {
  struct Node {
    std::set<std::string> waits;
    std::set<std::string> dependents;
  };
  std::map<std::string, Node> nodes;
  for (const auto& name : names) nodes.try_emplace(name);
  for (const auto& [from, to] : edges) {
    if (from == to) continue;
    const auto from_node = nodes.find(from);
    const auto to_node = nodes.find(to);
    if (from_node == nodes.end() || to_node == nodes.end()) continue;
    from_node->second.waits.insert(to);
    to_node->second.dependents.insert(from);
  }
  std::set<std::string> ready;
  for (const auto& [name, node] : nodes) {
    if (node.waits.empty()) ready.insert(name);
  }
  TableOrder result;
  std::set<std::string> placed;
  while (!ready.empty()) {
    // Copied before the erase, which destroys the set's element.
    std::string name = *ready.begin();
    ready.erase(ready.begin());
    for (const auto& dependent : nodes[name].dependents) {
      auto& waits = nodes[dependent].waits;
      if (waits.erase(name) > 0 && waits.empty()) ready.insert(dependent);
    }
    placed.insert(name);
    result.order.push_back(std::move(name));
  }
  // Takes in names that merely depend on a cycle too: with edges a to b, b to a and c to a, all
  // three land here.
  for (const auto& [name, node] : nodes) {
    if (!placed.contains(name)) {
      result.order.push_back(name);
      result.cycles.push_back(name);
    }
  }
  return result;
}

}  // namespace pelmar
