/*
 * Runs SQL from the model as a gated read and splits the outcome in two: a text for the model,
 * made under the connection's redaction policy, and a ui payload with the rows as read. Both tools
 * parse their arguments, read up to a row cap and take the first result set. The model's text is
 * built before the rows are moved into the payload, and that order has to stay.
 */
#include <utility>

#include <fmt/format.h>

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/result_masking.hpp"
#include "helpers/uuid.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kQueryRows = 1000;
// The key "truncatedAt5000" in the chart's answer spells out this number, so the two have to
// change together.
constexpr std::uint64_t kChartRows = 5000;
constexpr std::size_t kChartSampleRows = 5;

// Gives null when the raw answer is no object or has no messages, so the ui always carries the
// key.
Json messages_of(const Json& raw) {
  if (raw.is_object()) {
    if (const auto found = raw.find("messages"); found != raw.end()) return *found;
  }
  return nullptr;
}

}  // namespace

Result<ToolCallResult> run_query_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<SqlArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto read = run_hidden_gated_read(context, args->sql, kQueryRows);
  if (!read) return fail(std::move(read).error());
  ResultSet set = first_result_set(read->raw);
  const RedactionPolicy policy = redaction_policy_from_profile(context.connection.assistant);
  ToolCallResult result;
  // Has to come before the ui is filled, because columns and rows are moved out of set there.
  result.text = assistant_result_json(set, context.row_limit, read->raw, read->elapsed_ms, policy);
  result.ui = Json{{"kind", "table"},
                   {"sql", args->sql},
                   {"columns", std::move(set.columns)},
                   {"rows", std::move(set.rows)},
                   {"truncated", set.truncated},
                   {"messages", messages_of(read->raw)},
                   {"elapsedMs", read->elapsed_ms}};
  return result;
}

Result<ToolCallResult> create_chart_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ChartArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  if (!args->spec.is_object()) return fail(AppError::query("spec must be a Vega-Lite JSON object"));
  // The rows travel beside the spec, so data of its own is dropped. The object check above must
  // come first: erasing by key throws on other JSON types.
  args->spec.erase("data");
  auto read = run_hidden_gated_read(context, args->sql, kChartRows);
  if (!read) return fail(std::move(read).error());
  ResultSet set = first_result_set(read->raw);
  auto chart_id = new_uuid_v4();
  if (!chart_id) return fail(std::move(chart_id).error());
  const std::vector<std::string> names = column_names_of(set.columns);
  // A copy of at most five rows, fewer if the result is shorter. Masking works on this copy, so
  // the rows for the ui stay as read.
  std::vector<std::vector<Json>> sample(
      set.rows.begin(), set.rows.begin() + static_cast<std::ptrdiff_t>(std::min(set.rows.size(), kChartSampleRows)));
  const MaskingSummary summary =
      redact_result(redaction_policy_from_profile(context.connection.assistant), std::nullopt, names, sample);
  // Counted now, since set.rows is moved away below.
  const std::size_t received = set.rows.size();
  Json model{{"columns", names}, {"rows", received}, {"sample", std::move(sample)}, {"truncatedAt5000", set.truncated}};
  if (auto note = masking_note(summary)) model["redacted"] = *note;
  if (set.truncated) {
    model["warning"] = fmt::format(
        "TRUNCATED: the query returned more than {0} rows and the chart shows only the first {0}, so it is incomplete "
        "(the user sees a \"showing first {0} rows\" banner). Aggregate in SQL (GROUP BY, date truncation, bucketing) "
        "and call create_chart again, or tell the user the chart is partial.",
        received);
  }
  ToolCallResult result;
  // By default dump throws on invalid UTF-8; the replace handler writes a replacement character
  // instead, so odd bytes in a cell don't cost the whole answer.
  result.text = model.dump(-1, ' ', false, Json::error_handler_t::replace);
  result.pending = *chart_id;
  result.ui = Json{{"kind", "chart"},
                   {"chartId", *chart_id},
                   {"title", args->title},
                   {"description", args->description ? Json(*args->description) : Json(nullptr)},
                   {"sql", args->sql},
                   {"spec", std::move(args->spec)},
                   {"columns", std::move(set.columns)},
                   {"rows", std::move(set.rows)},
                   {"truncated", set.truncated}};
  return result;
}

}  // namespace pelmar
