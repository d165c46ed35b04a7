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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datamap_cmd/read_gate.hpp"
#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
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

struct ResolvedLink {
  std::string id;
  std::string from;
  std::vector<std::string> from_columns;
  std::string to;
  std::vector<std::string> to_columns;
};

// Whose rows the walk reached: the person's are those reached through the
// person's rows alone. A row that also refers to another person's row, or to
// a row of a table that holds people, isn't the person's; a table of people
// reached through a row that isn't a person's (a store's customers) holds
// other people.
struct SubjectWalk {
  std::string subject;
  std::map<std::string, std::vector<ResolvedLink>> paths;  // reached table -> its path to the subject
  std::set<std::string> others;                            // reached tables whose rows are other people
  std::set<std::string> people;                            // the subject's table and tables with personal data
  std::set<std::string> watched;                           // tables of people, and their details however far
};

// Rows of `node` that point at the person's rows through `link`: `count`
// of them aren't the person's, `pointing` is all of them. The plan clears
// the reference of the rows it keeps, or keeps what they point at.
struct KeptReferrer {
  std::string node;
  ResolvedLink link;
  std::int64_t count = 0;
  std::int64_t pointing = 0;
  bool capped = false;                   // `count` passed its cap
  bool pointing_capped = false;          // `pointing` passed its cap
  std::optional<std::string> on_delete;  // of the declared key behind `link`, when one matches
  bool counted = true;                   // false: not read (hidden columns, the counting stopped)
  bool link_hidden = false;              // the link's columns are hidden: the plan can't name them in a check
  bool past_limit = false;  // its table lies past the walk's link or table limit: whose its rows are isn't known
};

// A table of the person's the deletion plan leaves, with the sentence its
// comment in the plan gives.
struct HeldTable {
  std::string node;
  std::string reason;

  static constexpr std::string_view kRecordName = "HeldTable";
  static constexpr auto record_fields() {
    return std::tuple{record::required("node", &HeldTable::node), record::required("reason", &HeldTable::reason)};
  }
};

struct SubjectReport {
  FollowStart subject;
  std::vector<ImpactStep> tables;
  std::vector<std::string> not_checked;
  std::string generated_at;
  // What the plan needs and the reply leaves out: the walk, the rows that
  // point at the person's rows without being theirs, and the columns that
  // may hold NULL per table read.
  SubjectWalk walk;
  std::vector<KeptReferrer> referrers;
  std::map<std::string, std::vector<std::string>> nullable_columns;
  // Per table read, its triggers that may run when its rows are deleted or
  // changed: what they do can't be counted, so the plan writes none of its rows.
  std::map<std::string, std::vector<std::string>> change_triggers;
  std::set<std::string> unread_structures;  // tables whose triggers and columns couldn't be read
  std::vector<HeldTable> held_back;         // filled by the plan's own reckoning, for the panel

  static constexpr std::string_view kRecordName = "SubjectReport";
  static constexpr auto record_fields() {
    return std::tuple{record::required("subject", &SubjectReport::subject),
                      record::required("tables", &SubjectReport::tables),
                      record::required("notChecked", &SubjectReport::not_checked),
                      record::required("generatedAt", &SubjectReport::generated_at),
                      record::required("heldBack", &SubjectReport::held_back)};
  }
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
using KeyPredicate = std::function<Result<std::string>(const std::string& name)>;
Result<std::string> path_key_predicate(Engine engine, const DataMap& map, const std::vector<ResolvedLink>& path,
                                       const std::string& outer, const KeyPredicate& key);
// The condition that a row of `node`, named `outer`, is the person's; "1 = 0"
// for a table not reached or of other people. Aliases are numbered from
// `aliases` on, so that nested conditions never reuse one.
Result<std::string> own_predicate(Engine engine, const DataMap& map, const SubjectWalk& walk, const std::string& node,
                                  const std::string& outer, const KeyPredicate& key, int& aliases);
// The rows of the referrer's table pointing at the person's rows through its
// link; with `kept_only`, only those that aren't the person's.
Result<std::string> referrer_predicate(Engine engine, const DataMap& map, const SubjectWalk& walk,
                                       const KeptReferrer& referrer, const std::string& outer, const KeyPredicate& key,
                                       bool kept_only);
bool named_after(const ResolvedLink& link, const MapNode& parent);
// The walk of a report made without one: each step's path as the map resolves it.
SubjectWalk walk_from_steps(const DataMap& map, const SubjectReport& report);
std::optional<std::string> on_delete_of(const TableStructure* structure, const std::vector<std::string>& columns);

std::string pii_category_label(PiiCategory category);
// Every finding on a table of the report becomes one [column, label] pair of that table.
void merge_pii_columns(SubjectReport& report, const std::vector<PiiFinding>& findings);

// Each count passes `stays_inside` first; the first it refuses ends the counting with its sentence.
Result<SubjectReport> subject_report(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, const HiddenColumns& gate,
                                     const DataMap& map, const FollowStart& start, Engine engine,
                                     bool count_hidden_tables, const ReadGate& stays_inside);

}  // namespace pelmar
