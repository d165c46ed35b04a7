// Whether a text is planned with the begin of a read behind the planning
// guard, as an MCP read without hidden-column patterns asks it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "gate/read_tx/read_only_runner.hpp"

namespace pelmar::test {

// False where the guard failed and nothing was planned; an error where no
// guard could be made or the server refused the plan itself.
inline Result<bool> planned_behind_walk_guard(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql) {
  Result<std::optional<KeptModelGuard>> guard = planning_begin_guard(runtime, driver, kReadCheckLimit, sql);
  if (!guard) return fail(std::move(guard).error());
  if (!*guard) return fail(AppError::internal("no guard made"));
  const OwnStatementWithValues& statement = (*guard)->statement;
  const BeginAsks asks{{}, PlanAlong{sql, true, statement.sql, (*guard)->sums, statement.params}};
  return run_read_only(
      runtime, driver, Engine::postgres, kReadCheckLimit, {},
      [&](SqlSession& session) -> Result<bool> {
        const std::optional<Result<VerbosePlan>> plan = session.planned_with_begin();
        if (!plan) return fail(AppError::internal("no plan asked"));
        if (!*plan && !is_plan_guard_failed(plan->error())) return fail(plan->error());
        return plan->has_value();
      },
      RollbackOn::before_answer, asks);
}

}  // namespace pelmar::test
