/*
 * Keeps the last plan obtained and answers from it while the same text is asked for, calling the
 * driver otherwise.
 */
#include "read_tx/statement_plans.hpp"

#include <utility>

namespace pelmar {

void StatementPlans::know_type_code(bool type_code) { type_code_ = type_code; }

Result<VerbosePlan> StatementPlans::plan(SqlDriver& driver, std::string_view sql, std::chrono::milliseconds limit) {
  if (holds(sql)) return *plan_;
  Result<VerbosePlan> asked = fail(AppError::internal("not planned"));
  // With the type code known, only the plan itself has to be asked for.
  if (type_code_) {
    Result<std::string> json = driver.verbose_plan(sql, limit);
    if (json)
      asked = VerbosePlan{std::move(*json), *type_code_};
    else
      asked = fail(std::move(json).error());
  } else {
    asked = driver.verbose_plan_and_type_code(sql, limit);
  }
  // An error is the caller's to judge; only a plan is kept.
  if (asked) {
    // Text and plan change together; a failure leaves the earlier pair in place.
    sql_ = std::string(sql);
    plan_ = *asked;
  }
  return asked;
}

bool StatementPlans::holds(std::string_view sql) const { return plan_ && sql_ == sql; }

}  // namespace pelmar
