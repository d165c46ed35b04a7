#include "redis_guard/key_tree.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace pelmar {
namespace {

// Deeper names keep their remaining ":" in the last segment, so a hostile
// key name can't make the tree (and the recursion over it) arbitrarily deep.
constexpr std::size_t kMaxDepth = 128;

struct Branch {
  std::optional<std::string> full_key;
  std::uint64_t count = 0;
  std::map<std::string, std::unique_ptr<Branch>, std::less<>> children;  // byte order
};

std::vector<KeyTreeNode> to_nodes(const Branch& branch) {
  std::vector<KeyTreeNode> nodes;
  nodes.reserve(branch.children.size());
  for (const auto& [name, child] : branch.children) {
    nodes.push_back(KeyTreeNode{name, child->full_key, to_nodes(*child), child->count});
  }
  return nodes;
}

}  // namespace

std::vector<KeyTreeNode> group_keys_into_tree(const std::vector<std::string>& keys) {
  Branch root;
  for (const std::string& key : keys) {
    Branch* branch = &root;
    std::string_view rest = key;
    for (std::size_t depth = 1;; ++depth) {
      const std::size_t colon = depth < kMaxDepth ? rest.find(':') : std::string_view::npos;
      const std::string_view segment = rest.substr(0, colon);
      auto found = branch->children.find(segment);
      if (found == branch->children.end()) {
        found = branch->children.emplace(std::string(segment), std::make_unique<Branch>()).first;
      }
      branch = found->second.get();
      ++branch->count;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    branch->full_key = key;
  }
  return to_nodes(root);
}

}  // namespace pelmar
