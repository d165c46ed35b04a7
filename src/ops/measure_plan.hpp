// Measured plans: one read statement run once on a given session inside a
// transaction of its own that is always rolled back, with the plan the
// server measured. The caller chooses the session, checks the request and
// bounds the time; measure_plan only guards the statement again and says
// whether the session came back clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"
#include "records/ops_replies.hpp"

namespace pelmar {

enum class Engine;

inline constexpr std::string_view kMeasuredPlanEngines =
    "Measured plans (ANALYZE) are available on PostgreSQL, MySQL 8.0.18+ / MariaDB and SQL Server. Use Explain for "
    "the estimated plan.";
inline constexpr std::string_view kSingleReadOnly =
    "ANALYZE runs the statement, and only a single read statement may be run that way: this one changes data or "
    "schema, or calls a function with side effects. Explain it without ANALYZE.";
inline constexpr std::string_view kTransactionOpen =
    "This tab has a transaction open. ANALYZE runs inside a transaction of its own that is rolled back, which would "
    "end yours: COMMIT or ROLLBACK first, or explain it without ANALYZE.";

struct MeasureRequest {
  std::string_view statement;  // without EXPLAIN and trailing semicolons
  std::chrono::nanoseconds limit;
  Engine engine;
  bool mariadb = false;
  bool buffers = false;  // PostgreSQL only
};

struct MeasureOutcome {
  Result<MeasuredPlan> plan;
  // The session has no transaction left open and no statistics switched on.
  bool clean = true;
};

// Blocks the calling task; the session is borrowed for the whole call.
MeasureOutcome measure_plan(SqlSession& session, const MeasureRequest& request);

// The statement checks measure_plan repeats whatever its caller checked.
bool is_single_read(std::string_view statement, Engine engine);

struct CollectedRun {
  std::vector<ResultRow> plan_rows;  // rows of the result sets the test accepted
  std::uint64_t other_rows = 0;      // counted, never kept
  std::vector<std::string> messages;
};
using ResultSetTest = std::function<bool(const std::vector<ColumnBrief>& columns)>;

Result<CollectedRun> collect_plan_rows(SqlSession& session, std::string_view sql, const ResultSetTest& accept);
Result<void> exec_statement(SqlSession& session, std::string_view sql);

// One column whose name holds "showplan" in any ASCII case.
bool is_showplan_result(const std::vector<ColumnBrief>& columns);
// The first cell of each row (text as it is, other values as JSON), one per line.
std::string join_first_cells(const std::vector<ResultRow>& rows);

}  // namespace pelmar
