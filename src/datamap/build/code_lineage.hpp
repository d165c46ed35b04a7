// The lineage step of a data-map build: what each view, routine and trigger
// reads, from the engine's own dependency reads, as links with code
// evidence, plus one node per object read. Bounded by an object count and a
// 25-second budget below the step's 30-second limit, so that a slow
// catalog still yields what was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlSession;

inline constexpr std::chrono::seconds kLineageBudget{25};

struct CodeLineage {
  std::vector<MapNode> nodes;
  std::vector<Edge> edges;
  std::vector<std::string> notes;
};

// Fails only when the object listing fails.
Result<CodeLineage> read_code_lineage(SqlSession& session, std::string_view at, std::uint64_t max_objects,
                                      Engine engine, std::chrono::nanoseconds budget = kLineageBudget);

MapNode object_node(const DbObject& object, Engine engine);
std::string object_node_id(const DbObject& object, Engine engine);

}  // namespace pelmar
