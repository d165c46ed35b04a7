// Running one statement of the assistant's own: the gates (the hidden
// columns', the read-start check, the statement class, the read's) and the
// read in one verified read-only transaction under the turn's time limit;
// and what the model and the panel get of the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/secrets/agent_text.hpp"  // clip_chars, for the tools
#include "errors/app_error.hpp"
#include "gate/policy/agent_read.hpp"  // hidden_read_failure, for the tools

namespace pelmar {

struct RedactionPolicy;
struct StatementAnalysis;
struct ToolContext;

struct AssistantRead {
  nlohmann::json raw;  // result_sets_to_json's form
  std::uint64_t elapsed_ms = 0;
};

// The statement as the read takes it (trimmed of white space), analysed
// once for the policy's gate and the read.
StatementAnalysis assistant_read_analysis(const ToolContext& context, std::string_view sql);

// The read without the hidden-column gate. At most `max_rows` rows of each
// result set are kept. `analysis`: that of the statement trimmed of white
// space.
Result<AssistantRead> run_assistant_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows,
                                         const StatementAnalysis* analysis = nullptr);

// The hidden-column gate (policy_guard), then the read, on the context's
// driver, every gate inside the read's own transaction where the engine
// lets it. A failure after the gate found a table with hidden columns comes
// as hidden_read_failure makes it.
Result<AssistantRead> run_hidden_gated_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows);

struct ResultSet {
  std::vector<nlohmann::json> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  bool truncated = false;
};

// The flat result, or the first of "resultSets"; an empty set otherwise.
ResultSet first_result_set(const nlohmann::json& raw);

// The compact JSON the model reads of a result: the first `rows_to_show`
// rows, long texts clipped, masked by the policy.
std::string assistant_result_json(const ResultSet& set, std::uint64_t rows_to_show, const nlohmann::json& raw,
                                  std::uint64_t elapsed_ms, const RedactionPolicy& policy);

// The first `n` characters and "… (+{} chars)", or the text when not longer.
// A string cell of more than 300 characters clipped; anything else copied.
nlohmann::json clip_cell(const nlohmann::json& value);
std::vector<std::string> column_names_of(const std::vector<nlohmann::json>& columns);

}  // namespace pelmar
