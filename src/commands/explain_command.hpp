// explain_query: the plan of one read statement, estimated on the tab's
// session or the connection, or measured by the server operations'
// EXPLAIN ANALYZE (MeasuredExplain, a managed state that subsystem
// registers). Also the EXPLAIN text checks it shares with the assistant's
// explain tool and the measured-plan command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/ops_replies.hpp"

namespace pelmar {

enum class Engine;
struct ExplainRequest;
struct RowsPage;

struct MeasuredExplain {
  // Runs the statement once under EXPLAIN ANALYZE in a transaction that is
  // rolled back, with its own guards, audit record and tab-session handling.
  std::function<Result<MeasuredPlan>(const CallingWindow& window, std::string_view connection_id, std::string_view sql,
                                     const std::optional<std::string>& tab_id, bool buffers, bool tab_in_transaction,
                                     bool production_confirmed)>
      explain_analyze_body;
};

CommandSpec explain_query_command();

// The statement inside an EXPLAIN text and whether the text asks for
// ANALYZE (`analyze_by_default` unless the text says so): the keyword
// removed; on PostgreSQL its option list parsed; on MySQL a leading ANALYZE
// word removed; trailing semicolons removed.
Result<std::pair<std::string, bool>> split_explain_options(std::string_view sql, Engine engine,
                                                           bool analyze_by_default);

// Refuses a PostgreSQL option list that asks for ANALYZE of a statement
// that changes data.
Result<void> check_pg_analyze_allowed(const ExplainRequest& request);

// The measured plan as rows under the one column "QUERY PLAN": a row per
// line of a MySQL tree, else one row with the whole plan.
RowsPage measured_plan_to_rows(const MeasuredPlan& measured);

}  // namespace pelmar
