/*
 * Turns a flat Parquet schema into a tree whose nodes carry their maximum levels, then rebuilds
 * rows of a nested column as text cells from the separately stored entries of its leaves. assemble
 * cuts each leaf's entries into rows, Assembler::build descends the tree with one range of entries
 * per leaf, and split_elements narrows those ranges at a repeated node. Present values are taken
 * through cursors that only move forward, so rows and elements must be built in file order. The
 * caller first checks with complete_rows that the slices hold the rows it asks for.
 */
#include "impexp/read/parquet_nested.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "impexp/read/parquet_values.hpp"

namespace pelmar::parquet {

namespace {

// Bounds the recursion of TreeBuilder::add, and with it that of build, which descends the same
// tree. It also keeps the 16-bit levels far from overflow, as a node adds at most one to each.
constexpr int kMaxSchemaDepth = 64;
constexpr std::int32_t kMaxDecimalScale = 1000;

// Consumes the depth-first element list by recursion: `next` is the one read position shared by
// all calls, and starts at 1 because element 0 is the root.
struct TreeBuilder {
  const std::vector<SchemaElement>& schema;
  SchemaTree tree;
  std::size_t next = 1;

  Result<std::size_t> add(int depth, std::int16_t definition, std::int16_t repetition) {
    if (depth > kMaxSchemaDepth) return fail(parquet_read_error("the schema is nested too deeply"));
    // Child counts come from the file, so a group may claim more children than there are elements
    // left.
    if (next >= schema.size()) return fail(parquet_read_error("the schema lists fewer elements than it says"));
    const SchemaElement& element = schema[next++];
    // The scale sizes every decimal's text, so an absurd one is refused before any value is read.
    if (element.logical == Logical::decimal && (element.scale < 0 || element.scale > kMaxDecimalScale)) {
      return fail(
          parquet_read_error(fmt::format("column \"{}\" states a decimal scale of {}; write it with a scale "
                                         "from 0 to {}",
                                         element.name, element.scale, kMaxDecimalScale)));
    }
    // A required element adds no level, an optional one a definition level, a repeated one both.
    // An optional list `tags` with a repeated `list` and an optional `element` gets maximum
    // definitions 1, 2, 3 and maximum repetitions 0, 1, 1.
    if (element.repetition != Repetition::required) ++definition;
    if (element.repetition == Repetition::repeated) ++repetition;
    const std::size_t id = tree.nodes.size();
    // The node points into `schema`, so that vector must outlive the tree and not be resized.
    // Moving the vector, as the reader does, leaves its elements where they are.
    tree.nodes.push_back({&element, {}, definition, repetition, kNoLeaf});
    if (!element.type) {
      if (element.num_children == 0)
        return fail(parquet_read_error(fmt::format("group \"{}\" is empty", element.name)));
      for (std::int32_t child = 0; child < element.num_children; ++child) {
        auto added = add(depth + 1, definition, repetition);
        if (!added) return added;
        // The node is looked up by index again because the recursive call may have grown `nodes`
        // and moved it; a reference held across the call would dangle.
        tree.nodes[id].children.push_back(*added);
      }
    } else {
      // Leaves are numbered in the order they are met, which is the order of the column chunks in
      // a row group.
      tree.nodes[id].leaf = tree.leaf_nodes.size();
      tree.leaf_nodes.push_back(id);
    }
    return id;
  }
};

// Half-open: `end` is the first entry that no longer belongs.
struct Range {
  std::size_t begin;
  std::size_t end;
};

// True for text that would be misread bare inside a list, struct or map: empty text, the word null
// in whatever case, text with a blank at either end, or text with a character the layout itself
// uses. `x y` stays bare, `a,b` does not.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  // Setting bit 0x20 lowers an ASCII letter, so NULL, Null and null all match and are not mistaken
  // for a missing value.
  if (text.size() == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
      (text[3] | 0x20) == 'l') {
    return true;
  }
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (blank(text.front()) || blank(text.back())) return true;
  return text.find_first_of("\"'(),:=[]{}") != std::string_view::npos;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Only text columns are quoted. Other values that arrive as strings are written bare, since their
// text isn't free-form.
std::string scalar_text(const CellValue& cell, const SchemaElement& element) {
  if (const auto* text = std::get_if<std::string>(&cell)) {
    const bool is_string = element.logical == Logical::string || element.logical == Logical::enumeration ||
                           element.logical == Logical::json;
    return is_string && needs_quotes(*text) ? single_quoted(*text) : *text;
  }
  if (const auto* number = std::get_if<double>(&cell)) return fmt::format("{}", *number);
  if (const auto* bytes = std::get_if<Bytes>(&cell)) {
    return blob_text({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  }
  return cell_text(cell).value_or("NULL");
}

// Works on "slots": a leaf's position in leaves_under(node), which indexes the slices, the ranges
// and the cursors alike. The tree's own leaf numbers count over the whole file and must pass
// through slot_of first.
class Assembler {
 public:
  Assembler(const SchemaTree& tree, std::span<const LeafSlice> slices, const std::vector<std::size_t>& leaves)
      : tree_(tree), slices_(slices), leaves_(leaves) {
    for (const LeafSlice& slice : slices) value_cursor_.push_back(slice.first_value);
  }

  std::size_t slot_of(std::size_t global_leaf) const {
    return static_cast<std::size_t>(std::find(leaves_.begin(), leaves_.end(), global_leaf) - leaves_.begin());
  }

  std::int16_t definition(std::size_t slot, std::size_t entry) const {
    const auto& levels = slices_[slot].values->definition;
    // None are kept while every entry is defined.
    return levels.empty() ? tree_.nodes[tree_.leaf_nodes[leaves_[slot]]].max_definition : levels[entry];
  }
  std::int16_t repetition(std::size_t slot, std::size_t entry) const {
    const auto& levels = slices_[slot].values->repetition;
    return levels.empty() ? 0 : levels[entry];
  }

  // The value of `node` over the entries `ranges` (one per leaf slot); for a
  // repeated node `as_element` asks for one element rather than the list.
  std::optional<std::string> build(std::size_t node_id, const std::vector<Range>& ranges, bool as_element) {
    const SchemaNode& node = tree_.nodes[node_id];
    // The first leaf below the node can answer for it: its first entry reaches the node's maximum
    // definition only if the node itself is present.
    const std::size_t probe = first_leaf_slot(node_id);
    const std::int16_t defined = definition(probe, ranges[probe].begin);
    // Comes before the null checks because a repeated node without elements is an empty list, not
    // a null.
    if (node.element->repetition == Repetition::repeated && !as_element) return build_list(node_id, ranges);
    if (node.element->repetition == Repetition::optional && defined < node.max_definition) return std::nullopt;
    if (node.leaf != kNoLeaf) {
      const std::size_t slot = slot_of(node.leaf);
      // A null entry has no stored value, so it must return before the cursor moves; otherwise
      // later values would shift onto the wrong entries.
      if (defined < node.max_definition) return std::nullopt;
      // at() throws when the levels promise more values than were decoded; assemble_nested_rows
      // turns that into an error.
      const CellValue& cell = slices_[slot].values->values.at(value_cursor_[slot]++);
      if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
      return scalar_text(cell, *node.element);
    }
    if (node.element->logical == Logical::list && node.children.size() == 1) return build_annotated_list(node, ranges);
    if (node.element->logical == Logical::map && node.children.size() == 1) return build_map(node, ranges);
    std::string text = "{";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) text += ", ";
      const std::size_t child = node.children[i];
      text += single_quoted(tree_.nodes[child].element->name) + ": " + build(child, ranges, false).value_or("NULL");
    }
    return text + "}";
  }

 private:
  std::size_t first_leaf_slot(std::size_t node_id) const {
    while (tree_.nodes[node_id].leaf == kNoLeaf) node_id = tree_.nodes[node_id].children.front();
    return slot_of(tree_.nodes[node_id].leaf);
  }

  // The ranges of each element of a repeated node.
  std::vector<std::vector<Range>> split_elements(std::size_t node_id, const std::vector<Range>& ranges) {
    const SchemaNode& node = tree_.nodes[node_id];
    const std::size_t probe = first_leaf_slot(node_id);
    // For `tags` above, definition 0 is NULL (caught earlier by build), 1 is an empty list and
    // gives "[]", 2 is one null element and 3 a present one.
    if (definition(probe, ranges[probe].begin) < node.max_definition) return {};
    std::vector<std::vector<Range>> elements;
    for (const std::size_t leaf : tree_.leaves_under(node_id)) {
      const std::size_t slot = slot_of(leaf);
      std::size_t element = 0;
      std::size_t start = ranges[slot].begin;
      // Runs one step past the last entry to close the last element. With maximum repetition 1 and
      // levels 0 2 1 2, the elements are entries 0-1 and 2-3: the 2s continue a deeper list.
      for (std::size_t entry = start + 1; entry <= ranges[slot].end; ++entry) {
        if (entry < ranges[slot].end && repetition(slot, entry) != node.max_repetition) continue;
        // A new element starts as a copy of `ranges`, so it can be indexed by slot like the full
        // set.
        if (elements.size() <= element) elements.resize(element + 1, ranges);
        elements[element][slot] = {start, entry};
        ++element;
        start = entry;
      }
      if (element != elements.size()) throw LevelsDisagree{};
    }
    return elements;
  }

  std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
    return text;
  }

  std::optional<std::string> build_list(std::size_t node_id, const std::vector<Range>& ranges) {
    std::vector<std::string> items;
    for (const auto& element : split_elements(node_id, ranges)) {
      // Passing true keeps build from coming straight back here for the same node.
      items.push_back(build(node_id, element, true).value_or("NULL"));
    }
    return "[" + join(items) + "]";
  }

  // LIST groups hold one repeated group whose one field is the element
  // (older writers repeat the element itself).
  std::optional<std::string> build_annotated_list(const SchemaNode& node, const std::vector<Range>& ranges) {
    const std::size_t repeated = node.children.front();
    const SchemaNode& middle = tree_.nodes[repeated];
    if (middle.element->repetition != Repetition::repeated) return build(repeated, ranges, false);
    // Decides whether the repeated group is mere wrapping. A group `list` with the one field
    // `element` gives "[1, 2]", while a group `array` with the one field `x` is itself the element
    // and gives "[{'x': 1}, {'x': 2}]".
    const bool wraps_element = middle.leaf == kNoLeaf && middle.children.size() == 1 &&
                               middle.element->name != "array" && middle.element->name != node.element->name + "_tuple";
    std::vector<std::string> items;
    for (const auto& element : split_elements(repeated, ranges)) {
      items.push_back((wraps_element ? build(middle.children.front(), element, false) : build(repeated, element, true))
                          .value_or("NULL"));
    }
    return "[" + join(items) + "]";
  }

  std::optional<std::string> build_map(const SchemaNode& node, const std::vector<Range>& ranges) {
    const std::size_t repeated = node.children.front();
    const SchemaNode& pairs = tree_.nodes[repeated];
    // Without exactly a key and a value there are no pairs to write, so the group is shown as a
    // list.
    if (pairs.children.size() != 2) return build_annotated_list(node, ranges);
    std::vector<std::string> items;
    // Pairs keep the file's order, and duplicate keys are all written.
    for (const auto& element : split_elements(repeated, ranges)) {
      items.push_back(build(pairs.children[0], element, false).value_or("NULL") + "=" +
                      build(pairs.children[1], element, false).value_or("NULL"));
    }
    return "{" + join(items) + "}";
  }

 public:
  struct LevelsDisagree {};
  // Next value to take per slot. It lags behind the entries wherever there are nulls, and assemble
  // reads it at the end to report the values used.
  std::vector<std::size_t> value_cursor_;

 private:
  // The tree and the leaves are held by reference and must outlive the assembler.
  const SchemaTree& tree_;
  std::span<const LeafSlice> slices_;
  const std::vector<std::size_t>& leaves_;
};

}  // namespace

std::vector<std::size_t> SchemaTree::leaves_under(std::size_t node) const {
  std::vector<std::size_t> leaves;
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const std::size_t current = stack.back();
    stack.pop_back();
    if (nodes[current].leaf != kNoLeaf) leaves.push_back(nodes[current].leaf);
    // Pushed in reverse so that the first child is popped first, which yields the leaves in
    // column-chunk order.
    for (auto it = nodes[current].children.rbegin(); it != nodes[current].children.rend(); ++it) stack.push_back(*it);
  }
  return leaves;
}

bool SchemaTree::is_nested(std::size_t node) const {
  // A repeated leaf counts as nested too, since its row is a list.
  return nodes[node].leaf == kNoLeaf || nodes[node].element->repetition == Repetition::repeated;
}

Result<SchemaTree> build_schema_tree(const std::vector<SchemaElement>& schema) {
  // The schema must hold at least its root, whose child count drives the loop. The root itself
  // adds no level.
  TreeBuilder builder{schema, {}, 1};
  for (std::int32_t field = 0; field < schema.front().num_children; ++field) {
    auto added = builder.add(1, 0, 0);
    if (!added) return fail(std::move(added).error());
    builder.tree.top.push_back(*added);
  }
  return std::move(builder.tree);
}

std::size_t complete_rows(const LeafValues& values, std::size_t first_entry, bool ended) {
  if (values.repetition.empty()) return values.entries - first_entry;
  std::size_t starts = 0;
  // A row starts where repetition is 0, and the last one may go on in the next page. Levels 0 1 0
  // 1 1 hold one whole row, or two once the leaf has ended.
  for (std::size_t entry = first_entry; entry < values.entries; ++entry) starts += values.repetition[entry] == 0;
  // Keeps the unsigned `starts - 1` below from wrapping around.
  if (starts == 0) return 0;
  return ended ? starts : starts - 1;
}

namespace {

NestedRows assemble(const SchemaTree& tree, std::size_t node, std::span<const LeafSlice> slices, std::size_t rows) {
  const std::vector<std::size_t> leaves = tree.leaves_under(node);
  Assembler assembler(tree, slices, leaves);
  NestedRows out;
  out.cells.reserve(rows);
  std::vector<std::size_t> begin(slices.size());
  for (std::size_t slot = 0; slot < slices.size(); ++slot) begin[slot] = slices[slot].first_entry;
  for (std::size_t row = 0; row < rows; ++row) {
    std::vector<Range> ranges(slices.size());
    for (std::size_t slot = 0; slot < slices.size(); ++slot) {
      // A row takes at least one entry in each leaf, even when it is null or an empty list, so the
      // search for the next row begins one further on.
      std::size_t end = begin[slot] + 1;
      while (end < slices[slot].values->entries && assembler.repetition(slot, end) != 0) ++end;
      ranges[slot] = {begin[slot], end};
      begin[slot] = end;
    }
    auto text = assembler.build(node, ranges, false);
    if (text) {
      out.cells.emplace_back(std::move(*text));
    } else {
      out.cells.emplace_back(std::monostate{});
    }
  }
  for (std::size_t slot = 0; slot < slices.size(); ++slot) {
    // Counted from the slice's start, so that the caller can add them to its own cursors.
    out.entries_used.push_back(begin[slot] - slices[slot].first_entry);
    out.values_used.push_back(assembler.value_cursor_[slot] - slices[slot].first_value);
  }
  return out;
}

}  // namespace

Result<NestedRows> assemble_nested_rows(const SchemaTree& tree, std::size_t node, std::span<const LeafSlice> slices,
                                        std::size_t rows) {
  try {
    return assemble(tree, node, slices, rows);
  } catch (const Assembler::LevelsDisagree&) {
  } catch (const std::out_of_range&) {
  }
  return fail(
      parquet_read_error(fmt::format("the levels of nested column \"{}\" disagree", tree.nodes[node].element->name)));
}

}  // namespace pelmar::parquet
