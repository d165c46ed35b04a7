// libFuzzer target: the reader of state files. Any UTF-8 text (the one
// reading rule of state files) that reads must be written back to text that
// reads as the same document, as a JSON tree and as the records the state
// files hold (saved connections, trusted host keys). A difference aborts.
// Run: records_state_json_fuzz -max_len=8192
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/connection_config.hpp"
#include "records/json_node.hpp"
#include "records/json_writer.hpp"
#include "records/record_codec.hpp"
#include "text/text.hpp"

namespace {

using pelmar::json::Node;
using pelmar::json::NodeKind;

void write_node(pelmar::json::Writer& writer, const Node& node) {
  switch (node.kind) {
    case NodeKind::null: writer.null(); break;
    case NodeKind::boolean: writer.boolean(node.boolean); break;
    case NodeKind::unsigned_integer: writer.integer(node.unsigned_value); break;
    case NodeKind::signed_integer: writer.integer(node.signed_value); break;
    case NodeKind::floating: writer.floating(node.floating_value); break;
    case NodeKind::string: writer.string(node.text); break;
    case NodeKind::array:
      writer.begin_array();
      for (const Node& item : node.items) write_node(writer, item);
      writer.end_array();
      break;
    case NodeKind::object:
      writer.begin_object();
      for (const auto& member : node.members) {
        writer.key(member.key);
        write_node(writer, member.value);
      }
      writer.end_object();
      break;
  }
}

// The same document: kinds, values, and members in their order (repeats
// included); positions in the text do not count.
bool same_document(const Node& left, const Node& right) {
  if (left.kind != right.kind) return false;
  switch (left.kind) {
    case NodeKind::null: return true;
    case NodeKind::boolean: return left.boolean == right.boolean;
    case NodeKind::unsigned_integer: return left.unsigned_value == right.unsigned_value;
    case NodeKind::signed_integer: return left.signed_value == right.signed_value;
    case NodeKind::floating: return left.floating_value == right.floating_value;
    case NodeKind::string: return left.text == right.text;
    case NodeKind::array:
      if (left.items.size() != right.items.size()) return false;
      for (std::size_t index = 0; index < left.items.size(); ++index) {
        if (!same_document(left.items[index], right.items[index])) return false;
      }
      return true;
    case NodeKind::object:
      if (left.members.size() != right.members.size()) return false;
      for (std::size_t index = 0; index < left.members.size(); ++index) {
        if (left.members[index].key != right.members[index].key) return false;
        if (!same_document(left.members[index].value, right.members[index].value)) return false;
      }
      return true;
  }
  return false;
}

void check_tree_round_trip(std::string_view text) {
  auto first = pelmar::json::parse_text(text);
  if (!first) return;
  for (const auto layout : {pelmar::json::Layout::compact, pelmar::json::Layout::indented}) {
    pelmar::json::Writer writer(layout);
    write_node(writer, *first);
    if (writer.failed()) std::abort();
    const std::string written = writer.take();
    auto second = pelmar::json::parse_text(written);
    if (!second || !same_document(*first, *second)) std::abort();
  }
}

template <class T>
void check_record_round_trip(std::string_view text) {
  auto first = pelmar::record::read_text<T>(text);
  if (!first) return;
  auto written = pelmar::record::to_file_json(*first);
  if (!written) return;  // values without a JSON form are refused, not changed
  auto second = pelmar::record::read_text<T>(*written);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pelmar::is_valid_utf8(text)) return 0;
  check_tree_round_trip(text);
  check_record_round_trip<std::vector<pelmar::ConnectionConfig>>(text);
  check_record_round_trip<std::map<std::string, std::string>>(text);
  return 0;
}
