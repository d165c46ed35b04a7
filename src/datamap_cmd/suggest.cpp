/*
 * Turns a map's tables and links into proposed domains, and lists the links that cross between
 * accepted ones. suggest_domains drops the tables that saved domains hold, cluster_tables reduces
 * the edges to one damped weight per pair of tables, louvain_labels groups the tables, and
 * name_group names a group from its table names. find_contracts is a separate path that reads only
 * domains with accepted_at set. Both paths skip edges with no evidence stronger than assumed.
 * Results repeat from run to run because tables are sorted before they are numbered, and ties go
 * to the smaller number or word.
 */
#include "datamap_cmd/suggest.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "datamap/ids.hpp"
#include "datamap/map_links.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr int kMaxLevels = 20;
constexpr int kMaxPasses = 100;
// Gains closer than this count as equal, so rounding noise does not decide a move; the smaller
// community number does.
constexpr double kTie = 1e-12;

using Neighbours = std::map<std::size_t, double>;

// A claim weighs more than an observation: people said so.
double strength_weight(LinkStrength strength) {
  switch (strength) {
    case LinkStrength::proven: return 1.0;
    case LinkStrength::claim: return 0.8;
    case LinkStrength::observed: return 0.6;
    // Zero weight means no pull at all. cluster_tables drops assumed links before it asks for a
    // weight, so they do not raise a table's degree either.
    case LinkStrength::assumed: break;
  }
  return 0.0;
}

// The label of every table after the levels of local moving.
std::vector<std::size_t> louvain_labels(const std::vector<Neighbours>& adjacency) {
  // Each level moves single nodes between communities until a pass changes nothing, then folds
  // every community into one node and starts again on the smaller graph. The adjacency must be
  // symmetric, with each link stored under both ends, because the sums below count it twice.
  const std::size_t tables = adjacency.size();
  std::vector<std::size_t> labels(tables);
  for (std::size_t i = 0; i < tables; ++i) labels[i] = i;
  std::vector<Neighbours> graph = adjacency;
  std::vector<double> self(tables, 0.0);
  for (int level = 0; level < kMaxLevels; ++level) {
    const std::size_t n = graph.size();
    std::vector<double> strength(n, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [j, w] : graph[i]) strength[i] += w;
      // self holds the weight inside a folded node once, while a link between two nodes is counted
      // from both ends, so it is doubled here to match. That keeps total the same from level to
      // level.
      strength[i] += 2.0 * self[i];
      total += strength[i];
    }
    // Without links there is nothing to group, and the gains below would divide by zero. Each
    // table keeps its own index as label.
    if (total <= 0.0) break;
    std::vector<std::size_t> community(n);
    std::vector<double> community_total(strength);
    for (std::size_t i = 0; i < n; ++i) community[i] = i;
    bool moved_at_level = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool moved = false;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t own = community[i];
        std::map<std::size_t, double> towards;
        for (const auto& [j, w] : graph[i]) towards[community[j]] += w;
        // The node leaves its community before any gain is worked out, so that staying and moving
        // are scored alike, without the node's own strength in the total.
        community_total[own] -= strength[i];
        std::size_t best = own;
        const auto own_weight = towards.find(own);
        double best_gain =
            (own_weight == towards.end() ? 0.0 : own_weight->second) - community_total[own] * strength[i] / total;
        for (const auto& [c, w] : towards) {
          // Link weight towards the community, less what chance would give. Two tables joined by
          // one link of 0.910 have a total of 1.820: alone the first scores 0, joined it scores
          // 0.910 - 0.910 * 0.910 / 1.820 = 0.455, so it moves.
          const double gain = w - community_total[c] * strength[i] / total;
          if (gain > best_gain + kTie || (std::abs(gain - best_gain) <= kTie && c < best)) {
            best = c;
            best_gain = gain;
          }
        }
        // This pairs with the subtraction above, and is needed even when the node stays where it
        // was.
        community_total[best] += strength[i];
        if (best != own) {
          community[i] = best;
          moved = true;
          moved_at_level = true;
        }
      }
      if (!moved) break;
    }
    std::map<std::size_t, std::size_t> renumbered;
    for (std::size_t i = 0; i < n; ++i) {
      // The size is read before the insertion, so communities get 0, 1, 2 and so on in order of
      // first appearance. The numbers must have no gaps because they index next_graph and
      // next_self.
      const auto [at, added] = renumbered.emplace(community[i], renumbered.size());
      community[i] = at->second;
    }
    if (!moved_at_level) break;
    const std::size_t next = renumbered.size();
    std::vector<Neighbours> next_graph(next);
    std::vector<double> next_self(next, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      next_self[community[i]] += self[i];
      for (const auto& [j, w] : graph[i]) {
        // An inner link is met from both of its ends, so each visit adds half and the folded node
        // gets the full weight once.
        if (community[j] == community[i])
          next_self[community[i]] += w / 2.0;
        else
          next_graph[community[i]][community[j]] += w;
      }
    }
    // A label is a node number in the graph just folded, so looking it up in community carries
    // each original table on to its node in the next graph. This has to happen at every level that
    // folds.
    for (std::size_t& label : labels) label = community[label];
    graph = std::move(next_graph);
    self = std::move(next_self);
  }
  return labels;
}

// Runs of letters, split where a capital follows a small letter, lower-cased.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  bool after_lower = false;
  const auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no promised content, so it is cleared before the next word is built
    // in it.
    word.clear();
    after_lower = false;
  };
  for (char32_t scalar : utf8_scalars(name)) {
    const bool letter = scalar < 0x80 ? is_ascii_letter(static_cast<char>(scalar)) : is_unicode_alphabetic(scalar);
    if (!letter) {
      finish();
      continue;
    }
    // Only a small letter before the capital splits: "OrderItems" gives "order" and "items", but
    // "SKUList" stays whole as "skulist".
    if (after_lower && is_unicode_uppercase(scalar)) finish();
    std::string one;
    append_utf8(one, scalar);
    word += unicode_lower(one);
    after_lower = is_unicode_lowercase(scalar);
  }
  finish();
  return words;
}

bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> endings) {
  return std::ranges::any_of(endings, [&](std::string_view ending) { return word.ends_with(ending); });
}

std::string s_rule(std::string word) {
  // The exceptions keep words such as "address" and "status", whose last letter is no plural
  // ending.
  if (word.ends_with('s') && !ends_with_any(word, {"ss", "us", "is"})) word.pop_back();
  return word;
}

std::string singular(std::string word) {
  // Lengths are in bytes. The longer endings need five or more, so "categories" becomes "category"
  // and "boxes" becomes "box", while a four-byte word can only lose its "s" and a shorter one is
  // left alone.
  if (word.size() >= 5) {
    if (word.ends_with("ies")) return word.substr(0, word.size() - 3) + "y";
    if (ends_with_any(word, {"sses", "uses", "xes", "ches", "shes"})) return word.substr(0, word.size() - 2);
    return s_rule(std::move(word));
  }
  if (word.size() == 4) return s_rule(std::move(word));
  return word;
}

bool is_stop_word(std::string_view word) {
  static const std::unordered_set<std::string_view> kStopWords{"id",   "of",   "to",   "by",   "vw",   "ids",  "tbl",
                                                               "tmp",  "the",  "and",  "log",  "map",  "has",  "rel",
                                                               "temp", "view", "data", "info", "link", "table"};
  return count_chars(word) < 2 || kStopWords.contains(word);
}

std::string capitalised(const std::string& word) {
  // Cut by character and not by byte, so a first letter such as "ä", two bytes in UTF-8, is raised
  // whole.
  const std::string_view first = first_chars(word, 1);
  return unicode_upper(first) + word.substr(first.size());
}

Domain suggestion(std::size_t position, std::string name, std::vector<std::string> tables) {
  Domain domain;
  domain.id = "suggested-" + std::to_string(position);
  domain.name = std::move(name);
  domain.tables = std::move(tables);
  return domain;
}

}  // namespace

std::string name_group(const std::vector<std::string>& tables) {
  // Counts the tables that use a word, not its occurrences: the set per table lets "order_order"
  // count once. An id that does not parse adds nothing.
  std::map<std::string, std::size_t> counts;
  for (const std::string& id : tables) {
    const auto parsed = parse_node_id(id);
    if (!parsed) continue;
    std::set<std::string> seen;
    for (std::string& word : name_words(parsed->name)) {
      std::string one = singular(std::move(word));
      // Checked after the plural is removed, so "links" is dropped as "link".
      if (!is_stop_word(one)) seen.insert(std::move(one));
    }
    for (const std::string& word : seen) ++counts[word];
  }
  const std::string* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& [word, count] : counts) {
    // Strictly greater, over a sorted map, so the alphabetically first word wins a tie.
    if (count > best_count) {
      best = &word;
      best_count = count;
    }
  }
  return best == nullptr ? std::string() : capitalised(*best);
}

std::vector<Domain> cluster_tables(const DataMap& map) {
  std::vector<std::string> tables;
  for (const MapNode& node : map.nodes) {
    if (is_table_like(node.kind)) tables.push_back(node.id);
  }
  std::ranges::sort(tables);
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  if (tables.empty()) return {};
  // The keys are views into the strings of tables, which must not be changed or reallocated from
  // here on.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < tables.size(); ++i) index.emplace(tables[i], i);

  std::map<std::pair<std::size_t, std::size_t>, double> pairs;
  for (const Edge& edge : map.edges) {
    const std::optional<LinkStrength> strength = strongest_evidence(edge);
    if (!strength || *strength == LinkStrength::assumed) continue;
    const auto from = index.find(edge.from);
    const auto to = index.find(edge.to);
    if (from == index.end() || to == index.end() || from->second == to->second) continue;
    const auto key = std::minmax(from->second, to->second);
    double& weight = pairs[{key.first, key.second}];
    // Links in either direction share one key and the strongest one counts; they are not summed. A
    // proven and an observed link between the same two tables weigh 1.0, not 1.6, and add one to
    // each degree.
    weight = std::max(weight, strength_weight(*strength));
  }
  std::vector<std::size_t> degree(tables.size(), 0);
  for (const auto& [pair, weight] : pairs) {
    ++degree[pair.first];
    ++degree[pair.second];
  }
  std::vector<Neighbours> adjacency(tables.size());
  for (const auto& [pair, weight] : pairs) {
    // A hub's links are damped by the smaller of the two degrees.
    const double damped =
        weight / std::log(2.0 + static_cast<double>(std::min(degree[pair.first], degree[pair.second])));
    // A proven link to a table with no other link weighs 1 / ln 3 = 0.910, however many links the
    // far end has; between two tables of degree 10 it weighs 1 / ln 12 = 0.402. Every degree here
    // is at least 1, so the divisor stays above 1.
    adjacency[pair.first][pair.second] = damped;
    adjacency[pair.second][pair.first] = damped;
  }
  const std::vector<std::size_t> labels = louvain_labels(adjacency);

  std::vector<std::string> unlinked;
  std::map<std::size_t, std::vector<std::string>> by_label;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (adjacency[i].empty())
      unlinked.push_back(tables[i]);
    else
      by_label[labels[i]].push_back(tables[i]);
  }
  std::vector<std::vector<std::string>> groups;
  for (auto& [label, members] : by_label) groups.push_back(std::move(members));
  // Members were added in sorted order, so front() is a group's smallest id. No table is in two
  // groups, so that settles every tie in size.
  std::ranges::stable_sort(groups, [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.front() < b.front();
  });
  // One place is kept for "Unlinked" when it is needed. If the groups still do not fit, one more
  // goes to "Other": with 45 groups and unlinked tables the limit is 39, so 38 groups stay and the
  // last 7 are merged.
  const std::size_t limit = unlinked.empty() ? kMaxSuggestions : kMaxSuggestions - 1;
  std::vector<std::string> other;
  if (groups.size() > limit) {
    for (std::size_t g = limit - 1; g < groups.size(); ++g)
      other.insert(other.end(), groups[g].begin(), groups[g].end());
    groups.resize(limit - 1);
    std::ranges::sort(other);
  }

  std::vector<Domain> suggestions;
  // Both names are taken from the start, so a group whose commonest word is "other" becomes "Other
  // 2".
  std::set<std::string> used{"Other", "Unlinked"};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string base = name_group(groups[g]);
    if (base.empty()) base = "Domain " + std::to_string(g + 1);
    std::string name = base;
    for (int n = 2; used.contains(name); ++n) name = base + " " + std::to_string(n);
    used.insert(name);
    suggestions.push_back(suggestion(suggestions.size() + 1, std::move(name), std::move(groups[g])));
  }
  if (!other.empty()) suggestions.push_back(suggestion(suggestions.size() + 1, "Other", std::move(other)));
  if (!unlinked.empty()) suggestions.push_back(suggestion(suggestions.size() + 1, "Unlinked", std::move(unlinked)));
  return suggestions;
}

std::vector<Domain> suggest_domains(const DataMap& map, const std::vector<Domain>& domains) {
  std::unordered_set<std::string> held;
  // Tables of every saved domain count as held, accepted or not.
  for (const Domain& domain : domains) held.insert(domain.tables.begin(), domain.tables.end());
  if (held.empty()) return cluster_tables(map);
  DataMap rest = map;
  // Only nodes are removed. Edges to held tables remain in the copy, and cluster_tables skips them
  // because it finds no index for that end.
  std::erase_if(rest.nodes, [&](const MapNode& node) { return held.contains(node.id); });
  return cluster_tables(rest);
}

namespace {

bool is_code_user(NodeKind kind) {
  return kind == NodeKind::view || kind == NodeKind::materialized_view || kind == NodeKind::routine ||
         kind == NodeKind::trigger;
}

bool has_code_evidence(const Edge& edge) {
  return std::ranges::any_of(edge.evidence, [](const Evidence& item) { return item.kind == EvidenceKind::code; });
}

const Evidence* column_evidence(const Edge& edge) {
  // Prefers the first item that names source columns and was not guessed from names or across
  // engines. Failing that, the first item of any kind is used, and null means the edge has no
  // evidence. The pointer is into the edge, so it lives only as long as the edge's evidence is
  // unchanged.
  for (const Evidence& item : edge.evidence) {
    if (item.kind != EvidenceKind::inferred_name && item.kind != EvidenceKind::cross_engine &&
        !item.from_columns.empty())
      return &item;
  }
  return edge.evidence.empty() ? nullptr : &edge.evidence.front();
}

}  // namespace

std::vector<ContractLink> find_contracts(const DataMap& map, const std::vector<Domain>& domains) {
  std::vector<const Domain*> accepted;
  for (const Domain& domain : domains) {
    if (domain.accepted_at) accepted.push_back(&domain);
  }
  if (accepted.size() < 2) return {};
  // The first accepted domain that lists a table holds it.
  std::unordered_map<std::string_view, const Domain*> holder;
  for (const Domain* domain : accepted) {
    // emplace keeps the entry already there, so the order of domains decides who holds a table
    // listed twice.
    for (const std::string& table : domain->tables) holder.emplace(table, domain);
  }
  std::unordered_map<std::string_view, const MapNode*> nodes;
  for (const MapNode& node : map.nodes) nodes.emplace(node.id, &node);
  // Code users and the tables their code reads.
  std::map<std::string_view, std::set<std::string_view>> code_targets;
  for (const Edge& edge : map.edges) {
    const auto from = nodes.find(edge.from);
    if (from != nodes.end() && is_code_user(from->second->kind) && has_code_evidence(edge))
      code_targets[edge.from].insert(edge.to);
  }

  std::vector<ContractLink> contracts;
  for (const Edge& edge : map.edges) {
    const std::optional<LinkStrength> strength = strongest_evidence(edge);
    if (!strength || *strength == LinkStrength::assumed) continue;
    const auto from = nodes.find(edge.from);
    const auto to = nodes.find(edge.to);
    if (from == nodes.end() || to == nodes.end() || !is_table_like(from->second->kind) ||
        !is_table_like(to->second->kind))
      continue;
    const auto from_domain = holder.find(edge.from);
    const auto to_domain = holder.find(edge.to);
    if (from_domain == holder.end() || to_domain == holder.end() || from_domain->second->id == to_domain->second->id)
      continue;
    ContractLink contract{edge.id, from_domain->second->name, to_domain->second->name, {}, {}};
    if (const Evidence* item = column_evidence(edge)) {
      for (const std::string& column : item->from_columns)
        contract.columns.push_back(from->second->name + "." + column);
      for (const std::string& column : item->to_columns) contract.columns.push_back(to->second->name + "." + column);
    }
    const std::vector<std::string>& from_tables = from_domain->second->tables;
    std::set<std::string> used_by;
    for (const auto& [user, targets] : code_targets) {
      if (!targets.contains(edge.to)) continue;
      // A user of the target table counts if the source domain lists it, or if its code also reads
      // a table that domain lists. Code that reads only the target says nothing about this
      // crossing.
      const bool in_from = std::ranges::find(from_tables, user) != from_tables.end() ||
                           std::ranges::any_of(targets, [&](std::string_view target) {
                             return std::ranges::find(from_tables, target) != from_tables.end();
                           });
      if (in_from) used_by.emplace(user);
    }
    // A view at the source end is itself what depends on the target, so it is listed even without
    // code evidence.
    if (from->second->kind == NodeKind::view || from->second->kind == NodeKind::materialized_view)
      used_by.insert(edge.from);
    contract.used_by.assign(used_by.begin(), used_by.end());
    contracts.push_back(std::move(contract));
  }
  std::ranges::stable_sort(contracts, {}, &ContractLink::edge);
  return contracts;
}

}  // namespace pelmar
