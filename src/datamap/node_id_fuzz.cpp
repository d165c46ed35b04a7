// libFuzzer target: any text as a data-map node id coming back from outside
// (the page, an agent, a saved file). An id that parses must be written
// again, by the map's own id maker, to an id that parses the same; any
// UTF-8 text must come back from its encoding as itself. A difference
// aborts.
// Run: node_id_fuzz -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datamap/ids.hpp"
#include "text/text.hpp"

namespace {

pelmar::NodeKind kind_of(char letter) {
  switch (letter) {
    case 'c': return pelmar::NodeKind::column;
    case 'r': return pelmar::NodeKind::routine;
    case 'g': return pelmar::NodeKind::trigger;
    case 's': return pelmar::NodeKind::sequence;
    case 'k': return pelmar::NodeKind::redis_pattern;
    default: return pelmar::NodeKind::table;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = pelmar::parse_node_id(text)) {
    if (pelmar::node_kind_letter(kind_of(parsed->letter)) != parsed->letter) std::abort();
    const std::string again =
        pelmar::node_id(kind_of(parsed->letter), parsed->schema, parsed->name, parsed->column, parsed->arguments);
    if (pelmar::parse_node_id(again) != parsed) std::abort();
  }
  (void)pelmar::decode_id_part(text);
  if (pelmar::is_valid_utf8(text) && pelmar::decode_id_part(pelmar::encode_id_part(text)) != text) std::abort();
  return 0;
}
