#include "gate/policy/engine_gate.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/plan_check.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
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

// More distinct words than this and the text is refused rather than looked
// up as type names (one array element per word).
constexpr std::size_t kMaxTypeWords = 2000;

// Every run of name characters of the text, as written and lower-cased: a
// type the planner folded out of the plan (an IMMUTABLE cast of a literal)
// is still named in the text.
std::optional<std::vector<PlanName>> type_words(std::string_view sql) {
  std::set<std::string> words;
  std::size_t at = 0;
  while (at < sql.size()) {
    if (!is_ascii_word_byte(sql[at]) && sql[at] != '$') {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < sql.size() && (is_ascii_word_byte(sql[at]) || sql[at] == '$')) ++at;
    const std::string_view word = sql.substr(start, at - start);
    if (word.size() > 63 || is_ascii_digit(word[0])) continue;
    words.emplace(word);
    words.insert(ascii_lowered(word));
  }
  if (words.size() > kMaxTypeWords) return std::nullopt;
  std::vector<PlanName> names;
  for (const std::string& word : words) names.push_back(PlanName{"", word});
  return names;
}

AppError too_many_words_error() {
  return AppError::query(
      "This statement has more than 2000 distinct words, too many to check against the types it might cast to on a "
      "connection with hidden columns, so it doesn't run; send a shorter statement.");
}

// The routines the plan reaches, looked up in the catalog; fail closed when
// the plan can't be read or the catalog can't be.
Result<void> confirm_postgres_routines(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                       const PolicyCatalog& catalog, const nlohmann::json& plan, std::string_view sql,
                                       const StatementPlans& plans) {
  std::optional<PlanCalls> calls = plan_calls(plan);
  if (!calls) return fail(unconfirmed_reads_error());
  // The plan check told each operator from the database's own by its
  // operands' types: what is left is a built-in.
  calls->operators.clear();
  // The calls a plan shows were judged by name against the database's own
  // routines; only casts, domains and types reach code unseen.
  if (!catalog.type_code) return {};
  std::optional<std::vector<PlanName>> words = type_words(sql);
  if (!words) return fail(too_many_words_error());
  for (PlanName& word : *words) {
    if (std::ranges::find(calls->types, word) == calls->types.end()) calls->types.push_back(std::move(word));
  }
  if (calls->functions.empty() && calls->operators.empty() && calls->types.empty()) return {};
  Result<RoutineAttribution> attribution = pg_routine_attribution_for(runtime, driver, limit, *calls, plans);
  if (!attribution) return fail(unconfirmed_reads_error());
  if (std::optional<AppError> refusal = hidden_routine_refusal(*attribution, catalog)) {
    return fail(std::move(*refusal));
  }
  return {};
}

// The statement's class: the analysis' where there is one, else read anew.
StatementClass class_of(std::string_view sql, Engine engine, const StatementAnalysis* analysis) {
  return analysis != nullptr ? analysis->code.statement_class : classify_sql(sql, engine);
}

Result<void> confirm_postgres(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, const RedactionPolicy& policy,
                              const PolicyCatalog& catalog, std::string_view sql, StatementPlans& plans,
                              const StatementAnalysis* analysis) {
  // One round trip: the driver pipelines the read-only transaction around
  // the explain, which goes as one statement of the extended protocol.
  const auto millis = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  plans.know_type_code(catalog.type_code);
  if (!names_routine_or_view(catalog, sql, analysis)) plans.know_names_no_routine(sql);
  Result<VerbosePlan> explained = plans.plan(runtime, driver, sql, millis);
  if (!explained) {
    // The walk before the plan refuses in its own words, which quote no value.
    if (!explained.error().db && explained.error().kind == ErrorKind::queryError)
      return fail(std::move(explained).error());
    AppError masked = hide_db_message(explained.error());
    // The server plans no schema change, so what one reads is never confirmed.
    if (masked.kind == ErrorKind::queryError && class_of(sql, Engine::postgres, analysis) == StatementClass::ddl) {
      masked.message +=
          " A schema change can't be planned, so on a connection with hidden columns it doesn't run for an agent; "
          "leave it to the user.";
    }
    return fail(std::move(masked));
  }
  const std::shared_ptr<const nlohmann::json> parsed = plans.parsed(*explained);
  const nlohmann::json& plan = *parsed;
  if (plan.is_discarded()) return fail(unconfirmed_reads_error());
  if (std::optional<AppError> refusal = postgres_plan_refusal(plan, policy, catalog)) return fail(std::move(*refusal));
  return confirm_postgres_routines(runtime, driver, limit, catalog, plan, sql, plans);
}

Result<void> confirm_sqlite(SqlDriver& driver, const RedactionPolicy& policy, const PolicyCatalog& catalog,
                            std::string_view sql) {
  Result<std::vector<PreparedAccess>> accesses = driver.prepared_accesses(sql);
  if (!accesses) return fail(hide_db_message(accesses.error()));
  if (std::optional<AppError> refusal = sqlite_access_refusal(*accesses, policy, catalog)) {
    return fail(std::move(*refusal));
  }
  return {};
}

// MariaDB plans no statement for the gate: the catalog says what its words
// reach. A table with triggers runs code no check reads on a change, as
// PostgreSQL's own do. Read inside the read's transaction where the call has one.
Result<void> confirm_mariadb(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, std::string_view sql,
                             SqlSession* read_session, const StatementAnalysis* analysis) {
  Result<MariaRelations> reached = mariadb_relations_reached(runtime, driver, limit, sql, read_session, analysis);
  if (!reached) return fail(unconfirmed_reads_error());
  if (reached->refusal) return fail(AppError::query(std::move(*reached->refusal)));
  if (!reached->triggered.empty() && class_of(sql, Engine::mysql, analysis) != StatementClass::read) {
    return fail(engine_trigger_error(reached->triggered.front()));
  }
  return {};
}

}  // namespace

std::optional<AppError> sqlite_access_refusal(const std::vector<PreparedAccess>& accesses,
                                              const RedactionPolicy& policy, const PolicyCatalog& catalog) {
  for (const PreparedAccess& access : accesses) {
    const std::string object = unicode_lower(access.object);
    switch (access.kind) {
      case PreparedAccess::Kind::read: {
        const std::string column = unicode_lower(access.column);
        if (catalog.hidden_columns.contains(column) || matches_any_pattern(policy.redact, column)) {
          return engine_hidden_column_error();
        }
        if (catalog.uncheckable_relations.contains(object) || catalog.hidden_feeds.contains(object) ||
            std::ranges::find(kSqliteValueRelations, object) != kSqliteValueRelations.end()) {
          return engine_relation_error(object);
        }
        break;
      }
      case PreparedAccess::Kind::function:
        if (catalog.routines.contains(object) ||
            std::ranges::find(kSqliteFunctions, object) == kSqliteFunctions.end()) {
          return engine_function_error(object);
        }
        break;
      case PreparedAccess::Kind::other: return unconfirmed_reads_error();
    }
  }
  return std::nullopt;
}

std::optional<AppError> hidden_routine_refusal(const RoutineAttribution& attribution, const PolicyCatalog& catalog) {
  if (!attribution.undescribed.empty()) return engine_function_error(attribution.undescribed.front());
  for (const RoutineFacts& routine : attribution.routines) {
    if (routine.via.empty() && catalog.plain_routines.contains(unicode_lower(routine.name))) continue;
    // A listed extension routine that computes from its arguments alone (a cast, an operator, an aggregate's step)
    // carries no value but theirs, which the column checks judge as they judge a built-in's.
    if (extension_routine_computes_only(routine.extension, routine.signature)) continue;
    if (!routine.built_in) return engine_reached_routine_error(routine.schema + "." + routine.name, routine.via);
  }
  return std::nullopt;
}

Result<void> confirm_statement_reads(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit limit,
                                     const RedactionPolicy& policy, const PolicyCatalog& catalog, std::string_view sql,
                                     StatementPlans* plans, const StatementAnalysis* analysis) {
  StatementPlans own;
  analysis = analysis_for(analysis, engine);
  switch (engine) {
    case Engine::postgres:
      return confirm_postgres(runtime, driver, limit, policy, catalog, sql, plans != nullptr ? *plans : own, analysis);
    case Engine::sqlite: return confirm_sqlite(driver, policy, catalog, sql);
    case Engine::mysql:
      return confirm_mariadb(runtime, driver, limit, sql, plans != nullptr ? plans->read_session() : nullptr, analysis);
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace pelmar
