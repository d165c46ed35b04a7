/*
 * Checks the tree that group_keys_into_tree builds: merged segments and their counts, sibling
 * order, and the cap on depth.
 */
#include "redis_guard/key_tree.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(GroupKeysIntoTree, SplitsAtColonsAndCounts) {
  // user:1 is a key and also the parent of name, so its node has both a full key and a child and
  // counts 2.
  const auto tree = group_keys_into_tree({"user:2", "user:1:name", "a", "user:1", "b::c"});
  const std::vector<KeyTreeNode> expected{
      {"a", "a", {}, 1},
      {"b", std::nullopt, {{"", std::nullopt, {{"c", "b::c", {}, 1}}, 1}}, 1},
      {"user", std::nullopt, {{"1", "user:1", {{"name", "user:1:name", {}, 1}}, 2}, {"2", "user:2", {}, 1}}, 3},
  };
  EXPECT_EQ(tree, expected);
  EXPECT_TRUE(group_keys_into_tree({}).empty());
}

TEST(GroupKeysIntoTree, SiblingsInByteOrder) {
  const auto tree = group_keys_into_tree({"b", "B", "\xC3\xA9", "a"});
  std::vector<std::string> names;
  for (const auto& node : tree) names.push_back(node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST(GroupKeysIntoTree, DepthIsBounded) {
  const std::string key(100000, ':');
  const auto tree = group_keys_into_tree({key});
  std::size_t depth = 0;
  const KeyTreeNode* node = &tree.front();
  while (!node->children.empty()) {
    node = &node->children.front();
    ++depth;
  }
  // Levels 1 to 127 each take one empty segment and level 128 keeps the other 99873 colons; the
  // walk starts at level 1.
  EXPECT_EQ(depth, 127u);
  EXPECT_EQ(node->full_key, key);
}

}  // namespace
}  // namespace pelmar
