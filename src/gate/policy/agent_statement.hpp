// What an agent's statement may bring back on a connection that hides
// columns, whatever tool sent it: the explain it may have (never ANALYZE,
// on MariaDB and SQL Server no subquery over a table with hidden columns),
// and the masking of what the server says besides rows (notices, plan
// constants, the reason a result was masked). Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct PolicyCatalog;
struct RedactionPolicy;

// Redact patterns, or only names and numbers shared.
bool policy_hides_anything(const RedactionPolicy& policy);

// An explain an agent asked for, as it may run on a connection that hides
// columns: `statement` is what the gate checks, `plan_text` what the
// driver explains (the statement with the options kept, none of them
// running it).
struct AgentExplain {
  std::string statement;
  std::string plan_text;
  bool analyze_dropped = false;
};

// The agent's text (with or without EXPLAIN and its options) as such an
// explain, or the refusal of options this check can't read.
Result<AgentExplain> agent_explain(std::string_view sql, Engine engine);

// MariaDB and SQL Server run some subqueries while they plan: on those
// engines a statement naming a table with hidden columns and holding a
// subquery is not explained.
std::optional<AppError> subquery_explain_refusal(Engine engine, std::string_view statement, bool names_hidden_table);

// The refusal of an EXPLAIN text sent to the query tool, or nothing.
std::optional<AppError> explain_through_query_refusal(std::string_view sql);

// The gate's refusal of a change, with what to write instead when the
// change names a hidden column or a table with hidden columns.
AppError change_refusal(const AppError& refusal, const RedactionPolicy& policy, const PolicyCatalog* catalog,
                        std::string_view sql);

// The note that stands in an answer where ANALYZE was left out.
std::string analyze_dropped_note();

// Whether the statement names a hidden column (by the catalog or a redact
// pattern) rather than only a relation whose name happens to match one.
bool mentions_hidden_column(const RedactionPolicy& policy, const PolicyCatalog* catalog, std::string_view sql);

// The server's notices of a statement on a connection that hides
// anything: a routine or trigger can print what it read, so none is shown,
// only how many there were. An empty list stays empty.
void mask_notices(const RedactionPolicy& policy, nlohmann::json& messages);

// The quoted literals of a plan that the statement itself doesn't hold
// (values the planner computed or folded) become "‹redacted›", in a plan
// text or in every text cell.
std::string masked_plan_text(std::string_view statement, std::string_view text);
void mask_plan_rows(std::string_view statement, std::vector<std::vector<nlohmann::json>>& rows);

}  // namespace pelmar
