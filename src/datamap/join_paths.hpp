// The cheapest loop-free ways to join two tables of a data map: up to five
// paths of at most six links, strong links preferred (a declared key costs
// least, a naming guess most and only when asked for), each described with
// its hops, warnings about rows that multiply or guessed links, and one line
// of explanation. In memory, over the map alone.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::size_t kMostJoinPaths = 5;
inline constexpr std::size_t kMostJoinHops = 6;

// Measurements of links by link id: a hop over a measured link carries its
// shape, and a step that multiplies rows says by how much on average.
using LinkMeasures = std::map<std::string, LinkMeasure, std::less<>>;

// In the order found; none when the tables are the same, unknown or unjoined.
std::vector<JoinPath> k_shortest_paths(const DataMap& map, std::string_view from, std::string_view to, std::size_t k,
                                       bool include_assumed, const LinkMeasures& measures = {});
// The fewest links any way between two tables takes, past the limit of a
// path too; none when the tables are the same, unknown or unjoined.
std::optional<std::size_t> fewest_join_links(const DataMap& map, std::string_view from, std::string_view to,
                                             bool include_assumed);

}  // namespace pelmar
