// Checking a link against the data: up to 100,000 child rows with every
// link column filled are read, and the database counts those without a
// parent row. Confirmed, contradicted or inconclusive (with the reason);
// only a hidden column is an error. Nothing is written here: the caller
// records the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/map_store.hpp"
#include "datamap_cmd/read_gate.hpp"
#include "dispatch/task_runtime.hpp"
#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "params/param_value.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

class SqlDriver;

inline constexpr std::uint64_t kLinkSampleRows = 100'000;
inline constexpr std::chrono::seconds kLinkReadLimit{30};
inline constexpr std::string_view kLinkNotInMap = "That link isn't in this database's map.";

// Every statement that reads rows passes `stays_inside` before it is sent;
// without one, nothing is read.
struct LinkReads {
  TaskRuntime& runtime;
  std::shared_ptr<SqlDriver> driver;
  Engine engine;
  ReadGate stays_inside;
};

// The gate of a read the user makes as himself: every statement may run.
ReadGate reads_as_user();
// The gate of the read-only paths (confirm_read_stays_inside). `type_code`:
// whether the database has casts, domain checks or type inputs of its own,
// as the connection's current policy catalog says; unknown, each plan asks.
ReadGate read_only_gate(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, Engine engine,
                        std::optional<bool> type_code = std::nullopt);
// The statement, passed by the reads' gate, else its refusal.
Result<void> pass_read_gate(const LinkReads& reads, std::string_view sql, std::span<const ParamValue> values = {},
                            std::chrono::nanoseconds limit = kLinkReadLimit);

// The quoted pieces both link statements are made of.
struct LinkSqlParts {
  std::string child_table;
  std::string parent_table;
  std::string child_list;       // the child columns
  std::string filled;           // every child column IS NOT NULL
  std::string parent_to_child;  // p.parent column = c.child column, ANDed
  std::string child_to_parent;  // c.child column = p.parent column, ANDed
  std::string grouped;          // s.child column, listed
  std::string child_sample;     // the bounded read of filled child rows
};
LinkSqlParts link_sql_parts(Engine engine, const TableInfo& child, const TableInfo& parent,
                            const std::vector<std::string>& from_columns, const std::vector<std::string>& to_columns);

// A driver call run on the blocking pool, given up at the limit with a time-out saying `timed_out`.
template <class T>
Result<T> driver_call_within(TaskRuntime& runtime, std::chrono::seconds limit, std::function<Result<T>()> call,
                             std::string_view timed_out = "timed out") {
  auto answer = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> pending = answer->get_future();
  (void)runtime.spawn_blocking([call = std::move(call), answer] { answer->set_value(call()); });
  if (pending.wait_for(limit) != std::future_status::ready) return fail(AppError::timeout(std::string(timed_out)));
  return pending.get();
}

// A table's structure read within `limit`; past it, a time-out saying `timed_out`.
Result<TableStructure> structure_within(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, TableInfo table,
                                        std::chrono::seconds limit, std::string_view timed_out);

// A side's structure, given up after 30 seconds with "timed out".
Result<TableStructure> read_side_structure(const LinkReads& reads, const TableInfo& table);

// The same read, its time-out saying what timed out.
Result<TableStructure> read_table_structure(const LinkReads& reads, const TableInfo& table);

// Whether the map's column index lists every column for the node.
bool table_has_columns(const DataMap& map, std::string_view node_id, const std::vector<std::string>& columns);

Result<CheckedLink> value_check(const LinkReads& reads, std::string_view at,
                                const std::vector<std::string>& from_columns,
                                const std::vector<std::string>& to_columns, const HiddenColumns& hidden,
                                const DataMap& map, std::string_view from, std::string_view to);
Result<CheckedLink> verify_known_edge(const LinkReads& reads, std::string_view at, const HiddenColumns& hidden,
                                      const DataMap& map, const Edge& link);
// The map's link between the two in either direction, else one inferred
// from the column names.
Result<CheckedLink> verify_edge(const LinkReads& reads, std::string_view at, const HiddenColumns& hidden,
                                const DataMap& map, std::string_view first, std::string_view second);

}  // namespace pelmar
