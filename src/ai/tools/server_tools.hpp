// The assistant's read-only server tools: their catalogue, the entry that
// routes a call to them, and the shared pieces of their answers (the report
// payload, byte and duration texts, the blocking tree). Every tool reads in
// its own read-only transaction on a session of its own and masks what it
// hands the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"

namespace pelmar {

struct SessionActivity;

// The server tools offered for the engine, in the agent's order; none for Redis.
nlohmann::json server_tool_list(Engine engine);

// Runs the call when the name is one of the server tools; none otherwise.
std::optional<Result<ToolCallResult>> dispatch_server_tool(const ToolContext& context, std::string_view name,
                                                           const nlohmann::json& arguments);

// {"columns", "kind": "report", "rows", "text", "title", "truncated": false}.
nlohmann::json report_result(std::string_view title, std::optional<std::string> text, nlohmann::json columns,
                             nlohmann::json rows);
nlohmann::json report_column(std::string_view name, std::string_view type);

// "?", "512 B", "1.5 kB" … "1024.0 TB".
std::string format_bytes(std::optional<std::int64_t> bytes);
// "?", "59 s", "2 min", "2 h 1 min", "1 d 1 h" (every part rounded down).
std::string format_duration(std::optional<std::int64_t> seconds);

// Column types whose values have an order worth percentiles.
bool is_numeric_type(std::string_view type);
bool is_temporal_type(std::string_view type);

// The FROM clause of a column profile and what it says of a production
// sample: TABLESAMPLE of about 100,000 rows where the engine has it and the
// table is larger, else the first 100,000 rows.
struct ProfileSample {
  std::string from;
  std::optional<std::string> note;
};
ProfileSample profile_sample_clause(Engine engine, std::string_view table, std::string_view column, bool production,
                                    std::optional<std::int64_t> estimate);

// The statement to plan (trimmed, trailing semicolons dropped) and its
// "EXPLAIN (FORMAT TEXT, COSTS TRUE) …" form; refuses anything but a read.
Result<std::pair<std::string, std::string>> explain_plan_text(std::string_view sql, Engine engine);
// The total cost of a text plan's top node ("cost=0.00..35.50" gives 35.5).
std::optional<double> plan_total_cost(std::string_view plan);

// Who blocks whom over every listed session, ten levels deep at most; each
// session's waiters are expanded once, so a cycle ends.
std::string blocking_tree_text(const std::vector<SessionActivity>& sessions);

// The sessions_and_locks answer for sessions already read: the idle filter,
// the tree, the masked session lines and the engine's hint on ending one.
ToolCallResult sessions_answer(const ToolContext& context, const std::vector<SessionActivity>& sessions,
                               bool include_idle);

// Masks statement texts the policy could not clear and, under names and
// numbers, every value outside `keep`; then secrets in every text. Whether
// the policy masked anything (secret masking alone does not count).
bool redact_session_rows(const ToolContext& context, std::vector<nlohmann::json>& rows, std::string_view statement_key,
                         const std::vector<std::string_view>& keep);

}  // namespace pelmar
