// Where one person's data lives: from the subject's row along child links
// to every table whose rows belong to it, each counted through EXISTS
// chains with the key bound as parameters. Counts only; no value leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/redact/hidden_columns.hpp"
#include "datamap_cmd/read_gate.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/record_fields.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;

inline constexpr std::size_t kSubjectMaxLinks = 6;
inline constexpr std::size_t kSubjectTableCap = 60;
inline constexpr std::int64_t kSubjectRowCap = 100'000;
inline constexpr std::chrono::seconds kSubjectCountLimit{60};
inline constexpr std::chrono::seconds kSubjectCountCutoff{56};

struct SubjectReport {
  FollowStart subject;
  std::vector<ImpactStep> tables;
  std::vector<std::string> not_checked;
  std::string generated_at;
  // The rows of tables the walk stopped at (another person's, a parent the
  // person refers to) that point at the person's rows, counted: the plan
  // keeps what they point at. Not part of the reply.
  std::vector<ImpactStep> not_followed;
  // The columns that may hold NULL, per table read: a reference among them
  // can be cleared to break a cycle. Not part of the reply.
  std::map<std::string, std::vector<std::string>> nullable_columns;

  static constexpr std::string_view kRecordName = "SubjectReport";
  static constexpr auto record_fields() {
    return std::tuple{record::required("subject", &SubjectReport::subject),
                      record::required("tables", &SubjectReport::tables),
                      record::required("notChecked", &SubjectReport::not_checked),
                      record::required("generatedAt", &SubjectReport::generated_at)};
  }
};

struct ResolvedLink {
  std::string id;
  std::string from;
  std::vector<std::string> from_columns;
  std::string to;
  std::vector<std::string> to_columns;
};

// Bound values of one statement, in placeholder order.
struct BoundParams {
  Engine engine = Engine::postgres;
  std::vector<ParamValue> values;
};

// The equality condition with the value bound, or the refusal text (nothing bound).
Expected<std::string, std::string> value_match(BoundParams& params, std::string_view column,
                                               const std::optional<std::string>& column_type,
                                               const nlohmann::json& value);

std::optional<ResolvedLink> resolve_link(const DataMap& map, std::string_view link_id);
std::string node_display_name(const DataMap& map, std::string_view node_id);
// Why the walk doesn't follow `link` from `current` into `child`: the
// child's rows are another person's, or a parent the current table refers
// to as well. Nothing when the child's rows are the person's.
std::optional<std::string> stop_before(const DataMap& map, const std::string& current, const MapNode& child,
                                       const ResolvedLink& link);
using KeyPredicate = std::function<Result<std::string>(const std::string& name)>;
Result<std::string> path_key_predicate(Engine engine, const DataMap& map, const std::vector<ResolvedLink>& path,
                                       const std::string& outer, const KeyPredicate& key);
std::optional<std::string> on_delete_of(const TableStructure* structure, const std::vector<std::string>& columns);

std::string pii_category_label(PiiCategory category);
// Every finding on a table of the report becomes one [column, label] pair of that table.
void merge_pii_columns(SubjectReport& report, const std::vector<PiiFinding>& findings);

// Each count passes `stays_inside` first; the first it refuses ends the counting with its sentence.
Result<SubjectReport> subject_report(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, const HiddenColumns& gate,
                                     const DataMap& map, const FollowStart& start, Engine engine,
                                     bool count_hidden_tables, const ReadGate& stays_inside);

}  // namespace pelmar
