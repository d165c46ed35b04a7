// What explain_query checks before a plan is read, and the statement text it
// hands the engine: the estimated plan's text, and for a measured plan which
// engines, servers and connections allow it. Pure: nothing is sent to a
// database, every refusal is a queryError naming the way out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct ExplainOption;
struct StatementAnalysis;
struct ToolContext;

// "(options, format text when none is named) statement".
std::string pg_explain_text(std::vector<ExplainOption> options, std::string_view statement);

// The embedded-ANALYZE check, then the text of an estimated plan.
Result<std::string> explain_inner_statement(std::string_view sql, Engine engine);

// The text to run for a measured plan, or why it can't be measured.
// `analysis`: that of `sql`, when the caller made one.
Result<std::string> check_explain_analyze(const ToolContext& context, std::string_view sql,
                                          const StatementAnalysis* analysis = nullptr);

}  // namespace pelmar
