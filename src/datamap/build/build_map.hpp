// build_map: one SQL connection's data map, read from its live driver in
// timed read-only steps. A failed source step leaves a note and its
// contribution out; only the hidden-column gate and the table list fail
// the build. Columns the connection hides never reach the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/library_records.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;
struct PolicyCache;
struct RedactionPolicy;

inline constexpr std::chrono::seconds kMapStepLimit{30};

struct BuildOptions {
  std::uint64_t max_tables = 2000;
  std::uint64_t max_objects = 2000;  // 0 skips the lineage step
  bool statistics = true;
  bool history = true;
  bool naming = true;
  // Tests shorten it; the product always waits 30 s.
  std::chrono::nanoseconds step_limit = kMapStepLimit;
};

struct BuildInputs {
  std::vector<HistoryEntry> history_entries;
  std::vector<StoredEvidence> stored_links;
  std::shared_ptr<SqlDriver> driver;
  const ConnectionConfig* config = nullptr;
  const RedactionPolicy* policy = nullptr;
  PolicyCache* catalog_slot = nullptr;
  std::unordered_set<std::string> rejected;
  Engine engine = Engine::postgres;
  BuildOptions options;
};

Result<DataMap> build_map(TaskRuntime& runtime, const BuildInputs& inputs);

// Same-id nodes merged (the first keeps its values and takes what it lacks),
// same-id links gathering new evidence, links to missing nodes dropped,
// evidence strongest first; both lists in byte order of id.
std::pair<std::vector<MapNode>, std::vector<Edge>> dedupe_map(std::vector<MapNode> nodes, std::vector<Edge> links);

// "{label} timed out after 30 s", or "{label} unavailable: " and the
// message's first line, secrets masked, cut to 160 characters.
std::string step_failure_note(std::string_view label, const AppError& error);

// The notes of the build's steps that failed (step_failure_note's), in
// their order: a map with any holds only part of what the database has.
std::vector<std::string> failed_step_notes(const DataMap& map);

// 2,000 for 2000.
std::string format_thousands(std::uint64_t number);

}  // namespace pelmar
