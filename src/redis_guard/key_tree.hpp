// The key browser's tree: key names split at every ":" and merged.
#pragma once

#include <string>
#include <vector>

#include "records/redis_values.hpp"

namespace pelmar {

// One node per distinct segment path, siblings in ascending byte order;
// `count` is the number of keys at or below a node, `fullKey` marks where a
// key ends. Below 128 levels a name is
// not split further. Answers the top-level nodes; never fails.
std::vector<KeyTreeNode> group_keys_into_tree(const std::vector<std::string>& keys);

}  // namespace pelmar
