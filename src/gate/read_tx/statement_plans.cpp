#include "gate/read_tx/statement_plans.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kKeptParses = 8;
constexpr std::size_t kLongestKeptPlan = 64 * 1024;

}  // namespace

std::shared_ptr<const nlohmann::json> ParsedPlans::find(std::string_view text) const {
  const std::scoped_lock lock(mutex_);
  const auto found = std::ranges::find(kept_, text, [](const auto& entry) -> std::string_view { return entry.first; });
  return found == kept_.end() ? nullptr : found->second;
}

void ParsedPlans::keep(std::string_view text, std::shared_ptr<const nlohmann::json> parsed) {
  if (text.size() > kLongestKeptPlan) return;
  const std::scoped_lock lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first == text; });
  if (kept_.size() == kKeptParses) kept_.erase(kept_.begin());
  kept_.emplace_back(std::string(text), std::move(parsed));
}

void StatementPlans::know_type_code(bool type_code) { type_code_ = type_code; }

void StatementPlans::know_names_no_routine(std::string_view sql) { names_no_routine_ = std::string(sql); }

void StatementPlans::know_planned(std::string_view sql, Result<VerbosePlan> planned) {
  sql_ = std::string(sql);
  plan_ = std::move(planned);
}

Result<VerbosePlan> StatementPlans::plan(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                                         std::chrono::milliseconds limit) {
  if (holds(sql)) {
    Result<VerbosePlan> held = *plan_;
    if (held && type_code_) {
      held->own_type_code = *type_code_;
    } else if (held && read_session_ != nullptr) {
      // The planning model the begin's guard vouched for says what the
      // server's question answers by an older rule.
      const std::shared_ptr<const PlanningModel> model = kept_planning_model(driver);
      if (model && confirmed_with_begin(*read_session_, *model)) held->own_type_code = planning_type_code(*model);
    }
    return held;
  }
  if (names_no_routine_ != sql) {
    if (auto walked = confirm_planning_stays_inside(runtime, driver, limit, sql, read_session_); !walked) {
      return fail(std::move(walked).error());
    }
  }
  Result<VerbosePlan> asked = fail(AppError::internal("not planned"));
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
  if (asked) know_planned(sql, *asked);
  return asked;
}

bool StatementPlans::holds(std::string_view sql) const { return plan_ && sql_ == sql; }

std::shared_ptr<const nlohmann::json> StatementPlans::parsed(const VerbosePlan& plan) {
  if (parsed_ && parsed_text_ == plan.json) return parsed_;
  std::shared_ptr<const nlohmann::json> kept = kept_parses_ != nullptr ? kept_parses_->find(plan.json) : nullptr;
  if (!kept) {
    kept = std::make_shared<const nlohmann::json>(nlohmann::json::parse(plan.json, nullptr, false));
    if (kept_parses_ != nullptr) kept_parses_->keep(plan.json, kept);
  }
  parsed_text_ = plan.json;
  parsed_ = kept;
  return kept;
}

void StatementPlans::parse_into(ParsedPlans& kept) { kept_parses_ = &kept; }

void StatementPlans::read_on(SqlSession& session) { read_session_ = &session; }

SqlSession* StatementPlans::read_session() const { return read_session_; }

}  // namespace pelmar
