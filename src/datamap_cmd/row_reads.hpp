// The two data-map commands that read rows: five sample rows of one object,
// and the counts of rows that point at one row through declared links. Both
// ask the hidden-column gate before a statement is written, run in a
// read-only transaction under 30 seconds and pass errors through the gate's
// masking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "params/param_value.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/record_fields.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class AppHandle;
struct LinkReads;
struct MapFrame;
class SqlSession;
enum class Engine;

inline constexpr std::size_t kSampleRows = 5;
inline constexpr std::uint64_t kReferenceCap = 1000;

struct SampleResult {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::vector<std::string> masked;

  static constexpr std::string_view kRecordName = "SampleResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &SampleResult::columns),
                      record::required("rows", &SampleResult::rows), record::required("masked", &SampleResult::masked)};
  }
  bool operator==(const SampleResult&) const = default;
};

// A bounded read whose parts are inserted as given (the caller quotes them).
std::string sample_select_sql(Engine engine, std::string_view columns, std::string_view table,
                              std::string_view condition, const std::optional<std::string>& order_columns,
                              std::uint64_t row_count);
std::string sample_sql(Engine engine, const TableInfo& table, const std::vector<std::string>& columns);
// The columns, in order, with a cell that differs between the two row lists.
std::vector<std::string> changed_columns(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<nlohmann::json>>& before,
                                         const std::vector<std::vector<nlohmann::json>>& after);
// The window's sample of a node, the first rows of its visible columns
// redacted by the hidden-column policy, with the columns the redaction
// changed. A view the catalog judged by its dependencies to read visible
// columns only is sampled once the hidden-column gate lets its statement
// through (the dependencies don't record every built-in it calls); any
// other view is refused on a connection that hides columns. The gates and
// the read are one read-only transaction on `frame`'s connection, its begin
// asking the catalog's snapshot and, where the kept model allows, the
// statement's plan; the model `frame` carries is confirmed current inside
// it, and judged afresh where it moved, before anything of the read runs.
// `limit` covers the whole sample, the gates' checks included: a step that
// fails once it has passed answers the read's time-out for `limit`.
// `before_read`, where given, runs on the read's session inside its
// transaction once the gates passed and before any row is read (its
// failure is the answer); a sample that ends before it takes a session
// never runs it.
using BeforeSampleRead = std::function<Result<void>(SqlSession& session)>;
Result<SampleResult> sample_in_one_read(AppHandle& app, const MapFrame& frame, std::string_view node_id,
                                        std::chrono::nanoseconds limit, const BeforeSampleRead& before_read = {});

// A count of the rows holding the given values, at most cap + 1 read; the
// values are bound, each as text, so no value can change the statement.
struct BoundCount {
  std::string sql;
  std::vector<ParamValue> params;
};
std::optional<BoundCount> bound_count_query(Engine engine, const TableInfo& table,
                                            const std::vector<std::pair<std::string, nlohmann::json>>& pairs,
                                            std::uint64_t cap);

struct ReferencingQuery {
  VirtualFk link;
  TableInfo child;
  std::optional<BoundCount> count;  // none: a value is missing or null
};

std::vector<ReferencingQuery> referencing_queries(const std::vector<VirtualFk>& links, const DataMap& map,
                                                  const HiddenColumns& gate, Engine engine, const TableInfo& parent,
                                                  const nlohmann::json& row);
Result<std::vector<VfkReference>> count_vfk_references(const LinkReads& reads, const HiddenColumns& gate,
                                                       const std::vector<ReferencingQuery>& queries);

}  // namespace pelmar
