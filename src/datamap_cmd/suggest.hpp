// Domain proposals and contracts, both pure over a map and the saved
// domains: tables grouped by their links (modularity clustering, the same
// output for the same map on every run) and named after their commonest
// word, and the links that cross from one accepted domain to another.
#pragma once

#include <string>
#include <vector>

#include "records/data_map.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxSuggestions = 40;

// The table list leaves out what the given domains already hold.
std::vector<Domain> suggest_domains(const DataMap& map, const std::vector<Domain>& domains);
std::vector<Domain> cluster_tables(const DataMap& map);
// Empty when no word is left after the stop words.
std::string name_group(const std::vector<std::string>& tables);

// Sorted by link id; empty with fewer than two accepted domains.
std::vector<ContractLink> find_contracts(const DataMap& map, const std::vector<Domain>& domains);

}  // namespace pelmar
