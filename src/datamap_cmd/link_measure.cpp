/*
 * Counts how the rows of one link's child table spread over its parent table and turns those
 * counts into a LinkMeasure. measure_link resolves the link and refuses it when its tables or
 * columns can't be measured, then builds the SQL, passes it through the read gate and runs it in
 * one read-only session. The raw totals travel in Counts to figures, which does the arithmetic
 * without touching the database. A last look at the child's structure may replace the shape with a
 * many-to-many one.
 */
#include "datamap_cmd/link_measure.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "datamap/build/observed_links.hpp"
#include "datamap/key_sets.hpp"
#include "datamap/map_links.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/error_masking.hpp"

namespace pelmar {
namespace {

// Raw totals before figures caps or averages them. min, max, sum and keys describe groups of child
// rows sharing one key, so parents without children don't show up in them.
struct Counts {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t sum = 0;
  std::int64_t keys = 0;
  std::int64_t parents = 0;
  std::int64_t childless = 0;
  // Empty when the orphan query wasn't run, which differs from 0: run, and none found.
  std::optional<std::int64_t> orphans;
};

struct MeasureSql {
  std::string fan_out;
  std::string parents;
  std::string childless;
  std::optional<std::string> orphans;
};

AppError measure_refusal(std::string_view text) { return AppError::query(std::string(text)); }

// Only builds text. With sampled groups of 3, 1 and 2 child rows, the fan-out query yields min 1,
// max 3, sum 6 and keys 3. The aliases s, p and c must match the prefixes link_sql_parts writes
// into its fragments.
MeasureSql measure_statements(Engine engine, const TableInfo& child, const TableInfo& parent, const Evidence& columns,
                              bool declared) {
  const LinkSqlParts parts = link_sql_parts(engine, child, parent, columns.from_columns, columns.to_columns);
  MeasureSql sql;
  sql.fan_out =
      fmt::format("SELECT MIN(g.n), MAX(g.n), SUM(g.n), COUNT(*) FROM (SELECT COUNT(*) AS n FROM ({}) s GROUP BY {}) g",
                  parts.child_sample, parts.grouped);
  sql.parents = fmt::format("SELECT COUNT(*) FROM ({}) z", sample_select_sql(engine, "1 AS one", parts.parent_table,
                                                                             "1 = 1", std::nullopt, kParentCountCap));
  // Searches the whole child table, not the sample; otherwise a parent whose children fell outside
  // the sample would count as childless.
  sql.childless = fmt::format("SELECT COUNT(*) FROM ({}) z",
                              sample_select_sql(engine, "1 AS one", parts.parent_table + " p",
                                                fmt::format("NOT EXISTS (SELECT 1 FROM {} c WHERE {})",
                                                            parts.child_table, parts.child_to_parent),
                                                std::nullopt, kParentCountCap));
  // Skipped for links backed by a declared foreign key. COALESCE turns the NULL that SUM gives
  // over an empty sample into 0.
  if (!declared) {
    sql.orphans = fmt::format(
        "SELECT COALESCE(SUM(z.o), 0) FROM (SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM {} p WHERE {}) THEN 1 ELSE 0 "
        "END AS o FROM ({}) c) z",
        parts.parent_table, parts.child_to_parent, parts.child_sample);
  }
  return sql;
}

// The vector has exactly the requested number of cells, so callers index it unchecked. An empty
// result, or a cell that doesn't read as an integer, leaves 0.
Result<std::vector<std::int64_t>> first_row(SqlSession& session, const std::string& sql, std::size_t cells) {
  auto rows = catalog_rows(session, map_statement(sql));
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::int64_t> values(cells, 0);
  for (std::size_t i = 0; i < cells && !rows->empty(); ++i)
    values[i] = json_as_i64(cell_at(rows->front(), i)).value_or(0);
  return values;
}

// Stops at the first error, so partly filled counts never reach figures.
Result<Counts> read_counts(SqlSession& session, const MeasureSql& sql) {
  Counts counts;
  auto fan = first_row(session, sql.fan_out, 4);
  if (!fan) return fail(std::move(fan).error());
  counts.min = (*fan)[0];
  counts.max = (*fan)[1];
  counts.sum = (*fan)[2];
  counts.keys = (*fan)[3];
  auto parents = first_row(session, sql.parents, 1);
  if (!parents) return fail(std::move(parents).error());
  counts.parents = (*parents)[0];
  auto childless = first_row(session, sql.childless, 1);
  if (!childless) return fail(std::move(childless).error());
  counts.childless = (*childless)[0];
  if (sql.orphans) {
    auto orphans = first_row(session, *sql.orphans, 1);
    if (!orphans) return fail(std::move(orphans).error());
    counts.orphans = (*orphans)[0];
  }
  return counts;
}

LinkMeasure figures(std::string_view link_id, const Counts& counts) {
  LinkMeasure measure;
  measure.edge = std::string(link_id);
  // A count that just fills its cap can't be told from one cut off there, so reaching the cap
  // already marks the measure as sampled.
  measure.sampled = counts.sum >= static_cast<std::int64_t>(kLinkSampleRows) ||
                    counts.parents >= static_cast<std::int64_t>(kParentCountCap);
  const std::int64_t parents = std::min<std::int64_t>(counts.parents, kLinkSampleRows);
  measure.parents = parents;
  measure.children_checked = counts.sum;
  measure.max = counts.max;
  // A share from 0 to 1: 3 childless of 12 parents gives 0.25. Capping the count at parents keeps
  // the share from passing 1.
  measure.childless =
      parents == 0 ? 0.0 : static_cast<double>(std::min(counts.childless, parents)) / static_cast<double>(parents);
  // Complete counts divide by all parents: 6 rows over 4 parents average 1.5. A sample only knows
  // the keys its rows hold, so sum / keys is scaled by the share of parents that have children:
  // 100,000 rows over 20,000 keys with childless 0.25 gives 5 * 0.75 = 3.75.
  if (!measure.sampled) {
    measure.avg = parents == 0 ? 0.0 : static_cast<double>(counts.sum) / static_cast<double>(parents);
  } else {
    measure.avg = counts.keys == 0 ? 0.0
                                   : (1.0 - measure.childless) *
                                         (static_cast<double>(counts.sum) / static_cast<double>(counts.keys));
  }
  // Grouping never yields a group of 0 rows, so childless parents must bring the minimum down
  // here.
  measure.min = counts.childless > 0 ? 0 : counts.min;
  measure.shape = counts.max >= 2 ? "1:N" : "1:1";
  measure.orphans = counts.orphans;
  return measure;
}

}  // namespace

Result<LinkMeasure> measure_link(const LinkReads& reads, const HiddenColumns& hidden, const DataMap& map,
                                 std::string_view link_id) {
  const auto link = std::ranges::find(map.edges, link_id, &Edge::id);
  if (link == map.edges.end()) return fail(measure_refusal(kLinkNotInMap));
  const Evidence* columns = paired_column_evidence(*link);
  if (columns == nullptr)
    return fail(measure_refusal("This link has no columns to measure (it comes from a view, routine or trigger)."));
  const MapNode* child_node = find_node(map, link->from);
  const MapNode* parent_node = find_node(map, link->to);
  if (child_node == nullptr || parent_node == nullptr)
    return fail(measure_refusal("One of the tables is no longer in the database."));
  const std::optional<TableInfo> child = table_ref_of_node(*child_node);
  const std::optional<TableInfo> parent = table_ref_of_node(*parent_node);
  if (!child || !parent) return fail(measure_refusal("Only links between tables can be measured."));
  if (!table_has_columns(map, link->from, columns->from_columns) ||
      !table_has_columns(map, link->to, columns->to_columns))
    return fail(measure_refusal("Those columns can't be measured."));
  if (auto refused = hidden_reason(hidden, child_node->name, columns->from_columns)) return fail(std::move(*refused));
  if (auto refused = hidden_reason(hidden, parent_node->name, columns->to_columns)) return fail(std::move(*refused));

  const bool declared =
      std::ranges::any_of(link->evidence, [](const Evidence& item) { return item.kind == EvidenceKind::declared_fk; });
  const MeasureSql sql = measure_statements(reads.engine, *child, *parent, *columns, declared);
  // The gate sees all the statements before the first one runs, so a single refusal means no count
  // is read.
  for (const std::string* statement : {&sql.fan_out, &sql.parents, &sql.childless}) {
    if (auto passed = pass_read_gate(reads, *statement); !passed) return fail(redact_error(hidden, passed.error()));
  }
  if (sql.orphans) {
    if (auto passed = pass_read_gate(reads, *sql.orphans); !passed) return fail(redact_error(hidden, passed.error()));
  }
  auto counts = run_read_only(reads.runtime, *reads.driver, reads.engine, kLinkReadLimit,
                              [&](SqlSession& session) { return read_counts(session, sql); });
  if (!counts) {
    if (counts.error().kind == ErrorKind::timeout)
      return fail(AppError::timeout(fmt::format("measuring this link timed out after {} s", kLinkReadLimit.count())));
    return fail(redact_error(hidden, counts.error()));
  }
  LinkMeasure measure = figures(link_id, *counts);
  // Has to follow figures, because it overwrites shape. If the structure can't be read, the counts
  // still stand and the shape stays 1:N or 1:1.
  if (auto structure = read_side_structure(reads, *child)) {
    const std::vector<JunctionLink> junctions = junction_links(map, {{link->from, std::move(*structure)}});
    const bool via_child = std::ranges::any_of(junctions, [&](const JunctionLink& junction) {
      return junction.table == link->from && (junction.first_link == link->id || junction.second_link == link->id);
    });
    if (via_child) measure.shape = "N:M (via " + child_node->name + ")";
  }
  // One crowded parent is enough: avg 2 with max 1,500 sets the flag.
  measure.fan_out = measure.avg >= 10.0 || measure.max >= 1000;
  return measure;
}

}  // namespace pelmar
