// For the tests of the commands that drop a connection's data maps: a map
// kept under a key, and whether one still is.
#pragma once

#include <string_view>

#include "datamap/map_cache.hpp"

namespace pelmar::datamap_testing {

inline void keep_empty_map(MapCache& cache, std::string_view key) {
  (void)store_cached_map(cache, map_cache_stamp(cache, key, 0), DataMap{});
}

inline bool keeps_map(const MapCache& cache, std::string_view key) { return cached_map(cache, key, 0) != nullptr; }

}  // namespace pelmar::datamap_testing
