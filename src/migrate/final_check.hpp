// The last check of a generated script before it is shown and before an
// apply token can exist for it: code objects must be code-object scripts,
// every other statement passes the DDL guard, the guard's lexer and the
// general splitter agree on the count (not on SQL Server), and each single
// statement is a form the generator emits. Pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/plan.hpp"
#include "migrate/diff_store.hpp"

namespace pelmar {

using CheckedScript = Expected<std::vector<CheckedStatement>, std::string>;

// The selected statements of one direction in running order, or the first
// refusal's message.
CheckedScript check_plan_statements(const std::vector<PlanItem>& items,
                                    const std::optional<std::vector<std::string>>& selection, SqlEngine engine,
                                    PlanDirection direction);

// Quotes the first 200 characters of the statement, control characters blanked.
std::string final_check_message(std::string_view reason, std::string_view statement);

}  // namespace pelmar
