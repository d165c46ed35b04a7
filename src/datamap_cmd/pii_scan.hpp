// The personal-data scan: column names choose the candidates, a sample of
// each candidate's values decides for the kinds a value can show. Sampled
// values live only for the tally of their column; nothing else of them
// leaves this file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/pii_recognisers.hpp"
#include "datamap_cmd/read_gate.hpp"
#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;
enum class Engine;

inline constexpr std::size_t kPiiCandidateCap = 500;
inline constexpr std::uint64_t kPiiSampleRows = 200;
inline constexpr std::chrono::seconds kPiiSamplingBudget{25};

struct PiiCandidate {
  std::string table;  // node id
  std::string column;
  std::string data_type;
  std::vector<PiiKind> kinds;
};

struct PiiSampleStep {
  std::string table;
  std::string column;
  std::string statement;
  std::vector<PiiCategory> categories;
};

// Whether a column of this type can hold values of the category.
bool fits_pii_kind(PiiCategory category, std::string_view data_type);
bool is_value_checked(PiiCategory category);

// The sampling statement, or none when the gate hides the column.
std::optional<std::string> pii_sample_query(Engine engine, const HiddenColumns& gate, const MapNode& table,
                                            std::string_view column);
std::vector<PiiSampleStep> pii_sample_steps(const std::vector<PiiCandidate>& candidates, const DataMap& map,
                                            Engine engine, const HiddenColumns& gate);

struct PiiTally {
  std::string table;
  std::string column;
  PiiCategory category = PiiCategory::email;
  std::uint32_t matched = 0;
  std::uint32_t sampled = 0;
};

std::vector<PiiFinding> findings_from_names(const std::vector<PiiCandidate>& candidates);
// Adds the tallies that pass, sorts, and keeps the best finding per column.
std::vector<PiiFinding> merge_pii_findings(std::vector<PiiFinding> from_names, const std::vector<PiiTally>& tallies);

// `tables`: node ids to scan; none scans every table of the map. A sample
// `stays_inside` refuses is not read, and its column is judged by its name.
Result<std::vector<PiiFinding>> scan_pii(TaskRuntime& runtime, const std::optional<std::vector<std::string>>& tables,
                                         SqlDriver& driver, const HiddenColumns& gate, const DataMap& map,
                                         Engine engine, const ReadGate& stays_inside);

}  // namespace pelmar
