/*
 * Finds the cheapest loop-free join paths by Yen's method over a cost-ordered search. The map's
 * usable links become a graph that can be walked both ways, Search finds one cheapest path in it,
 * and k_shortest_paths then branches off each accepted path to collect the next ones. Hops refer
 * to links by their index in map.edges, so the map must stay unchanged during a call. The accepted
 * hop lists are turned into described records at the end. fewest_join_links walks the same graph
 * breadth first and ignores both costs and the hop limit.
 */
#include "datamap/join_paths.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace pelmar {
namespace {

// One walked link. The link index takes part in equality, so two paths through the same tables
// over different parallel links count as different paths.
struct Hop {
  std::string from;
  std::string to;
  std::size_t link = 0;
  bool forward = false;
  bool operator==(const Hop&) const = default;
};

struct FoundPath {
  std::vector<Hop> hops;
  double cost = 0;
};

struct Step {
  std::string next;
  std::size_t link = 0;
  bool forward = false;
};

using Graph = std::unordered_map<std::string, std::vector<Step>>;
using ExcludedPairs = std::set<std::pair<std::string, std::size_t>>;

// The strongest strength among the link's evidence that names its columns.
std::optional<LinkStrength> walking_strength(const Edge& edge) {
  std::optional<LinkStrength> strongest;
  for (const Evidence& item : edge.evidence) {
    // Evidence without columns, or with unequal column counts, gives no pairs to join on and is
    // passed over. A link with nothing but such evidence has no strength and is not walked.
    if (item.from_columns.empty() || item.from_columns.size() != item.to_columns.size()) continue;
    const LinkStrength strength = evidence_strength(item.kind);
    // This compares by the order of the LinkStrength enum, which is not the order of costs: claim
    // ranks below observed there, yet costs less in cost_of.
    if (!strongest || strength > *strongest) strongest = strength;
  }
  return strongest;
}

// The strength a path counts for a link: assumed when it has none, or when
// assumed links are left out.
LinkStrength counted_strength(const Edge& edge, bool include_assumed) {
  // For a link that passed is_walkable with the same include_assumed, neither condition holds and
  // its own strength is returned.
  const std::optional<LinkStrength> strength = walking_strength(edge);
  if (!strength || (*strength == LinkStrength::assumed && !include_assumed)) return LinkStrength::assumed;
  return *strength;
}

// Every cost is positive, which the search relies on to settle a state the first time it is taken
// from the queue. One assumed link costs as much as three proven ones, 3.0, and such a tie is
// decided by the number of hops.
double cost_of(LinkStrength strength) {
  switch (strength) {
    case LinkStrength::proven: return 1.0;
    case LinkStrength::claim: return 1.2;
    case LinkStrength::observed: return 1.5;
    case LinkStrength::assumed: break;
  }
  return 3.0;
}

bool is_walkable(const Edge& edge, bool include_assumed) {
  const std::optional<LinkStrength> strength = walking_strength(edge);
  return strength && (*strength != LinkStrength::assumed || include_assumed);
}

Graph walkable_graph(const DataMap& map, bool include_assumed) {
  Graph graph;
  for (std::size_t link = 0; link < map.edges.size(); ++link) {
    const Edge& edge = map.edges[link];
    // A link from a table to itself can't be part of a loop-free path.
    if (edge.from == edge.to || !is_walkable(edge, include_assumed)) continue;
    // Each link is entered at both ends, and the flag records whether a step follows its
    // direction. A step against it goes from the "to" side to the "from" side, and
    // join_path_record warns of multiplied rows there.
    graph[edge.from].push_back({edge.to, link, true});
    graph[edge.to].push_back({edge.from, link, false});
  }
  return graph;
}

double path_cost(const DataMap& map, const std::vector<Hop>& hops, bool include_assumed) {
  double cost = 0;
  for (const Hop& hop : hops) cost += cost_of(counted_strength(map.edges[hop.link], include_assumed));
  return cost;
}

// Holds references to the map and the graph, so both must outlive it.
struct Search {
  const DataMap& map;
  const Graph& graph;
  bool include_assumed;

  using State = std::pair<std::string, std::size_t>;  // node, links walked
  struct Previous {
    State state;
    std::size_t link;
    bool forward;
  };
  struct Entry {
    std::string node;
    double cost;
    std::size_t links;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      // The comparison is reversed because std::priority_queue hands out its largest element, and
      // the lowest cost is wanted first. Links and then the node id break ties, so equal costs
      // come out in a fixed order.
      return std::tie(a.cost, a.links, a.node) > std::tie(b.cost, b.links, b.node);
    }
  };

  std::optional<FoundPath> shortest(const std::string& start, const std::string& target,
                                    const std::set<std::string>& excluded_nodes, const ExcludedPairs& excluded_pairs,
                                    std::size_t limit) const {
    // Costs are kept per node and number of links, not per node alone. A cheap but long way to a
    // table would otherwise hide a dearer, shorter one that can still reach the target within the
    // limit. Two proven links (2.0) and one assumed link (3.0) to the same table are both kept.
    std::map<State, double> best;
    std::map<State, Previous> previous;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue;
    queue.push({start, 0.0, 0});
    best[{start, 0}] = 0.0;
    while (!queue.empty()) {
      const Entry entry = queue.top();
      queue.pop();
      const State state{entry.node, entry.links};
      // Entries leave the queue by rising cost, so the first one at the target is the cheapest
      // found. This comes before the limit check so that a path of exactly the limit's length
      // counts.
      if (entry.node == target) return FoundPath{hops_back(previous, state, start), entry.cost};
      // A state is queued again when a cheaper way to it turns up, and the older, dearer entry is
      // dropped here.
      if (entry.cost > best[state] || entry.links >= limit) continue;
      const std::set<std::string> on_path = nodes_back(previous, state, start);
      const auto steps = graph.find(entry.node);
      if (steps == graph.end()) continue;
      for (const Step& step : steps->second) {
        // A pair bars a link just for leaving that node, while an excluded node can't be entered
        // at all.
        if (excluded_nodes.contains(step.next) || excluded_pairs.contains({entry.node, step.link}) ||
            on_path.contains(step.next)) {
          continue;
        }
        const double cost = entry.cost + cost_of(counted_strength(map.edges[step.link], include_assumed));
        const State reached{step.next, entry.links + 1};
        if (const auto known = best.find(reached); known != best.end() && known->second <= cost) continue;
        best[reached] = cost;
        previous[reached] = {state, step.link, step.forward};
        queue.push({step.next, cost, entry.links + 1});
      }
    }
    return std::nullopt;
  }

  static std::vector<Hop> hops_back(const std::map<State, Previous>& previous, State state, const std::string& start) {
    std::vector<Hop> hops;
    // The start with zero links has no entry in previous, so the walk must stop there, or at()
    // would throw. Each step back lowers the link count by one, so it ends.
    while (!(state.first == start && state.second == 0)) {
      const Previous& before = previous.at(state);
      hops.push_back({before.state.first, state.first, before.link, before.forward});
      state = before.state;
    }
    std::reverse(hops.begin(), hops.end());
    return hops;
  }

  static std::set<std::string> nodes_back(const std::map<State, Previous>& previous, State state,
                                          const std::string& start) {
    std::set<std::string> nodes{state.first};
    while (!(state.first == start && state.second == 0)) {
      state = previous.at(state).state;
      nodes.insert(state.first);
    }
    return nodes;
  }
};

std::string node_name(const DataMap& map, std::string_view id) {
  for (const MapNode& node : map.nodes) {
    if (node.id == id) return node.name;
  }
  return {};
}

std::string_view hop_label(const Edge& edge, LinkStrength strength) {
  switch (strength) {
    case LinkStrength::assumed: return "assumed";
    case LinkStrength::observed: return "observed";
    case LinkStrength::proven: return "declared";
    case LinkStrength::claim: break;
  }
  // A claim is labelled as the user's own if one piece of evidence is a user_vfk, whatever else
  // supports the link.
  const bool by_user = std::any_of(edge.evidence.begin(), edge.evidence.end(),
                                   [](const Evidence& item) { return item.kind == EvidenceKind::user_vfk; });
  return by_user ? "declared by you" : "imported claim";
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& part : texts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

// "×3.2 on average (measured)": the average with one decimal.
std::string measured_quantity(double average) {
  // Rounds to whole tenths first so that the carry reaches the integer part: 2.96 becomes 30
  // tenths and reads "3.0". The average must be finite and not negative, which the caller checks.
  const auto tenths = static_cast<long long>(std::llround(average * 10));
  return "\u00d7" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " on average (measured)";
}

JoinPath join_path_record(const DataMap& map, bool include_assumed, const std::vector<Hop>& hops,
                          const LinkMeasures& measures) {
  JoinPath path;
  std::vector<std::string> labels;
  std::vector<std::string> through;
  for (std::size_t at = 0; at < hops.size(); ++at) {
    const Hop& hop = hops[at];
    const Edge& edge = map.edges[hop.link];
    const LinkStrength strength = counted_strength(edge, include_assumed);
    const std::string from = node_name(map, hop.from);
    const std::string to = node_name(map, hop.to);
    const auto measured = measures.find(edge.id);
    const LinkMeasure* measure = measured == measures.end() ? nullptr : &measured->second;
    if (!hop.forward) {
      const bool averaged = measure != nullptr && std::isfinite(measure->avg) && measure->avg >= 0;
      path.warnings.push_back("1:N at " + from + " \u2192 " + to + ": " +
                              (averaged ? measured_quantity(measure->avg) : std::string("rows multiply")));
    }
    if (strength == LinkStrength::assumed) {
      path.warnings.push_back(from + " \u2192 " + to + " is only a naming guess: verify it");
    }
    const std::string label(hop_label(edge, strength));
    // Just neighbouring repeats are merged: declared, declared, observed reads "declared,
    // observed", but a label that returns later is listed again.
    if (labels.empty() || labels.back() != label) labels.push_back(label);
    if (at > 0) through.push_back(from);
    std::optional<std::string> cardinality;
    if (measure != nullptr) cardinality = measure->shape;
    path.hops.push_back({edge.id, hop.from, hop.to, hop.forward, strength, std::move(cardinality)});
    path.cost += cost_of(strength);
    // The first hop sets the value, so the default of path.weakest plays no part. The minimum
    // follows the enum order, as in walking_strength.
    path.weakest = at == 0 ? strength : std::min(path.weakest, strength);
  }
  if (hops.size() == 1) {
    path.explanation = "direct (" + joined(labels) + ") \u2014 1 hop";
  } else {
    path.explanation =
        "through " + joined(through) + " (" + joined(labels) + ") \u2014 " + std::to_string(hops.size()) + " hops";
  }
  return path;
}

bool has_node(const DataMap& map, std::string_view id) {
  return std::any_of(map.nodes.begin(), map.nodes.end(), [&](const MapNode& node) { return node.id == id; });
}

bool starts_with_hops(const std::vector<Hop>& path, const std::vector<Hop>& root) {
  // The path must be strictly longer than the root, because the caller reads the hop right after
  // it.
  return path.size() > root.size() && std::equal(root.begin(), root.end(), path.begin());
}

bool holds_path(const std::vector<FoundPath>& paths, const std::vector<Hop>& hops) {
  return std::any_of(paths.begin(), paths.end(), [&](const FoundPath& path) { return path.hops == hops; });
}

}  // namespace

std::vector<JoinPath> k_shortest_paths(const DataMap& map, std::string_view from, std::string_view to, std::size_t k,
                                       bool include_assumed, const LinkMeasures& measures) {
  k = std::clamp<std::size_t>(k, 1, kMostJoinPaths);
  if (from == to || !has_node(map, from) || !has_node(map, to)) return {};
  const Graph graph = walkable_graph(map, include_assumed);
  const Search search{map, graph, include_assumed};
  const std::string target(to);
  std::optional<FoundPath> first = search.shortest(std::string(from), target, {}, {}, kMostJoinHops);
  if (!first) return {};
  std::vector<FoundPath> accepted{std::move(*first)};
  std::vector<FoundPath> candidates;
  // Each round takes the path accepted last and tries to leave it at each of its nodes: the hops
  // before that node stay as the root, and a new search supplies the rest.
  while (accepted.size() < k) {
    const std::vector<Hop> last = accepted.back().hops;
    for (std::size_t at = 0; at < last.size(); ++at) {
      const std::vector<Hop> root(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(at));
      const std::string& spur_node = last[at].from;
      ExcludedPairs excluded_pairs;
      for (const FoundPath& path : accepted) {
        // Every accepted path with this root has its next link barred, so the search can't return
        // one of them again. At the first node the root is empty and all accepted paths match.
        if (starts_with_hops(path.hops, root)) excluded_pairs.insert({spur_node, path.hops[at].link});
      }
      std::set<std::string> excluded_nodes;
      // Keeps the new part from returning to the root's tables, since the search alone knows just
      // its own part of the path.
      for (const Hop& hop : root) excluded_nodes.insert(hop.from);
      std::optional<FoundPath> spur =
          search.shortest(spur_node, target, excluded_nodes, excluded_pairs, kMostJoinHops - at);
      if (!spur) continue;
      std::vector<Hop> hops = root;
      hops.insert(hops.end(), spur->hops.begin(), spur->hops.end());
      if (hops.size() > kMostJoinHops || holds_path(accepted, hops) || holds_path(candidates, hops)) continue;
      // The cost found by the search covers just the part after the root, so the whole path is
      // summed anew.
      const double cost = path_cost(map, hops, include_assumed);
      candidates.push_back({std::move(hops), cost});
    }
    if (candidates.empty()) break;
    std::stable_sort(candidates.begin(), candidates.end(), [](const FoundPath& a, const FoundPath& b) {
      return std::pair(a.cost, a.hops.size()) < std::pair(b.cost, b.hops.size());
    });
    accepted.push_back(std::move(candidates.front()));
    // The candidates not chosen stay for later rounds, where one of them may be the cheapest.
    candidates.erase(candidates.begin());
  }
  std::vector<JoinPath> paths;
  for (const FoundPath& path : accepted) paths.push_back(join_path_record(map, include_assumed, path.hops, measures));
  return paths;
}

std::optional<std::size_t> fewest_join_links(const DataMap& map, std::string_view from, std::string_view to,
                                             bool include_assumed) {
  if (from == to || !has_node(map, from) || !has_node(map, to)) return std::nullopt;
  const Graph graph = walkable_graph(map, include_assumed);
  std::unordered_map<std::string, std::size_t> links{{std::string(from), 0}};
  std::queue<std::string> queue;
  queue.emplace(from);
  while (!queue.empty()) {
    const std::string node = std::move(queue.front());
    queue.pop();
    const std::size_t walked = links.at(node) + 1;
    const auto steps = graph.find(node);
    if (steps == graph.end()) continue;
    for (const auto& step : steps->second) {
      // A table is counted when first seen, and breadth-first order makes that its smallest
      // distance. The start is already in the map with 0, so it is not entered again.
      if (!links.emplace(step.next, walked).second) continue;
      if (step.next == to) return walked;
      queue.push(step.next);
    }
  }
  return std::nullopt;
}

}  // namespace pelmar
