// Whether a text is planned with the begin of a read behind the planning
// guard, as an MCP read without hidden-column patterns asks it.
#pragma once

#include <memory>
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
inline Result<bool> planned_behind_walk_guard_once(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                                                   bool& summed) {
  Result<std::optional<KeptModelGuard>> guard = planning_begin_guard(runtime, driver, kReadCheckLimit, sql);
  if (!guard) return fail(std::move(guard).error());
  if (!*guard) return fail(AppError::internal("no guard made"));
  const OwnStatementWithValues& statement = (*guard)->statement;
  summed = (*guard)->sums;
  const BeginAsks asks{{}, PlanAlong{sql, true, statement.sql, (*guard)->sums, statement.params}};
  return run_read_only(
      runtime, driver, Engine::postgres, kReadCheckLimit, {},
      [&](SqlSession& session) -> Result<bool> {
        const std::optional<Result<VerbosePlan>> plan = session.planned_with_begin();
        if (!plan) return fail(AppError::internal("no plan asked"));
        if (!*plan && !is_plan_guard_failed(plan->error())) return fail(plan->error());
        // As the gates do, which judge by the model the guard vouched for.
        if (*plan) {
          if (const std::shared_ptr<const PlanningModel> model = kept_planning_model(driver)) {
            (void)confirmed_with_begin(session, *model);
          }
        }
        return plan->has_value();
      },
      RollbackOn::before_answer, asks);
}

// A guard of the snapshot alone fails where another test's write moved the
// server's snapshot: judged afresh, as a call is then, the next guard sums
// the catalog.
inline Result<bool> planned_behind_walk_guard(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql) {
  bool summed = false;
  Result<bool> planned = planned_behind_walk_guard_once(runtime, driver, sql, summed);
  if (!planned || *planned || summed) return planned;
  (void)confirm_planning_stays_inside(runtime, driver, kReadCheckLimit, sql);
  return planned_behind_walk_guard_once(runtime, driver, sql, summed);
}

}  // namespace pelmar::test
