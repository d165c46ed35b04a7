/*
 * Reads a schema change from JSON by handing the record reader a copy whose object keys are sorted
 * at every depth.
 */
#include <algorithm>

#include "ddl/ddl_op.hpp"
#include "records/record_codec.hpp"

namespace pelmar {

PELMAR_RECORD_READER(DdlOp);

namespace {

void sort_object_keys(json::Node& node) {
  if (node.kind == json::NodeKind::object) {
    // Stable, so repeated keys keep their written order and the reader meets them as the text gave
    // them.
    std::ranges::stable_sort(node.members,
                             [](const json::Member& left, const json::Member& right) { return left.key < right.key; });
    for (json::Member& member : node.members) sort_object_keys(member.value);
  }
  if (node.kind == json::NodeKind::array) {
    for (json::Node& item : node.items) sort_object_keys(item);
  }
}

}  // namespace

Expected<DdlOp, std::string> read_ddl_op(const json::Node& value) {
  json::Node sorted = value;
  sort_object_keys(sorted);
  return record::read_node<DdlOp>(sorted);
}

}  // namespace pelmar
