/*
 * Runs one statement for the assistant and turns the raw JSON of its result into the text the
 * model reads. Both entry points meet in gated_read, which trims the statement, picks the
 * redaction policy and hands read_for_agent the checks to apply; they differ in whether the
 * connection's assistant settings feed that policy. Formatting is a separate step:
 * first_result_set picks one set out of the raw JSON, then assistant_result_json clips, masks and
 * serialises it. gated_read itself does no clipping, so a caller gets the raw JSON as the read
 * returned it.
 */
#include "ai/tools/assistant_read.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/tools/tool_call.hpp"
#include "gate/policy/agent_read.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/readonly/read_start.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kCellChars = 300;

// A part that is missing or not a string becomes "?", so {"name":"id"} gives "id (?)".
std::string column_label(const Json& column) {
  const auto text = [&column](std::string_view key) {
    if (!column.is_object()) return std::string("?");
    const auto found = column.find(key);
    return found != column.end() && found->is_string() ? found->get<std::string>() : std::string("?");
  };
  return text("name") + " (" + text("type") + ")";
}

}  // namespace

Json clip_cell(const Json& value) {
  if (value.is_string()) return clip_chars(value.get_ref<const std::string&>(), kCellChars);
  return value;
}

// Gives exactly one entry per column. A column without a usable name becomes an empty string
// rather than being skipped, which keeps position i here in step with cell i of each row when the
// masking matches names to cells.
std::vector<std::string> column_names_of(const std::vector<Json>& columns) {
  std::vector<std::string> names;
  for (const Json& column : columns) {
    if (column.is_string()) {
      names.push_back(column.get<std::string>());
    } else if (column.is_object() && column.contains("name") && column["name"].is_string()) {
      names.push_back(column["name"].get<std::string>());
    } else {
      names.emplace_back();
    }
  }
  return names;
}

// A "columns" member at the top level wins over "resultSets". Members of the wrong type are
// ignored one by one, so odd input gives a partly filled set and no exception.
ResultSet first_result_set(const Json& raw) {
  const Json* chosen = nullptr;
  if (raw.is_object() && raw.contains("columns")) {
    chosen = &raw;
  } else if (raw.is_object() && raw.contains("resultSets") && raw["resultSets"].is_array() &&
             !raw["resultSets"].empty()) {
    chosen = &raw["resultSets"][0];
  }
  ResultSet set;
  // The second test matters for "resultSets", whose first element may be something other than an
  // object.
  if (chosen == nullptr || !chosen->is_object()) return set;
  if (const auto columns = chosen->find("columns"); columns != chosen->end() && columns->is_array()) {
    set.columns = columns->get<std::vector<Json>>();
  }
  if (const auto rows = chosen->find("rows"); rows != chosen->end() && rows->is_array()) {
    // A row that isn't an array is kept as an empty row, so the row count stays true to the input.
    for (const Json& row : *rows)
      set.rows.push_back(row.is_array() ? row.get<std::vector<Json>>() : std::vector<Json>());
  }
  if (const auto truncated = chosen->find("truncated"); truncated != chosen->end() && truncated->is_boolean()) {
    set.truncated = truncated->get<bool>();
  }
  return set;
}

std::string assistant_result_json(const ResultSet& set, std::uint64_t rows_to_show, const Json& raw,
                                  std::uint64_t elapsed_ms, const RedactionPolicy& policy) {
  Json labels = Json::array();
  for (const Json& column : set.columns) labels.push_back(column_label(column));
  std::vector<std::vector<Json>> shown;
  for (const auto& row : set.rows) {
    // Tested before a row is added, so a `rows_to_show` of 0 shows none.
    if (shown.size() >= rows_to_show) break;
    std::vector<Json> cells;
    for (const Json& cell : row) cells.push_back(clip_cell(cell));
    shown.push_back(std::move(cells));
  }
  // Masks `shown` in place, so it has to come before the rows are moved into the answer. Rows
  // beyond `rows_to_show` were not copied and so don't count in the summary.
  const MaskingSummary summary = redact_result(policy, std::nullopt, column_names_of(set.columns), shown);
  // Taken now because the braces below are evaluated left to right: by "rowsShownToYou" the vector
  // has already been moved from.
  const std::size_t shown_count = shown.size();
  // rowCount speaks of the rows held in `set`, not of those shown. With 200 rows held and 50 shown
  // it is 200, or the text "more than 200" when the set was truncated.
  Json answer{
      {"columns", std::move(labels)},
      {"elapsedMs", elapsed_ms},
      {"rowCount", set.truncated ? Json("more than " + std::to_string(set.rows.size())) : Json(set.rows.size())},
      {"rows", std::move(shown)},
      {"rowsShownToYou", shown_count}};
  if (raw.is_object()) {
    if (const auto messages = raw.find("messages");
        messages != raw.end() && messages->is_array() && !messages->empty()) {
      // Copied first because `raw` is const; the notices are masked in the copy and the caller's
      // JSON keeps the original text.
      answer["messages"] = *messages;
      mask_notices(policy, answer["messages"]);
    }
    if (const auto affected = raw.find("affectedRows"); affected != raw.end()) answer["affectedRows"] = *affected;
  }
  if (auto note = masking_note(summary)) answer["redacted"] = *note;
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, one bad
  // byte in a cell would make dump throw.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

StatementAnalysis assistant_read_analysis(const ToolContext& context, std::string_view sql) {
  return analyse_statement(trim_unicode_white_space(sql), context.connection.engine);
}

namespace {

// What the assistant may run: one statement that reads.
std::optional<AppError> refused_statement(std::string_view statement, Engine engine,
                                          const StatementAnalysis* analysis) {
  if (statement.empty()) return AppError::query("sql is empty");
  if (auto refused = check_read_start(statement, engine, analysis)) return AppError::query(std::move(*refused));
  // Classifying again is needed only when no analysis was handed in.
  const StatementClass statement_class =
      analysis != nullptr ? analysis->code.statement_class : classify_sql(statement, engine);
  // Every class but read is refused, and the message points the model to the tool that leaves the
  // decision with the user.
  if (statement_class != StatementClass::read) {
    return AppError::query(
        "This statement would change data or schema, and the assistant can only read. Use propose_sql to hand it to "
        "the user instead.");
  }
  return std::nullopt;
}

// One read of the assistant's, judged inside its own transaction as every
// agent's read is (agent_read.hpp): the hidden-column gate where asked,
// then the statement's own checks, the read gate and the read.
Result<AssistantRead> gated_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows,
                                 const StatementAnalysis* analysis, bool hidden_gate) {
  if (!context.sql) return fail(AppError::query("not a SQL connection"));
  const Engine engine = context.connection.engine;
  // An owned copy, since own_checks below captures it by reference. It must live until
  // read_for_agent returns, as must `engine` and `analysis`.
  const std::string statement(trim_unicode_white_space(sql));
  // Reassigned before `on` is built, so the checks and the read work from the same pointer.
  analysis = analysis_for(analysis, engine);
  // Without the hidden-column gate, the read hides nothing.
  const RedactionPolicy policy =
      hidden_gate ? redaction_policy_from_profile(context.connection.assistant) : RedactionPolicy{};
  // Stands in when the context brings no caches. It is a local, so whatever is kept in it lasts
  // for this one call.
  KeptPolicyCaches for_the_call;
  const AgentReadOn on{
      .runtime = *context.runtime,
      .driver = context.sql,
      .kept = context.policies ? *context.policies : for_the_call,
      .config = context.connection,
      .policy = policy,
      .limit = context.read_limit,
      .stop = context.stop,
      .analysis = analysis,
      .own_checks = [&] { return refused_statement(statement, engine, analysis); },
      .unversioned = context.policy_cache,
      // The tool call redacts the text the model reads; the panel shows it.
      .numbers_mode_masks = false,
  };
  // The time covers all that read_for_agent does, the checks included, and not the query alone. A
  // steady clock keeps it from going negative when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  Result<AgentReadDone> read = read_for_agent(on, statement, max_rows);
  if (!read) return fail(std::move(read).error());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return AssistantRead{std::move(read->raw), static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace

Result<AssistantRead> run_assistant_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows,
                                         const StatementAnalysis* analysis) {
  return gated_read(context, sql, max_rows, analysis, false);
}

Result<AssistantRead> run_hidden_gated_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows) {
  // Lives in this frame for the whole call, so passing its address is sound. It is made from the
  // statement trimmed in the same way as gated_read trims it.
  const StatementAnalysis analysis = assistant_read_analysis(context, sql);
  return gated_read(context, sql, max_rows, &analysis, true);
}

}  // namespace pelmar
