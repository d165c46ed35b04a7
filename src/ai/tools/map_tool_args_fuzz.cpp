// libFuzzer target: any bytes as the arguments of one of the assistant's map
// tools (the first byte picks it), read as that tool reads them, and the
// names they give resolved against a small shop map as the tools resolve
// them.
// Run: map_tool_args_fuzz -max_len=8192
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tools/map_tool_args.hpp"
#include "datamap/ids.hpp"
#include "storymap/map_parts.hpp"
#include "storymap/story_map_fixture.hpp"

namespace {

using pelmar::parse_tool_args;

// Built on the first call and kept for the whole run, so an input costs only its own parsing and
// lookups. It is constant, so one input can't change what the next one sees.
const pelmar::DataMap& shop() {
  static const pelmar::DataMap map = pelmar::story_test::shop_map();
  return map;
}

// The results are dropped: the target looks for crashes, not for right answers.
void resolve_tables(const std::string& from, const std::string& to) {
  (void)pelmar::resolve_table_name(shop(), from);
  (void)pelmar::resolve_table_name(shop(), to);
}

void read_as_tool(std::uint8_t tool, const nlohmann::json& arguments) {
  // Every byte picks a tool: 10 gives 10 % 9 = 1, the neighbours, and both 8 and 17 reach the
  // default. A tool added here needs its case and a larger divisor, or it is never picked.
  switch (tool % 9) {
    case 0: (void)parse_tool_args<pelmar::MapSearchArgs>(arguments); break;
    case 1:
      // A refused record is a normal outcome and ends the case; only arguments that were read go
      // on to the id parser.
      if (const auto args = parse_tool_args<pelmar::NeighborArgs>(arguments)) (void)pelmar::parse_node_id(args->id);
      break;
    case 2: (void)parse_tool_args<pelmar::ContractArgs>(arguments); break;
    case 3:
      if (const auto args = parse_tool_args<pelmar::CheckArgs>(arguments))
        resolve_tables(args->from_table, args->to_table);
      break;
    case 4:
      if (const auto args = parse_tool_args<pelmar::PathArgs>(arguments))
        resolve_tables(args->from_table, args->to_table);
      break;
    case 5:
      // One name may mean a table, a column or a routine, so it goes through both resolvers.
      if (const auto args = parse_tool_args<pelmar::TouchesArgs>(arguments)) {
        (void)pelmar::resolve_table_or_column(shop(), args->name);
        (void)pelmar::resolve_routine(shop(), args->name);
      }
      break;
    case 6: (void)parse_tool_args<pelmar::MeasureArgs>(arguments); break;
    case 7:
      if (const auto args = parse_tool_args<pelmar::SubjectArgs>(arguments)) {
        (void)pelmar::resolve_table_name(shop(), args->table);
      }
      break;
    default:
      // The table is optional in this record, so it is tested before being dereferenced.
      if (const auto args = parse_tool_args<pelmar::PiiArgs>(arguments); args && args->table) {
        (void)pelmar::resolve_table_name(shop(), *args->table);
        (void)pelmar::near_table_names(shop(), *args->table);
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // data[0] is read below, so an empty input has to stop here.
  if (size == 0) return 0;
  // The text starts after the byte that picks the tool. The last argument turns exceptions off:
  // bad JSON, or nothing after the first byte, comes back as a discarded value instead of a throw
  // that would count as a crash.
  const auto arguments =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), nullptr, false);
  if (arguments.is_discarded()) return 0;
  read_as_tool(data[0], arguments);
  return 0;
}
