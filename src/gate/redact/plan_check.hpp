// What PostgreSQL's own plan says a statement reads, judged against the
// connection's hidden columns: the second gate, after the textual check.
// The planner expands views and resolves every alias, so a disguise the
// text check cannot attribute still shows up here as a column, a whole
// row, a function, an operator or a relation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

struct PolicyCatalog;
struct RedactionPolicy;

// The refusal for the output of EXPLAIN (VERBOSE, FORMAT JSON), or nothing
// when every node reads only visible columns through built-in functions and
// operators. A plan of an unexpected shape is refused.
std::optional<AppError> postgres_plan_refusal(const nlohmann::json& explained, const RedactionPolicy& policy,
                                              const PolicyCatalog& catalog);

// The refusal when the server couldn't confirm what a statement reads.
AppError unconfirmed_reads_error();
// The refusals of what the server reports a statement reads (its plan, or
// SQLite's authorizer).
AppError engine_hidden_column_error();
AppError engine_whole_row_error();
AppError engine_function_error(std::string_view name);
AppError engine_operator_error(std::string_view name);
// An operator whose operands' types don't tell it from one of the database's own.
AppError engine_unresolved_operator_error(std::string_view name);
AppError engine_relation_error(std::string_view name);
// Statistics of columns not shown to be kept to tables that hide nothing.
AppError unkept_statistics_error();
// A routine of the database the plan reaches without a call: `via` is how
// ("the cast to t", "the check of the domain d"), empty for a direct call.
AppError engine_reached_routine_error(std::string_view name, std::string_view via);
// A change to a table whose triggers are the database's own.
AppError engine_trigger_error(std::string_view table);

// The top-level conjuncts of a deparsed condition: `((a) AND (b))` gives
// "(a)" and "(b)"; any other form is one conjunct.
std::vector<std::string> plan_conjuncts(std::string_view condition);

// Built-in functions of PostgreSQL an agent's statement may call on a
// connection with hidden columns (none dumps tables, runs text or shows
// other sessions).
bool is_allowed_postgres_function(std::string_view name);
// The functions of that list that compute from their arguments alone.
std::span<const std::string_view> allowed_postgres_functions();

}  // namespace pelmar
