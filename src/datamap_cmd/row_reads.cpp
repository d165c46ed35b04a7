#include "datamap_cmd/row_reads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ai/redact/error_masking.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "ai/redact/result_masking.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/vfk.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "read_tx/read_only_runner.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace {

RedactionPolicy policy_of(const HiddenColumns& gate) { return {gate.redact, gate.allow, gate.data_mode}; }

// The time-out names its limit; every other failure may quote a hidden value.
AppError masked_read_error(const HiddenColumns& gate, const AppError& error) {
  return error.kind == ErrorKind::timeout ? error : redact_error(gate, error);
}

std::string quoted_list(const SqlDialect& dialect, const std::vector<std::string>& columns) {
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const std::string& column : columns) quoted.push_back(dialect.quote_ident(column));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// One time limit over a sample's steps: each gets what is left, and a step
// that fails once the limit has passed was cut by it, whatever it reports
// (a check held on a lock ends as the server's cancel or the pool's wait).
class SampleClock {
 public:
  explicit SampleClock(std::chrono::nanoseconds limit)
      : limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}
  // In whole milliseconds, rounded up: the server's statement timeout takes
  // milliseconds, and one cut short would end a step before the deadline.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  }
  AppError failed(AppError error) const {
    if (std::chrono::steady_clock::now() < deadline_) return error;
    return read_timeout_error(whole_seconds(limit_));
  }

 private:
  const std::chrono::nanoseconds limit_;
  const std::chrono::steady_clock::time_point deadline_;
};

// Numbers by value; a NaN equals nothing, itself included.
bool same_cell(const nlohmann::json& a, const nlohmann::json& b) {
  const auto is_nan = [](const nlohmann::json& cell) {
    return cell.is_number_float() && std::isnan(cell.get<double>());
  };
  if (is_nan(a) || is_nan(b)) return false;
  return a == b;
}

}  // namespace

std::string sample_select_sql(Engine engine, std::string_view columns, std::string_view table,
                              std::string_view condition, const std::optional<std::string>& order_columns,
                              std::uint64_t row_count) {
  const std::string order = order_columns ? "\n ORDER BY " + *order_columns : std::string();
  if (engine == Engine::mssql)
    return fmt::format("SELECT TOP ({}) {} FROM {} WHERE {}{}", row_count, columns, table, condition, order);
  return fmt::format("SELECT {} FROM {} WHERE {}{} LIMIT {}", columns, table, condition, order, row_count);
}

std::string sample_sql(Engine engine, const TableInfo& table, const std::vector<std::string>& columns) {
  const SqlDialect dialect = dialect_for(engine);
  const std::string target = qualify_name(table, dialect.quote_ident);
  if (engine == Engine::mssql)
    return fmt::format("SELECT TOP ({}) {} FROM {}", kSampleRows, quoted_list(dialect, columns), target);
  return fmt::format("SELECT {} FROM {} LIMIT {}", quoted_list(dialect, columns), target, kSampleRows);
}

std::vector<std::string> changed_columns(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<nlohmann::json>>& before,
                                         const std::vector<std::vector<nlohmann::json>>& after) {
  static const nlohmann::json kAbsent = nlohmann::json::value_t::discarded;
  const auto cell = [](const std::vector<std::vector<nlohmann::json>>& rows, std::size_t row,
                       std::size_t column) -> const nlohmann::json& {
    if (row >= rows.size() || column >= rows[row].size()) return kAbsent;
    return rows[row][column];
  };
  std::vector<std::string> changed;
  const std::size_t row_count = std::max(before.size(), after.size());
  for (std::size_t column = 0; column < columns.size(); ++column) {
    for (std::size_t row = 0; row < row_count; ++row) {
      const nlohmann::json& old_cell = cell(before, row, column);
      const nlohmann::json& new_cell = cell(after, row, column);
      if (old_cell.is_discarded() && new_cell.is_discarded()) continue;
      if (old_cell.is_discarded() != new_cell.is_discarded() || !same_cell(old_cell, new_cell)) {
        changed.push_back(columns[column]);
        break;
      }
    }
  }
  return changed;
}

Result<SampleResult> read_sample(const LinkReads& reads, const HiddenColumns& gate, const DataMap& map,
                                 std::string_view node_id, std::chrono::nanoseconds limit,
                                 const StatementGate& confirm) {
  const SampleClock clock(limit);
  auto table = find_table_node(map, node_id);
  if (!table) return fail(std::move(table).error());
  const std::vector<std::string> columns = visible_columns_of(gate, map, std::string(node_id));
  const bool judged_view = confirm && table->kind != TableKind::table && !is_readable_object(gate, table->name) &&
                           is_shown_in_map(gate, table->name);
  if (!judged_view) {
    if (auto refused = hidden_reason(gate, table->name, columns)) return fail(std::move(*refused));
  }
  if (columns.empty()) return SampleResult{};
  const std::string sql = sample_sql(reads.engine, *table, columns);
  if (judged_view) {
    if (auto confirmed = confirm(sql, clock.left()); !confirmed)
      return fail(clock.failed(std::move(confirmed).error()));
  }
  if (auto passed = pass_read_gate(reads, sql, {}, clock.left()); !passed)
    return fail(clock.failed(masked_read_error(gate, passed.error())));
  auto read = run_read_only(reads.runtime, *reads.driver, reads.engine, clock.left(),
                            [&](SqlSession& session) { return catalog_query(session, map_statement(sql)); });
  if (!read) return fail(clock.failed(masked_read_error(gate, read.error())));
  std::vector<std::vector<nlohmann::json>> rows(std::make_move_iterator(read->rows.begin()),
                                                std::make_move_iterator(read->rows.end()));
  if (rows.size() > kSampleRows) rows.resize(kSampleRows);
  const std::vector<std::vector<nlohmann::json>> before = rows;
  (void)redact_result(policy_of(gate), sql, read->columns, rows);
  std::vector<std::string> masked = changed_columns(read->columns, before, rows);
  return SampleResult{std::move(read->columns), std::move(rows), std::move(masked)};
}

std::optional<BoundCount> bound_count_query(Engine engine, const TableInfo& table,
                                            const std::vector<std::pair<std::string, nlohmann::json>>& pairs,
                                            std::uint64_t cap) {
  if (pairs.empty()) return std::nullopt;
  const SqlDialect dialect = dialect_for(engine);
  BoundCount count;
  std::vector<std::string> conditions;
  for (const auto& [column, value] : pairs) {
    std::optional<std::string> text = json_as_text(value);
    if (!text) return std::nullopt;
    std::string left = dialect.quote_ident(column);
    // A text parameter meets a typed column only as text there; the other engines convert it themselves.
    if (engine == Engine::postgres) left = dialect.text_cast(left);
    count.params.emplace_back(std::move(*text));
    conditions.push_back(left + " = " + dialect.placeholder(count.params.size()));
  }
  const std::string target = qualify_name(table, dialect.quote_ident);
  const std::uint64_t limit = cap + 1;
  if (engine == Engine::mssql) {
    count.sql = fmt::format("SELECT COUNT(*) AS n FROM (SELECT TOP {} 1 AS one FROM {} WHERE {}) AS refs", limit,
                            target, fmt::join(conditions, " AND "));
  } else {
    count.sql = fmt::format("SELECT COUNT(*) AS n FROM (SELECT 1 AS one FROM {} WHERE {} LIMIT {}) AS refs", target,
                            fmt::join(conditions, " AND "), limit);
  }
  return count;
}

std::vector<ReferencingQuery> referencing_queries(const std::vector<VirtualFk>& links, const DataMap& map,
                                                  const HiddenColumns& gate, Engine engine, const TableInfo& parent,
                                                  const nlohmann::json& row) {
  std::vector<ReferencingQuery> queries;
  for (const VirtualFk& link : links) {
    if (check_virtual_fk(link, map)) continue;
    const MapNode* child_node = find_node(map, link.child);
    if (child_node == nullptr) continue;
    auto child = find_table_node(map, link.child);
    if (!child) continue;
    if (hidden_reason(gate, child_node->name, link.child_columns)) continue;
    if (hidden_reason(gate, parent.name, link.parent_columns)) continue;
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    bool complete = true;
    const std::size_t paired = std::min(link.child_columns.size(), link.parent_columns.size());
    for (std::size_t i = 0; i < paired && complete; ++i) {
      const auto value = row.find(link.parent_columns[i]);
      if (value == row.end()) {
        complete = false;
        break;
      }
      pairs.emplace_back(link.child_columns[i], *value);
    }
    std::optional<BoundCount> count = complete ? bound_count_query(engine, *child, pairs, kReferenceCap) : std::nullopt;
    queries.push_back(ReferencingQuery{link, std::move(*child), std::move(count)});
  }
  return queries;
}

Result<std::vector<VfkReference>> count_vfk_references(const LinkReads& reads, const HiddenColumns& gate,
                                                       const std::vector<ReferencingQuery>& queries) {
  for (const ReferencingQuery& query : queries) {
    if (!query.count) continue;
    if (auto passed = pass_read_gate(reads, query.count->sql, query.count->params); !passed)
      return fail(masked_read_error(gate, passed.error()));
  }
  auto counted = run_read_only(
      reads.runtime, *reads.driver, reads.engine, kMapReadLimit,
      [&](SqlSession& session) -> Result<std::vector<VfkReference>> {
        std::vector<VfkReference> references;
        for (const ReferencingQuery& query : queries) {
          VfkReference reference{query.link, query.child.schema, query.child.name, 0, false};
          if (query.count) {
            auto rows = catalog_rows(session, map_statement(query.count->sql), query.count->params);
            if (!rows) return fail(std::move(rows).error());
            const std::int64_t found = rows->empty() ? 0 : json_as_i64(cell_at(rows->front(), 0)).value_or(0);
            const std::uint64_t n = found < 1 ? 0 : static_cast<std::uint64_t>(found);
            reference.count = std::min(n, kReferenceCap);
            reference.capped = n > kReferenceCap;
          }
          references.push_back(std::move(reference));
        }
        return references;
      });
  if (!counted) return fail(masked_read_error(gate, counted.error()));
  return counted;
}

}  // namespace pelmar
