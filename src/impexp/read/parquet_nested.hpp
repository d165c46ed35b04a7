// The schema of a Parquet file as a tree, and the values of a nested column
// (lists, structs, maps) put back together from the levels of its leaves and
// written as one text cell: "[1, 2, NULL]", "{'a': 1, 'b': x y}", "{k=1}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "impexp/read/parquet_column.hpp"
#include "impexp/read/parquet_meta.hpp"

namespace pelmar::parquet {

inline constexpr std::size_t kNoLeaf = std::numeric_limits<std::size_t>::max();

struct SchemaNode {
  const SchemaElement* element = nullptr;
  std::vector<std::size_t> children;
  std::int16_t max_definition = 0;  // counted from the top-level field down to this node
  std::int16_t max_repetition = 0;
  std::size_t leaf = kNoLeaf;  // the leaf's place among all leaves, which is its column chunk
};

struct SchemaTree {
  std::vector<SchemaNode> nodes;
  std::vector<std::size_t> top;  // the top-level fields' nodes
  std::vector<std::size_t> leaf_nodes;

  std::vector<std::size_t> leaves_under(std::size_t node) const;
  bool is_nested(std::size_t node) const;
};

Result<SchemaTree> build_schema_tree(const std::vector<SchemaElement>& schema);

// One leaf's decoded entries of a batch, from `entry` on.
struct LeafSlice {
  const LeafValues* values = nullptr;
  std::size_t first_entry = 0;
  std::size_t first_value = 0;
};

// The cells of `rows` rows of a nested top-level field, whose leaves' entries
// start at the slices (indexed by position in leaves_under(node)). Also
// answers how many entries and values of each leaf the rows took.
struct NestedRows {
  std::vector<CellValue> cells;
  std::vector<std::size_t> entries_used;
  std::vector<std::size_t> values_used;
};
Result<NestedRows> assemble_nested_rows(const SchemaTree& tree, std::size_t node, std::span<const LeafSlice> slices,
                                        std::size_t rows);

// How many whole rows the leaf's entries from `first_entry` hold; with
// `ended`, the last row ends at the last entry.
std::size_t complete_rows(const LeafValues& values, std::size_t first_entry, bool ended);

}  // namespace pelmar::parquet
