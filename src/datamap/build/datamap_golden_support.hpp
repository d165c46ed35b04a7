// Golden data maps for the build's engine tests: the map written as the
// front end receives it, with the build time replaced and the estimates
// reduced to whether there is one, so that runs compare.
// Set PELMAR_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "records/data_map.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar::datamap_testing {

inline constexpr std::string_view kBuiltAt = "BUILT-AT";

inline DataMap with_fixed_times(DataMap map) {
  const std::string built_at = map.built_at;
  map.built_at = std::string(kBuiltAt);
  for (MapNode& node : map.nodes) {
    if (node.row_estimate) node.row_estimate = -1;
    if (node.size_bytes) node.size_bytes = -1;
  }
  for (Edge& edge : map.edges) {
    for (Evidence& item : edge.evidence) {
      if (item.at == built_at) item.at = std::string(kBuiltAt);
    }
  }
  return map;
}

inline std::string map_text(const DataMap& map) { return *record::to_file_json(with_fixed_times(map)); }

inline void expect_golden_map(std::string_view name, const DataMap& map) {
  const std::string path = std::string(PELMAR_DATAMAP_TESTDATA) + "/" + std::string(name) + ".json";
  const std::string text = map_text(map);
  if (std::getenv("PELMAR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden map " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << name;
}

// No trace of the names anywhere in the map's JSON, in any letter case.
inline void expect_names_absent(const DataMap& map, std::initializer_list<std::string_view> names) {
  const std::string text = unicode_lower(*record::to_compact_json(map));
  for (std::string_view name : names) EXPECT_EQ(text.find(name), std::string::npos) << name;
}

}  // namespace pelmar::datamap_testing
