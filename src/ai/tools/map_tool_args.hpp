// The argument records of the assistant's data-map tools, read with
// parse_tool_args like the other tools' records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The keys `from` and `to`; `from` is the reader's name, so the fields differ.
struct CheckArgs {
  std::string from_table;
  std::string to_table;
  static const ArgShape& shape();
  static CheckArgs from(ArgValues values);
};

struct PathArgs {
  std::string from_table;
  std::string to_table;
  bool include_assumed = false;
  static const ArgShape& shape();
  static PathArgs from(ArgValues values);
};

struct TouchesArgs {
  std::string name;
  static const ArgShape& shape();
  static TouchesArgs from(ArgValues values);
};

struct MeasureArgs {
  std::string link;
  static const ArgShape& shape();
  static MeasureArgs from(ArgValues values);
};

struct SubjectArgs {
  std::string table;
  nlohmann::json key;  // an object: its members in byte order of the names
  static const ArgShape& shape();
  static SubjectArgs from(ArgValues values);
};

struct PiiArgs {
  std::optional<std::string> table;
  std::optional<std::string> schema;
  static const ArgShape& shape();
  static PiiArgs from(ArgValues values);
};

}  // namespace pelmar
