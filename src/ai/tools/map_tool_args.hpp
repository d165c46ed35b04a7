// The argument records of the assistant's data-map tools, read with
// parse_tool_args like the other tools' records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_args.hpp"

namespace pelmar {

// Named "SearchArgs" in messages, like the search_schema record.
struct MapSearchArgs {
  std::string query;
  std::optional<std::vector<std::string>> kinds;  // an empty list is a value
  static const ArgShape& shape();
  static MapSearchArgs from(ArgValues values);
};

struct NeighborArgs {
  std::string id;
  std::optional<std::uint32_t> depth;
  static const ArgShape& shape();
  static NeighborArgs from(ArgValues values);
};

struct ContractArgs {
  std::optional<std::string> domain;
  static const ArgShape& shape();
  static ContractArgs from(ArgValues values);
};

}  // namespace pelmar
