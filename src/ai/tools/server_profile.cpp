/*
 * Profiles one table column: row, NULL and distinct counts, minimum and maximum, percentiles and
 * the ten most frequent values. profile_column_tool resolves the table and column, lets
 * profile_sample_clause choose the rows and profile_statements write the SQL, and passes the
 * statements through the policy guard and the read check before main_read runs them. If the main
 * statistics fail for a reason other than a timeout, a plain count takes their place. The values
 * then go two ways: masked into the JSON text, and as read into the ui report. Both are filled by
 * walking one flat list, so the order of its entries must match everywhere.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/assistant_read.hpp"
#include "ai/tools/server_tool_args.hpp"
#include "ai/tools/server_tool_frame.hpp"
#include "ai/tools/server_tools.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "records/server_info.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kFirstRowsSampled = 100000;
constexpr std::size_t kProfileTextChars = 20000;
constexpr std::string_view kCountsOnlyNote = "This type can't be compared or grouped here, so only counts are given.";
constexpr std::string_view kNoTopValuesNote = "This type can't be grouped here, so there are no top values.";

// The same fraction is held as text for the SQL and as a number for the offset arithmetic. The two
// must agree, because the engine decides which one is used.
struct Percentile {
  std::string_view label;
  std::string_view fraction;
  double value;
};
constexpr Percentile kPercentiles[] = {
    {"p05", "0.05", 0.05}, {"p25", "0.25", 0.25}, {"p50", "0.5", 0.5}, {"p75", "0.75", 0.75}, {"p95", "0.95", 0.95}};

// part × 1000 ÷ whole, rounded half away from zero, ÷ 10; 0 for an empty whole.
double percent_of(std::int64_t part, std::int64_t whole) {
  if (whole < 1) return 0;
  // Multiplying by 1000 before rounding keeps one decimal: 1 of 3 gives 333.3, rounds to 333 and
  // returns 33.3.
  return std::round(static_cast<double>(part) * 1000.0 / static_cast<double>(whole)) / 10.0;
}

// The first statistics row is read by position: total, non-null, distinct, minimum, maximum. With
// counts_only set it has just the first two. An absent top means the grouping query failed, while
// an empty one means it ran and found no rows.
struct ProfileRows {
  std::vector<ResultRow> statistics;
  std::optional<std::vector<ResultRow>> top;
  std::vector<std::pair<std::string, Json>> percentiles;
  bool counts_only = false;
};

struct ProfileStatements {
  std::string full;
  std::string counts;
  std::string top;
  std::optional<std::string> percentiles;  // postgres and mssql
  std::string offset_format;               // the others: {0} the offset
};

// Expects column already quoted and from as a complete FROM clause, since both are spliced in as
// they are. The order of the selected columns is a contract with main_read and
// profile_column_tool, which fetch the cells by index.
ProfileStatements profile_statements(Engine engine, const std::string& column, const std::string& from) {
  ProfileStatements statements;
  // COUNT(*) counts all rows and COUNT of a column skips NULLs, so the difference of the first two
  // cells is the number of NULLs.
  statements.full = fmt::format(
      "SELECT COUNT(*) AS total_rows, COUNT({0}) AS non_null, COUNT(DISTINCT {0}) AS distinct_values, MIN({0}) AS "
      "min_value, MAX({0}) AS max_value {1}",
      column, from);
  statements.counts = fmt::format("SELECT COUNT(*) AS total_rows, COUNT({}) AS non_null {}", column, from);
  const std::string select_list = fmt::format("{} AS value, COUNT(*) AS n", column);
  // Rows with NULL form a group of their own here, so NULL can appear among the top values.
  const std::string tail = fmt::format("{} GROUP BY {} ORDER BY COUNT(*) DESC", from, column);
  statements.top = engine == Engine::mssql ? fmt::format("SELECT TOP 10 {} {}", select_list, tail)
                                           : fmt::format("SELECT {} {} LIMIT 10", select_list, tail);
  if (engine == Engine::postgres || engine == Engine::mssql) {
    std::string items;
    for (const Percentile& p : kPercentiles) {
      items += items.empty() ? "" : ", ";
      // In postgres this is an aggregate that yields one row. In SQL Server it is a window
      // function that needs OVER () and repeats the result on each row, which is why that
      // statement is cut to TOP 1. The discrete form picks a value that occurs in the column.
      items += engine == Engine::postgres
                   ? fmt::format("percentile_disc({}) WITHIN GROUP (ORDER BY {}) AS {}", p.fraction, column, p.label)
                   : fmt::format("PERCENTILE_DISC({}) WITHIN GROUP (ORDER BY {}) OVER () AS {}", p.fraction, column,
                                 p.label);
    }
    statements.percentiles = fmt::format("SELECT {}{} {}", engine == Engine::postgres ? "" : "TOP 1 ", items, from);
  } else {
    // Ends right after OFFSET and a blank, so that a row number can be appended. NULLs are
    // filtered out because the offset is computed from the non-null count.
    statements.offset_format =
        fmt::format("SELECT {0} AS v {1} WHERE {0} IS NOT NULL ORDER BY {0} LIMIT 1 OFFSET ", column, from);
  }
  return statements;
}

// Gives the zero-based position of a percentile among the sorted non-null values: 101 values at
// 0.25 give 25, and 10 values at 0.95 give 8.55, hence 8. Expects at least one value; main_read
// returns earlier when there is none.
std::int64_t percentile_offset(std::int64_t non_null, double fraction) {
  const double offset = std::floor(static_cast<double>(non_null - 1) * fraction);
  if (std::isnan(offset)) return 0;
  // The largest int64 rounds up to 2^63 as a double, which no longer fits the type. Comparing with
  // >= therefore catches it before the cast below, which would be undefined.
  if (offset >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(offset);
}

// Only a failure of the first statement is an error. Whatever fails later leaves its part out, and
// the caller gets the rows gathered so far.
Result<ProfileRows> main_read(SqlSession& session, const ProfileStatements& statements, bool orderable) {
  ProfileRows rows;
  auto statistics = catalog_rows(session, statements.full);
  if (!statistics) return fail(std::move(statistics).error());
  rows.statistics = std::move(*statistics);
  auto top = catalog_rows(session, statements.top);
  // Leaves top absent and skips the percentiles as well; the caller turns the absence into a note.
  if (!top) return rows;
  rows.top = std::move(*top);
  const std::int64_t non_null =
      rows.statistics.empty() ? 0 : json_as_i64(cell_at(rows.statistics.front(), 1)).value_or(0);
  // With no non-null value there is nothing to rank, and a column that is neither numeric nor
  // temporal gets no percentiles.
  if (non_null < 1 || !orderable) return rows;
  if (statements.percentiles) {
    auto found = catalog_query(session, *statements.percentiles);
    if (found && !found->rows.empty()) {
      const ResultRow& first = found->rows.front();
      // Labels come from the column aliases of the statement, p05 to p95. Both lengths bound the
      // loop, so a row shorter than its header is not read past its end.
      for (std::size_t at = 0; at < found->columns.size() && at < first.size(); ++at) {
        rows.percentiles.emplace_back(found->columns[at], first[at]);
      }
    }
    return rows;
  }
  for (const Percentile& p : kPercentiles) {
    // One query for each percentile; one that fails or finds nothing is left out and the others
    // still count.
    auto found = catalog_rows(session, statements.offset_format + std::to_string(percentile_offset(non_null, p.value)));
    if (found && !found->empty() && !found->front().empty()) {
      rows.percentiles.emplace_back(std::string(p.label), found->front().front());
    }
  }
  return rows;
}

// Removes nulls and empty objects or arrays at the top level. Zeros and empty strings stay, so a
// null count of 0 is still reported while the missing minimum of an all-NULL column disappears.
Json drop_empty_entries(Json object) {
  for (auto it = object.begin(); it != object.end();) {
    const bool empty = it->is_null() || ((it->is_object() || it->is_array()) && it->empty());
    // erase returns the following iterator, so the loop must not advance again after a removal.
    it = empty ? object.erase(it) : std::next(it);
  }
  return object;
}

}  // namespace

// An exact match anywhere in the table beats one that differs in case: with columns "ID" and "id",
// asking for "id" finds the second. The pointer leads into the structure passed in and is valid as
// long as that lives.
const StructColumn* find_table_column(const TableStructure& structure, std::string_view wanted) {
  for (const StructColumn& column : structure.columns) {
    if (column.name == wanted) return &column;
  }
  for (const StructColumn& column : structure.columns) {
    if (equals_ignoring_ascii_case(column.name, wanted)) return &column;
  }
  return nullptr;
}

bool is_numeric_type(std::string_view type) {
  const std::string lowered = unicode_lower(type);
  // Must come before the word search, because "interval" contains "int".
  if (lowered.find("interval") != std::string::npos) return false;
  for (const std::string_view word :
       {"int", "numeric", "decimal", "real", "double", "float", "money", "serial", "number"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// Matches parts of the type name, so "timestamp" and "datetime" both qualify through "time".
bool is_temporal_type(std::string_view type) {
  const std::string lowered = unicode_lower(type);
  return lowered.find("date") != std::string::npos || lowered.find("time") != std::string::npos ||
         lowered.find("year") != std::string::npos;
}

// Returns the FROM clause for all statements together with the note that tells the reader which
// rows were counted. Outside production the whole table is read and there is no note.
ProfileSample profile_sample_clause(Engine engine, std::string_view table, std::string_view column, bool production,
                                    std::optional<std::int64_t> estimate) {
  if (!production) return {fmt::format("FROM {}", table), std::nullopt};
  if (engine == Engine::postgres || engine == Engine::mssql) {
    if (!estimate || *estimate <= kFirstRowsSampled) {
      return {fmt::format("FROM {}", table),
              fmt::format("Production connection: the table is small (about {} rows), so all of it was read.",
                          estimate.value_or(0))};
    }
    // Aims at about 100000 rows: an estimate of 2,000,000 gives 5 percent. The lower bound of 0.01
    // takes hold above one billion rows.
    double percent =
        std::clamp(static_cast<double>(kFirstRowsSampled) / static_cast<double>(*estimate) * 100.0, 0.01, 100.0);
    // Four decimals are kept, so 3,000,000 rows give 3.3333, and the same number stands in the SQL
    // and in the note.
    percent = std::round(percent * 10000.0) / 10000.0;
    const std::string sample = engine == Engine::postgres ? fmt::format("TABLESAMPLE SYSTEM ({})", percent)
                                                          : fmt::format("TABLESAMPLE SYSTEM ({} PERCENT)", percent);
    return {fmt::format("FROM {} {}", table, sample),
            fmt::format("Production connection: a TABLESAMPLE SYSTEM sample of {}% of about {} rows (≈{} rows, "
                        "block-level, so values clustered on disk are over- or under-represented). Counts are of the "
                        "sample.",
                        percent, *estimate, kFirstRowsSampled)};
  }
  // The inner query selects just the profiled column under its own name, so the outer statements
  // can refer to it as they would in the table itself. LIMIT stands inside, which bounds the rows
  // before anything is counted or sorted.
  return {fmt::format("FROM (SELECT {} FROM {} LIMIT {}) sample_rows", column, table, kFirstRowsSampled),
          fmt::format("Production connection: the first {} rows the server returned ({} has no TABLESAMPLE) — not a "
                      "random sample. Counts are of those rows.",
                      kFirstRowsSampled, engine == Engine::sqlite ? "SQLite" : "MySQL")};
}

Result<ToolCallResult> profile_column_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ProfileArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  SqlDriver& driver = *context.sql;
  auto table = resolve_table_arg(driver, arguments);
  if (!table) return fail(std::move(table).error());
  auto structure = agent_table_columns(driver, *table);
  if (!structure) return fail(std::move(structure).error());
  // Points into structure, which therefore has to stay alive until the function ends.
  const StructColumn* column = find_table_column(*structure, trim_unicode_white_space(args->column));
  if (column == nullptr) {
    return fail(
        AppError::query(fmt::format("{} has no column “{}” (describe_table lists them)", table->name, args->column)));
  }
  const QuoteIdent quote = dialect_for(driver.engine()).quote_ident;
  // Quotes the name as the catalog spells it and not as the caller typed it, since a quoted
  // identifier can be case-sensitive.
  const std::string quoted_column = quote(column->name);
  const std::string quoted_table = qualify_name(*table, quote);
  const Engine engine = context.connection.engine;
  const bool production = context.connection.is_production;
  std::optional<std::int64_t> estimate;
  // The estimate costs an extra read and serves to size a TABLESAMPLE, so it is fetched just for
  // production connections on the two engines that use one.
  if (production && (engine == Engine::postgres || engine == Engine::mssql)) {
    const std::optional<std::string> named =
        table->schema ? std::optional(fmt::format("{}.{}", *table->schema, table->name)) : std::optional(table->name);
    auto stats = read_server(context, [&named](SqlSession& session) { return session.table_stats(named); });
    if (!stats) return fail(std::move(stats).error());
    if (!stats->empty()) estimate = stats->front().rows;
  }
  const ProfileSample sample = profile_sample_clause(engine, quoted_table, quoted_column, production, estimate);
  const ProfileStatements statements = profile_statements(engine, quoted_column, sample.from);
  const bool orderable = is_numeric_type(column->data_type) || is_temporal_type(column->data_type);

  std::vector<std::string> guarded = {statements.full, statements.top};
  if (statements.percentiles) {
    guarded.push_back(*statements.percentiles);
  } else if (orderable) {
    // Offset 0 stands in for all five percentile queries, which differ in nothing but that number.
    guarded.push_back(statements.offset_format + "0");
  }
  const RedactionPolicy policy = redaction_policy_from_profile(context.connection.assistant);
  // The statements are the tool's own and every value of a hidden column is
  // masked below; the guard would refuse them for naming it, so only its
  // counts could never be had.
  bool touches_hidden = is_redacted_name(policy, column->name);
  if (touches_hidden) guarded.clear();
  for (const std::string& statement : guarded) {
    auto hidden = policy_guard(*context.runtime, context.read_limit, *context.policy_cache, context.connection,
                               context.sql, statement);
    if (!hidden) return fail(std::move(hidden).error());
    // One statement that touches hidden data is enough; later ones can't reset the flag.
    touches_hidden = touches_hidden || *hidden;
  }
  // Copies the flag, so it has to be defined after the guard loop has settled it. When hidden data
  // is involved, errors are replaced through hidden_read_failure before they are returned.
  const auto hide = [touches_hidden](AppError error) {
    return touches_hidden ? hidden_read_failure(std::move(error)) : std::move(error);
  };
  // As every read of the assistant's: what the statements read and call stays in this session (a foreign table's
  // scan, a view's routine would not).
  std::vector<std::string> reads = {statements.full, statements.top, statements.counts};
  if (statements.percentiles) {
    reads.push_back(*statements.percentiles);
  } else if (orderable) {
    reads.push_back(statements.offset_format + "0");
  }
  for (const std::string& statement : reads) {
    auto inside = confirm_read_stays_inside(*context.runtime, driver, engine, context.read_limit, statement, {});
    if (inside) continue;
    // A statement the server can't plan can't run either: the read answers with what remains.
    if (inside.error().db) continue;
    if (inside.error().kind == ErrorKind::timeout) return fail(read_timeout_error(whole_seconds(context.read_limit)));
    return fail(hide(std::move(inside).error()));
  }
  // All the main statements run within one read_server call, on the same session.
  auto read = read_server(context, [&](SqlSession& session) { return main_read(session, statements, orderable); });
  ProfileRows rows;
  if (read) {
    rows = std::move(*read);
  } else {
    AppError error = hide(std::move(read).error());
    // A timeout ends the call at once instead of starting another read. Other failures, such as a
    // type without MIN or DISTINCT, go on to the counts.
    if (error.kind == ErrorKind::timeout) return fail(std::move(error));
    auto counts = read_server(context, [&](SqlSession& session) { return catalog_rows(session, statements.counts); });
    if (!counts) return fail(hide(std::move(counts).error()));
    rows.statistics = std::move(*counts);
    rows.counts_only = true;
  }

  // Static, so that the reference below has a lasting object to bind to when no row came back;
  // total and non_null then fall to 0.
  static const ResultRow kNoRow;
  const ResultRow& first = rows.statistics.empty() ? kNoRow : rows.statistics.front();
  const std::int64_t total = json_as_i64(cell_at(first, 0)).value_or(0);
  const std::int64_t non_null = json_as_i64(cell_at(first, 1)).value_or(0);
  const std::int64_t nulls = total - non_null;
  const double null_pct = percent_of(nulls, total);
  const std::optional<std::int64_t> distinct = rows.counts_only ? std::nullopt : json_as_i64(cell_at(first, 2));

  // Flattens every cell value into a one-column table: minimum, maximum, percentiles, then top
  // values. The model and the report below step through it with at in this same order, so a change
  // here must be made in both.
  std::vector<std::vector<Json>> values;
  if (!rows.counts_only) {
    values.push_back({cell_at(first, 3)});
    values.push_back({cell_at(first, 4)});
  }
  for (const auto& [label, value] : rows.percentiles) values.push_back({value});
  if (rows.top) {
    for (const ResultRow& row : *rows.top) values.push_back({row.empty() ? Json(nullptr) : row.front()});
  }
  // Copied before redact_result masks values, so the report keeps the values as read while the
  // model takes the masked ones.
  const std::vector<std::vector<Json>> unmasked = values;
  const MaskingSummary summary = redact_result(policy, std::nullopt, {column->name}, values);

  const std::string table_label = table->schema ? fmt::format("{}.{}", *table->schema, table->name) : table->name;
  const std::string column_label = fmt::format("{}.{}", table_label, column->name);
  Json model{
      {"column", column_label}, {"type", column->data_type}, {"rows", total}, {"nulls", nulls}, {"nullPct", null_pct}};
  if (distinct) model["distinct"] = *distinct;
  std::size_t at = 0;
  if (!rows.counts_only) {
    model["min"] = values[at++][0];
    model["max"] = values[at++][0];
  }
  Json percentiles = Json::object();
  for (const auto& [label, value] : rows.percentiles) percentiles[label] = values[at++][0];
  model["percentiles"] = std::move(percentiles);
  Json top10 = Json::array();
  if (rows.top) {
    for (const ResultRow& row : *rows.top) {
      const std::int64_t count = json_as_i64(cell_at(row, 1)).value_or(0);
      // The share is taken of all rows, NULLs included, and not of the non-null ones.
      top10.push_back(Json{{"value", values[at++][0]}, {"count", count}, {"pct", percent_of(count, total)}});
    }
  }
  model["top10"] = std::move(top10);
  if (production) model["sample"] = sample.note.value_or("");
  // Tested first because top is absent in this case as well, and the second note would then
  // describe too little of what is missing.
  if (rows.counts_only) {
    model["note"] = kCountsOnlyNote;
  } else if (!rows.top) {
    model["note"] = kNoTopValuesNote;
  }
  if (auto note = masking_note(summary)) model["redacted"] = *note;

  Json report_rows = Json::array();
  report_rows.push_back(Json::array({"rows", total}));
  report_rows.push_back(Json::array({"NULLs", fmt::format("{} ({}%)", nulls, null_pct)}));
  if (distinct) report_rows.push_back(Json::array({"distinct", *distinct}));
  // The second walk starts over, this time through the unmasked copy.
  at = 0;
  if (!rows.counts_only) {
    report_rows.push_back(Json::array({"min", unmasked[at++][0]}));
    report_rows.push_back(Json::array({"max", unmasked[at++][0]}));
  }
  for (const auto& [label, value] : rows.percentiles) report_rows.push_back(Json::array({label, unmasked[at++][0]}));
  if (rows.top) {
    for (const ResultRow& row : *rows.top) {
      report_rows.push_back(
          Json::array({fmt::format("top · {}×", json_as_i64(cell_at(row, 1)).value_or(0)), unmasked[at++][0]}));
    }
  }
  ToolCallResult result;
  // Empty entries are dropped before clipping, so they take no room from the limit. The report is
  // not clipped.
  result.text = clip_chars(compact_json(drop_empty_entries(std::move(model))), kProfileTextChars);
  result.ui =
      report_result(fmt::format("Profile of {}", column_label), sample.note,
                    Json::array({report_column("statistic", "text"), report_column(column->name, column->data_type)}),
                    std::move(report_rows));
  return result;
}

}  // namespace pelmar
