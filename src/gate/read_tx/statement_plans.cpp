/*
 * Supplies one call's gates with the statement's plan, its parsed JSON and its walk, doing each
 * piece of work as few times as it can. What the caller already knows is set first through the
 * know_ methods and read_on, because plan() consults it to decide what to ask the server. Parsed
 * plans are looked up in the call's own last parse, then in the shared store, and only then made.
 */
#include "gate/read_tx/statement_plans.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

// With exceptions turned off, text that isn't JSON gives a discarded value instead of throwing.
ParsedPlan::ParsedPlan(std::string_view text)
    : json_(std::make_unique<const nlohmann::json>(nlohmann::json::parse(text, nullptr, false))) {}

// Defined here because the header only forward-declares the JSON type, which the unique_ptr needs
// complete to delete.
ParsedPlan::~ParsedPlan() = default;

// A kept plan can be shared by several calls, so call_once guards the first walk. Empty `calls`
// means either that a far scan was found or that the plan couldn't be read; check `far` first.
const PlanWalk& ParsedPlan::walk() const {
  std::call_once(walked_, [this] {
    walk_.far = far_scan_of(*json_);
    if (!walk_.far) walk_.calls = plan_calls(*json_);
  });
  return walk_;
}

// The store is keyed by text alone, so a hit for another engine is analysed again and replaces the
// kept entry.
std::shared_ptr<const StatementAnalysis> analysed_once(KeptAnalyses* kept, std::string_view sql, Engine engine) {
  std::shared_ptr<const StatementAnalysis> analysis = kept != nullptr ? kept->find(sql) : nullptr;
  if (analysis && analysis->engine == engine) return analysis;
  analysis = std::make_shared<const StatementAnalysis>(analyse_statement(sql, engine));
  if (kept != nullptr) kept->keep(sql, analysis);
  return analysis;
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
    // A copy, so that setting own_type_code leaves the kept plan as it was.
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
  // When nothing was made known the optional is empty and differs from any text, so the check
  // runs. It must come before the driver is asked, as planning itself can run functions.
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

// True for a held error too, which plan() then returns without asking again.
bool StatementPlans::holds(std::string_view sql) const { return plan_ && sql_ == sql; }

// Returns a reference to a member that the next different plan replaces, so callers copy it. A
// text too long for the shared store is still remembered here for this call.
const std::shared_ptr<const ParsedPlan>& StatementPlans::parsed_plan(const VerbosePlan& plan) {
  if (parsed_ && parsed_text_ == plan.json) return parsed_;
  std::shared_ptr<const ParsedPlan> kept = kept_parses_ != nullptr ? kept_parses_->find(plan.json) : nullptr;
  if (!kept) {
    kept = std::make_shared<const ParsedPlan>(plan.json);
    if (kept_parses_ != nullptr) kept_parses_->keep(plan.json, kept);
  }
  parsed_text_ = plan.json;
  parsed_ = std::move(kept);
  return parsed_;
}

std::shared_ptr<const nlohmann::json> StatementPlans::parsed(const VerbosePlan& plan) {
  const std::shared_ptr<const ParsedPlan>& parsed = parsed_plan(plan);
  // Points at the JSON but shares ownership of the whole ParsedPlan, so it stays valid after the
  // plan is replaced or dropped from the store.
  return {parsed, &parsed->json()};
}

std::shared_ptr<const PlanWalk> StatementPlans::walked(const VerbosePlan& plan) {
  const std::shared_ptr<const ParsedPlan>& parsed = parsed_plan(plan);
  return {parsed, &parsed->walk()};
}

void StatementPlans::parse_into(ParsedPlans& kept) { kept_parses_ = &kept; }

// Only the address is held: the session must outlive its use here.
void StatementPlans::read_on(SqlSession& session) { read_session_ = &session; }

SqlSession* StatementPlans::read_session() const { return read_session_; }

}  // namespace pelmar
