/*
 * Asks the database engine what a statement would read and refuses it when the answer touches
 * something the redaction policy or catalog hides. The entry point picks a check by engine:
 * PostgreSQL returns a plan as JSON that is judged elsewhere, while SQLite returns a list of
 * accesses that is judged here. An answer that can't be obtained or understood is a refusal too.
 * Database errors have their messages masked before they leave.
 */
#include "ai/policy/engine_gate.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/redact/error_masking.hpp"
#include "ai/redact/name_patterns.hpp"
#include "ai/redact/plan_check.hpp"
#include "ai/redact/policy_catalog.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "drivers/mod/driver.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// SQLite's built-in functions that compute from their arguments alone;
// full-text helpers, MATCH, extension loading and file access are outside.
constexpr auto kSqliteFunctions = std::to_array<std::string_view>({
    "->",
    "->>",
    "abs",
    "acos",
    "asin",
    "atan",
    "avg",
    "ceil",
    "ceiling",
    "char",
    "coalesce",
    "cos",
    "count",
    "cume_dist",
    "date",
    "datetime",
    "dense_rank",
    "exp",
    "first_value",
    "floor",
    "format",
    "glob",
    "group_concat",
    "hex",
    "ifnull",
    "iif",
    "instr",
    "json",
    "json_array",
    "json_array_length",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_object",
    "json_quote",
    "json_type",
    "json_valid",
    "julianday",
    "lag",
    "last_value",
    "lead",
    "length",
    "like",
    "likelihood",
    "likely",
    "ln",
    "log",
    "log10",
    "log2",
    "lower",
    "ltrim",
    "max",
    "min",
    "mod",
    "nth_value",
    "ntile",
    "nullif",
    "percent_rank",
    "pi",
    "pow",
    "power",
    "printf",
    "quote",
    "random",
    "rank",
    "replace",
    "round",
    "row_number",
    "rtrim",
    "sign",
    "sin",
    "sqrt",
    "strftime",
    "string_agg",
    "substr",
    "substring",
    "sum",
    "tan",
    "time",
    "total",
    "trim",
    "trunc",
    "typeof",
    "unicode",
    "unixepoch",
    "unlikely",
    "upper",
});
// SQLite relations that show stored values outside the columns named.
constexpr auto kSqliteValueRelations = std::to_array<std::string_view>({"sqlite_stat4", "sqlite_stat3"});

Result<void> confirm_postgres(SqlDriver& driver, TimeLimit limit, const RedactionPolicy& policy,
                              const PolicyCatalog& catalog, std::string_view sql) {
  // One round trip: the driver pipelines the read-only transaction around
  // the explain, which goes as one statement of the extended protocol.
  const auto millis = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  // The limit is rounded up to whole milliseconds and kept at 1 or more: 2.3 ms becomes 3, and
  // zero becomes 1.
  Result<std::string> explained = driver.verbose_plan(sql, millis);
  // A database message can quote names or values from the statement or the data, so it is masked
  // before the caller sees it.
  if (!explained) return fail(hide_db_message(explained.error()));
  // Parsing runs with exceptions off, so malformed text gives a discarded value. The next step
  // turns that into a refusal, because a plan that can't be read confirms nothing.
  const nlohmann::json plan = nlohmann::json::parse(*explained, nullptr, false);
  if (plan.is_discarded()) return fail(unconfirmed_reads_error());
  if (std::optional<AppError> refusal = postgres_plan_refusal(plan, policy, catalog)) return fail(std::move(*refusal));
  return {};
}

// Works from the accesses the driver reports for the statement, so there is no plan to parse.
// Unlike the PostgreSQL check, it passes no time limit on to the driver.
Result<void> confirm_sqlite(SqlDriver& driver, const RedactionPolicy& policy, const PolicyCatalog& catalog,
                            std::string_view sql) {
  Result<std::vector<PreparedAccess>> accesses = driver.prepared_accesses(sql);
  if (!accesses) return fail(hide_db_message(accesses.error()));
  if (std::optional<AppError> refusal = sqlite_access_refusal(*accesses, policy, catalog)) {
    return fail(std::move(*refusal));
  }
  return {};
}

}  // namespace

// Goes through the accesses in order and returns the first refusal. An empty optional means that
// no access was objected to, which is also the result for an empty list.
std::optional<AppError> sqlite_access_refusal(const std::vector<PreparedAccess>& accesses,
                                              const RedactionPolicy& policy, const PolicyCatalog& catalog) {
  for (const PreparedAccess& access : accesses) {
    // Names are compared in lower case, as the lists above are written: ABS is looked up as abs.
    const std::string object = unicode_lower(access.object);
    switch (access.kind) {
      case PreparedAccess::Kind::read: {
        const std::string column = unicode_lower(access.column);
        // The column is judged by name alone, whatever table it belongs to, and before its
        // relation. A read that breaks both rules is therefore reported as a hidden column.
        if (catalog.hidden_columns.contains(column) || matches_any_pattern(policy.redact, column)) {
          return engine_hidden_column_error();
        }
        if (catalog.uncheckable_relations.contains(object) ||
            std::ranges::find(kSqliteValueRelations, object) != kSqliteValueRelations.end()) {
          return engine_relation_error(object);
        }
        break;
      }
      case PreparedAccess::Kind::function:
        // The catalog's routines are refused even when they share a name with a listed built-in,
        // so abs is turned down if the catalog holds an abs. Any name outside the list is refused
        // as well, such as load_extension, so a new SQLite function stays refused until it is
        // added.
        if (catalog.routines.contains(object) ||
            std::ranges::find(kSqliteFunctions, object) == kSqliteFunctions.end()) {
          return engine_function_error(object);
        }
        break;
      // One access of a kind that can't be classified refuses the whole statement, even if the
      // accesses before it passed.
      case PreparedAccess::Kind::other: return unconfirmed_reads_error();
    }
  }
  return std::nullopt;
}

Result<void> confirm_statement_reads(SqlDriver& driver, Engine engine, TimeLimit limit, const RedactionPolicy& policy,
                                     const PolicyCatalog& catalog, std::string_view sql) {
  // Only PostgreSQL and SQLite are asked. For the other three engines success means that no engine
  // check ran here, not that the reads were confirmed.
  switch (engine) {
    case Engine::postgres: return confirm_postgres(driver, limit, policy, catalog, sql);
    case Engine::sqlite: return confirm_sqlite(driver, policy, catalog, sql);
    case Engine::mysql:
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace pelmar
