/*
 * Answers explain_query: it takes the statement out of what was written, checks it, reads an
 * estimated or measured plan, and returns the plan as text for the model and as a table for the
 * panel. The checks run before the plan is read, and the order matters, because a measured plan
 * executes the statement. Whether the connection hides data is settled early and then affects
 * three things: ANALYZE is dropped, error messages are replaced and plan rows are masked. One
 * analysis of the inner statement is shared by the checks that accept it.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/explain_checks.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "commands/explain_command.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/readonly/read_start.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/query_records.hpp"
#include "sql_text/statement_analysis.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Limits on different things: the rows are cut for both the panel and the text, the characters
// only for the text the model reads.
constexpr std::size_t kPlanRows = 500;
constexpr std::size_t kPlanChars = 30000;

// Never less than 1, so a limit under a second isn't reported as "0 seconds".
std::uint64_t limit_seconds(const ToolContext& context) {
  return std::max<std::uint64_t>(1, whole_seconds(context.read_limit));
}

// Runs on the read-only runner, which also gets the turn's stop signal. Only a timeout is
// reworded, to tell the model what to try next; other errors are returned as they came, for the
// caller to decide whether they may be shown.
Result<RowsPage> measured_plan(const ToolContext& context, const std::string& text) {
  auto plan = run_read_only(*context.runtime, *context.sql, context.connection.engine, context.read_limit, context.stop,
                            [&text](SqlSession& session) { return session.explain(text); });
  if (!plan && plan.error().kind == ErrorKind::timeout) {
    return fail(AppError::timeout(fmt::format(
        "the EXPLAIN ANALYZE took longer than {} seconds and was cancelled — explain it without analyze, or narrow "
        "the query",
        limit_seconds(context))));
  }
  return plan;
}

// Three outcomes come back from estimated_plan_within: an error, an empty optional when the time
// ran out, and a plan. The empty one must be tested before the double dereference at the end.
Result<RowsPage> estimated_plan(const ToolContext& context, const std::string& statement) {
  auto text = explain_inner_statement(statement, context.connection.engine);
  if (!text) return fail(std::move(text).error());
  auto plan = estimated_plan_within(*context.runtime, context.sql, std::move(*text), context.read_limit);
  if (!plan) return fail(std::move(plan).error());
  if (!*plan) {
    return fail(AppError::timeout(fmt::format(
        "the EXPLAIN took longer than {} seconds and was abandoned — explain it without ANALYZE, or narrow the query",
        limit_seconds(context))));
  }
  return std::move(**plan);
}

// Strings are taken without JSON quotes, so plan lines read as the server wrote them, and null
// becomes empty text. Invalid UTF-8 is replaced, because dump would otherwise throw on it.
std::string cell_text(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<ToolCallResult> explain_query_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ExplainArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  const Engine engine = context.connection.engine;
  // The written text and the statement inside it (most often the same),
  // each analysed once for every check of it.
  const std::string_view written = trim_unicode_white_space(args->sql);
  const StatementAnalysis written_analysis = analyse_statement(written, engine);
  // Checked on the text as written, before the options are split off, so what stands in front of
  // the statement is judged too.
  if (auto refused = check_read_start(written, engine, &written_analysis)) {
    return fail(AppError::query(std::move(*refused)));
  }
  auto split = split_explain_options(args->sql, engine, args->analyze);
  if (!split) return fail(std::move(split).error());
  const std::string statement = split->first;
  // When nothing was split off, the first analysis is reused and inner_analysis stays empty. The
  // reference picks the one that belongs to `statement`.
  const bool as_written = statement == written;
  const StatementAnalysis inner_analysis = as_written ? StatementAnalysis{} : analyse_statement(statement, engine);
  const StatementAnalysis& analysis = as_written ? written_analysis : inner_analysis;
  // Running the statement could print what the connection hides.
  const bool hiding = policy_hides_anything(redaction_policy_from_profile(context.connection.assistant));
  // Dropping ANALYZE doesn't fail the call: an estimated plan is read instead, and a note is put
  // in front of the answer further down.
  const bool analyze = split->second && !hiding;
  // Given the inner statement, not the written one, together with the analysis that matches it.
  // The result, whether hidden data is involved, is needed again when the plan fails.
  auto hidden = policy_guard(*context.runtime, context.read_limit, *context.policy_cache, context.connection,
                             context.sql, statement, nullptr, &analysis);
  if (!hidden) return fail(std::move(hidden).error());
  if (auto refusal = subquery_explain_refusal(engine, statement, *hidden)) return fail(std::move(*refusal));
  // The clock starts before the checks that the read stays inside, so the elapsed time covers them
  // as well as the plan.
  const auto started = std::chrono::steady_clock::now();
  Result<RowsPage> plan = fail(AppError::internal("not run"));
  const auto confirm_inside = [&] {
    return confirm_read_stays_inside(*context.runtime, *context.sql, engine, context.read_limit, statement, {}, nullptr,
                                     &analysis);
  };
  if (analyze) {
    auto text = check_explain_analyze(context, statement, &analysis);
    if (!text) return fail(std::move(text).error());
    // ANALYZE runs the statement.
    if (auto inside = confirm_inside(); !inside) return fail(std::move(inside).error());
    plan = measured_plan(context, *text);
  } else {
    // MariaDB may evaluate the statement's expressions while it plans.
    if (engine == Engine::mysql) {
      if (auto inside = confirm_inside(); !inside) {
        return fail(std::move(inside).error());
      }
    }
    plan = estimated_plan(context, statement);
  }
  if (!plan) {
    // The server's message might quote a value; the gate's own refusal doesn't.
    if ((*hidden || hiding) && plan.error().kind != ErrorKind::timeout && plan.error().db) {
      return fail(hidden_read_failure(plan.error()));
    }
    return fail(std::move(plan).error());
  }
  // Must come before the rows are used, since both the text and the panel's table are built from
  // them.
  if (hiding) mask_plan_rows(statement, plan->rows);
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (plan->rows.size() > kPlanRows) plan->rows.resize(kPlanRows);
  std::string plan_text;
  // A single column is a plan printed line by line, so its cells are joined with line breaks. With
  // several columns the names matter, and the whole table is written as JSON.
  if (plan->columns.size() == 1) {
    for (const auto& row : plan->rows) {
      if (!plan_text.empty()) plan_text += "\n";
      plan_text += row.empty() ? std::string() : cell_text(row[0]);
    }
  } else {
    Json names = Json::array();
    for (const ColumnBrief& column : plan->columns) names.push_back(column.name);
    // The rows are copied here, not moved, because the panel's table still needs them.
    plan_text =
        Json{{"columns", std::move(names)}, {"rows", plan->rows}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (analyze) {
    plan_text = fmt::format(
        "Measured plan (EXPLAIN ANALYZE: the statement ran inside a read-only transaction that was rolled back; {} ms "
        "in total):\n{}",
        elapsed_ms, plan_text);
  }
  // Put in front, so that clipping a long plan cuts the plan's end and not the note.
  if (split->second && hiding) plan_text = analyze_dropped_note() + "\n" + plan_text;
  ToolCallResult result;
  result.text = clip_chars(plan_text, kPlanChars);
  result.ui = Json{{"kind", "table"},
                   {"sql", args->sql},
                   {"columns", column_type_json(plan->columns)},
                   {"rows", std::move(plan->rows)},
                   {"truncated", false},
                   {"plan", true},
                   {"analyzed", analyze},
                   {"elapsedMs", elapsed_ms}};
  return result;
}

}  // namespace pelmar
