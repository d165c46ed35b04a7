/*
 * Checks a link against the data: does every sampled child value have a row in the parent table?
 * verify_edge picks the columns, from a link already in the map or else from column names, and
 * both routes end in value_check. That function rules out what can't be compared, passes its one
 * statement through the read gate, runs it read-only and turns two counts into confirmed,
 * contradicted or inconclusive. The SQL fragments, gate wrappers and structure reads are also what
 * link measuring is built on.
 */
#include "datamap_cmd/link_verify.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "datamap/build/build_map.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_links.hpp"
#include "datamap/name_inference.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/error_masking.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Not an error: the caller gets a normal result carrying a reason. The link is left out when the
// check stops before an Edge has been built.
CheckedLink inconclusive(std::string reason, std::optional<Edge> link = std::nullopt) {
  return {std::move(link), VerifyOutcome{VerifyOutcome::Inconclusive{std::move(reason)}}};
}

// Matches the exact spelling. The pointer refers into the structure passed in, so it is valid only
// as long as that structure lives.
const StructColumn* column_named(const TableStructure& structure, std::string_view name) {
  const auto found = std::ranges::find(structure.columns, name, &StructColumn::name);
  return found == structure.columns.end() ? nullptr : &*found;
}

// Why the pairs can't be compared, or nothing when every pair can.
std::optional<std::string> pair_problem(const TableStructure& child, const TableStructure& parent,
                                        const std::vector<std::string>& from_columns,
                                        const std::vector<std::string>& to_columns) {
  // Indexes to_columns by the position in from_columns, so the lists must be equally long;
  // value_check makes sure of that before calling.
  for (std::size_t i = 0; i < from_columns.size(); ++i) {
    const StructColumn* from = column_named(child, from_columns[i]);
    const StructColumn* to = column_named(parent, to_columns[i]);
    if (from == nullptr || to == nullptr)
      return fmt::format("{} or {} isn't a column any more", from_columns[i], to_columns[i]);
    const std::optional<std::string> from_family = type_family(from->data_type);
    const std::optional<std::string> to_family = type_family(to->data_type);
    // A type without a known family counts as a mismatch, even when both sides have the same type
    // name, since nothing shows that the values compare.
    if (!from_family || !to_family || *from_family != *to_family)
      return fmt::format("types differ: {} is {}, {} is {}", from->name, from->data_type, to->name, to->data_type);
  }
  return std::nullopt;
}

// Returns one row: child rows checked, then those without a parent. Five sampled rows of which two
// find no match give 5 and 2. COALESCE keeps the second cell at 0 when the sample is empty, where
// SUM alone would be NULL.
std::string check_statement(const LinkSqlParts& parts) {
  return fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(z.o), 0) FROM (SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM {} p WHERE {}) THEN 1 "
      "ELSE 0 END AS o FROM ({}) c) z",
      parts.parent_table, parts.parent_to_child, parts.child_sample);
}

// A missing row or unreadable cell becomes 0, which value_check, for the first cell, reports as
// nothing to check instead of as a confirmation.
std::int64_t cell_count(const std::vector<ResultRow>& rows, std::size_t index) {
  return rows.empty() ? 0 : json_as_i64(cell_at(rows.front(), index)).value_or(0);
}

std::string seconds_of(std::chrono::seconds limit) { return std::to_string(limit.count()); }

}  // namespace

// Writes the pairs in the forms the statements need. Leaving quoting aside, columns (a, b)
// pointing at (x, y) give the list "a, b", the filter "a IS NOT NULL AND b IS NOT NULL", the join
// "p.x = c.a AND p.y = c.b" and the grouping "s.a, s.b". Statements using these parts must
// therefore alias the parent as p, the child as c and the grouped sample as s.
LinkSqlParts link_sql_parts(Engine engine, const TableInfo& child, const TableInfo& parent,
                            const std::vector<std::string>& from_columns, const std::vector<std::string>& to_columns) {
  const QuoteIdent quote = engine_quoting(engine);
  std::vector<std::string> listed;
  std::vector<std::string> filled;
  std::vector<std::string> parent_to_child;
  std::vector<std::string> child_to_parent;
  std::vector<std::string> grouped;
  for (std::size_t i = 0; i < from_columns.size() && i < to_columns.size(); ++i) {
    const std::string from = quote(from_columns[i]);
    const std::string to = quote(to_columns[i]);
    listed.push_back(from);
    // A row with a NULL in any link column is kept out of the sample: it refers to no parent, so
    // it must not count as an orphan.
    filled.push_back(from + " IS NOT NULL");
    parent_to_child.push_back("p." + to + " = c." + from);
    child_to_parent.push_back("c." + from + " = p." + to);
    grouped.push_back("s." + from);
  }
  // Filled by position, so the order here must follow the field order of LinkSqlParts; swapping
  // two strings would still compile. child_sample starts empty because it is built from the
  // finished fragments just below.
  LinkSqlParts parts{qualify_name(child, quote),
                     qualify_name(parent, quote),
                     fmt::format("{}", fmt::join(listed, ", ")),
                     fmt::format("{}", fmt::join(filled, " AND ")),
                     fmt::format("{}", fmt::join(parent_to_child, " AND ")),
                     fmt::format("{}", fmt::join(child_to_parent, " AND ")),
                     fmt::format("{}", fmt::join(grouped, ", ")),
                     {}};
  parts.child_sample =
      sample_select_sql(engine, parts.child_list, parts.child_table, parts.filled, std::nullopt, kLinkSampleRows);
  return parts;
}

// Passes every statement without looking at it. It still counts as a gate, so pass_read_gate
// doesn't fail for want of one.
ReadGate reads_as_user() {
  return [](std::string_view, std::span<const ParamValue>, std::chrono::nanoseconds) -> Result<void> { return {}; };
}

// The gate shares ownership of the driver but holds the runtime by reference, so the runtime must
// outlive it.
ReadGate read_only_gate(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, Engine engine,
                        std::optional<bool> type_code) {
  return [&runtime, driver = std::move(driver), engine, type_code](
             std::string_view sql, std::span<const ParamValue> values, std::chrono::nanoseconds limit) {
    // Made anew for each call, so no plan carries over from one statement to the next.
    StatementPlans plans;
    // Known from the kept catalog, the plan's round trip doesn't scan the types again each read.
    if (type_code) plans.know_type_code(*type_code);
    // Checked as it runs: the check's own plan reaches the statistics too.
    return confirm_read_stays_inside(runtime, *driver, engine, limit, map_statement(sql), values, &plans);
  };
}

// An unset gate is an internal error, so a forgotten gate stops the read instead of letting it
// through.
Result<void> pass_read_gate(const LinkReads& reads, std::string_view sql, std::span<const ParamValue> values,
                            std::chrono::nanoseconds limit) {
  if (!reads.stays_inside) return fail(AppError::internal("a row read without its read gate"));
  return reads.stays_inside(sql, values, limit);
}

// The task owns its driver handle and table, so it doesn't depend on the caller's objects while it
// runs.
Result<TableStructure> structure_within(TaskRuntime& runtime, std::shared_ptr<SqlDriver> driver, TableInfo table,
                                        std::chrono::seconds limit, std::string_view timed_out) {
  return driver_call_within<TableStructure>(
      runtime, limit, [driver = std::move(driver), table = std::move(table)] { return driver->table_structure(table); },
      timed_out);
}

// Differs from read_table_structure only in its timeout text, kept short here because value_check
// puts the name of the step into its own note.
Result<TableStructure> read_side_structure(const LinkReads& reads, const TableInfo& table) {
  return structure_within(reads.runtime, reads.driver, table, kLinkReadLimit, "timed out");
}

Result<TableStructure> read_table_structure(const LinkReads& reads, const TableInfo& table) {
  return structure_within(reads.runtime, reads.driver, table, kLinkReadLimit,
                          "reading the table's structure timed out");
}

// Compares spelling exactly, and a node without a column list fails. An empty list of columns
// passes, so callers must check for emptiness themselves.
bool table_has_columns(const DataMap& map, std::string_view node_id, const std::vector<std::string>& columns) {
  const auto listed = map.columns.find(std::string(node_id));
  if (listed == map.columns.end()) return false;
  return std::ranges::all_of(columns, [&](const std::string& column) {
    return std::ranges::find(listed->second, column) != listed->second.end();
  });
}

// Fails only when a hidden column is involved or the gate refuses; every other obstacle, a timeout
// included, comes back as inconclusive. The hidden check precedes the structure reads and the SQL,
// so a refused column is never queried.
Result<CheckedLink> value_check(const LinkReads& reads, std::string_view at,
                                const std::vector<std::string>& from_columns,
                                const std::vector<std::string>& to_columns, const HiddenColumns& hidden,
                                const DataMap& map, std::string_view from, std::string_view to) {
  const MapNode* child_node = find_node(map, from);
  const MapNode* parent_node = find_node(map, to);
  if (child_node == nullptr || parent_node == nullptr)
    return inconclusive("one of the tables is no longer in the database");
  const std::optional<TableInfo> child = table_ref_of_node(*child_node);
  const std::optional<TableInfo> parent = table_ref_of_node(*parent_node);
  if (!child || !parent) return inconclusive("only tables can be checked");
  if (!table_has_columns(map, from, from_columns) || !table_has_columns(map, to, to_columns))
    return inconclusive("those columns can't be checked");
  if (auto refused = hidden_reason(hidden, child_node->name, from_columns)) return fail(std::move(*refused));
  if (auto refused = hidden_reason(hidden, parent_node->name, to_columns)) return fail(std::move(*refused));

  // Starts without evidence, even for a link already in the map: the returned link carries only
  // what this check proves.
  Edge link{edge_id(from, to, from_columns, to_columns), std::string(from), std::string(to), {}};
  // Must stay ahead of pair_problem and link_sql_parts: the first would index past a shorter
  // to_columns, and the second would silently drop the unpaired columns.
  if (from_columns.empty() || from_columns.size() != to_columns.size())
    return inconclusive("the two sides name different numbers of columns", link);
  auto child_structure = read_side_structure(reads, *child);
  auto parent_structure = read_side_structure(reads, *parent);
  if (!child_structure) return inconclusive(step_failure_note("the table structure", child_structure.error()), link);
  if (!parent_structure) return inconclusive(step_failure_note("the table structure", parent_structure.error()), link);
  if (auto problem = pair_problem(*child_structure, *parent_structure, from_columns, to_columns))
    return inconclusive(std::move(*problem), link);

  const std::string sql = check_statement(link_sql_parts(reads.engine, *child, *parent, from_columns, to_columns));
  if (auto passed = pass_read_gate(reads, sql); !passed) return fail(redact_error(hidden, passed.error()));
  auto rows = run_read_only(reads.runtime, *reads.driver, reads.engine, kLinkReadLimit,
                            [&](SqlSession& session) { return catalog_rows(session, map_statement(sql)); });
  if (!rows) {
    if (rows.error().kind == ErrorKind::timeout)
      return inconclusive("timed out after " + seconds_of(kLinkReadLimit) + " s", link);
    return inconclusive(step_failure_note("the check", redact_error(hidden, rows.error())), link);
  }
  const std::int64_t checked = cell_count(*rows, 0);
  const std::int64_t orphans = cell_count(*rows, 1);
  // An empty child table, or one with only NULLs in the link columns, has no orphans either;
  // without this test it would pass as confirmed.
  if (checked == 0) return inconclusive("no rows with a value to check", link);
  // Clamped at 0 because a negative count would turn into a huge number when cast to unsigned.
  const auto count = [](std::int64_t n) {
    return format_thousands(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
  };
  // A single orphan contradicts the link. With 40 rows checked and 3 unmatched, the detail reads
  // "3 of 40 values have no row in" and the parent's name.
  if (orphans != 0) {
    std::string detail = count(orphans) + " of " + count(checked) + " values have no row in " + parent_node->name;
    return CheckedLink{std::move(link),
                       VerifyOutcome{VerifyOutcome::Contradicted{checked, orphans, std::move(detail)}}};
  }
  Evidence evidence{EvidenceKind::verified_values,
                    "checked " + count(checked) + " values: every one has a row in " + parent_node->name, from_columns,
                    to_columns, std::string(at)};
  // Copied into the link first, then moved into the outcome, so both carry the same evidence; the
  // other order would store an emptied one.
  link.evidence.push_back(evidence);
  return CheckedLink{std::move(link), VerifyOutcome{VerifyOutcome::Confirmed{checked, std::move(evidence)}}};
}

// Follows the link's own direction, with link.from as the child, whichever way round the caller
// named the two tables.
Result<CheckedLink> verify_known_edge(const LinkReads& reads, std::string_view at, const HiddenColumns& hidden,
                                      const DataMap& map, const Edge& link) {
  const Evidence* evidence = paired_column_evidence(link);
  if (evidence == nullptr)
    return inconclusive("this link has no columns to compare (it comes from a view, routine or trigger)");
  return value_check(reads, at, evidence->from_columns, evidence->to_columns, hidden, map, link.from, link.to);
}

namespace {

// Returns the column as the map spells it, not as it was asked for, because table_has_columns
// later compares exactly and the name is quoted into SQL.
std::optional<std::string> column_named_like(const std::vector<std::string>& columns, std::string_view wanted) {
  const auto found = std::ranges::find_if(
      columns, [&](const std::string& column) { return equals_ignoring_ascii_case(column, wanted); });
  return found == columns.end() ? std::nullopt : std::optional<std::string>(*found);
}

// The first child column named like a reference to the parent, with the parent column it names.
std::optional<std::pair<std::string, std::string>> named_reference(const HiddenColumns& hidden, const DataMap& map,
                                                                   std::string_view child, std::string_view parent) {
  const MapNode* parent_node = find_node(map, parent);
  if (parent_node == nullptr || map.columns.empty()) return std::nullopt;
  const auto child_columns = map.columns.find(std::string(child));
  const auto parent_columns = map.columns.find(std::string(parent));
  if (child_columns == map.columns.end() || parent_columns == map.columns.end()) return std::nullopt;
  for (const std::string& column : child_columns->second) {
    const std::optional<ReferenceStem> stem = reference_stem(column);
    if (!stem) continue;
    const std::vector<std::string> tables = plural_candidates(stem->stem);
    // The column's stem must lead to this parent's table name. A stem whose candidates include
    // "customers" fits a table called Customers, as case is ignored.
    if (std::ranges::none_of(
            tables, [&](const std::string& name) { return equals_ignoring_ascii_case(name, parent_node->name); }))
      continue;
    std::optional<std::string> key;
    // Candidates are tried in the order given and the first that exists in the parent wins. If
    // none does, key ends up empty and the next child column is tried.
    for (const std::string& name : stem->parent_columns) {
      if ((key = column_named_like(parent_columns->second, name))) break;
    }
    // A pair with a hidden side is passed over instead of refused, so a later visible column can
    // still be found.
    if (!key || is_hidden_column(hidden, column) || is_hidden_column(hidden, *key)) continue;
    return std::pair{column, *key};
  }
  return std::nullopt;
}

}  // namespace

Result<CheckedLink> verify_edge(const LinkReads& reads, std::string_view at, const HiddenColumns& hidden,
                                const DataMap& map, std::string_view first, std::string_view second) {
  // The first link that joins the two tables in either direction and names columns decides the
  // result; later ones aren't tried, even if this check is inconclusive.
  for (const Edge& link : map.edges) {
    const bool joins = (link.from == first && link.to == second) || (link.from == second && link.to == first);
    const bool has_columns =
        std::ranges::any_of(link.evidence, [](const Evidence& item) { return !item.from_columns.empty(); });
    if (joins && has_columns) return verify_known_edge(reads, at, hidden, map, link);
  }
  // Reached only when no such link exists. The first table is tried as the child before the
  // second, so that direction wins if both have a fitting column.
  for (const auto& [child, parent] : {std::pair{first, second}, std::pair{second, first}}) {
    if (auto pair = named_reference(hidden, map, child, parent))
      return value_check(reads, at, {pair->first}, {pair->second}, hidden, map, child, parent);
  }
  const auto name_of = [&](std::string_view id) {
    const MapNode* node = find_node(map, id);
    return node == nullptr ? std::string{} : node->name;
  };
  return inconclusive(fmt::format("no column of {} or {} is named like a reference to the other: nothing to compare",
                                  name_of(first), name_of(second)));
}

}  // namespace pelmar
