// The verbose plan of one call's statement, asked of the server once for
// every gate that judges it: each reads the same EXPLAIN (VERBOSE, FORMAT
// JSON). Kept for one call only: a plan outlives no catalog change.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "gate/readonly/outside_effects.hpp"
#include "gate/readonly/plan_expression.hpp"

namespace pelmar {

class TaskRuntime;
struct StatementAnalysis;

inline constexpr std::size_t kKeptTexts = 8;
inline constexpr std::size_t kLongestKeptText = 64 * 1024;

// What one model of a catalog made of a text, by that exact text, for the
// calls after: the same text makes the same value, and a read sent again (a
// data map's sample) sends and plans the same texts while the catalog stands.
// The newest few are kept; a long text is not.
template <class Value>
class KeptByText {
 public:
  std::shared_ptr<const Value> find(std::string_view text) const {
    const std::scoped_lock lock(mutex_);
    const auto found =
        std::ranges::find(kept_, text, [](const auto& entry) -> std::string_view { return entry.first; });
    return found == kept_.end() ? nullptr : found->second;
  }
  void keep(std::string_view text, std::shared_ptr<const Value> value) {
    if (text.size() > kLongestKeptText) return;
    const std::scoped_lock lock(mutex_);
    std::erase_if(kept_, [&](const auto& entry) { return entry.first == text; });
    if (kept_.size() == kKeptTexts) kept_.erase(kept_.begin());
    kept_.emplace_back(std::string(text), std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> kept_;  // newest last
};

// What the outside-effects gate reads of a plan: a scan of a relation whose
// rows come from outside the session, else every call the plan shows (none
// where it has a shape or an expression the reading doesn't know).
struct PlanWalk {
  std::optional<FarRelation> far;
  std::optional<PlanCalls> calls;
};

// A plan's JSON, parsed (a discarded value where it isn't JSON), and walked
// at the first ask: both are its text's alone.
class ParsedPlan {
 public:
  explicit ParsedPlan(std::string_view text);
  ~ParsedPlan();
  ParsedPlan(const ParsedPlan&) = delete;
  ParsedPlan& operator=(const ParsedPlan&) = delete;

  const nlohmann::json& json() const { return *json_; }
  const PlanWalk& walk() const;

 private:
  std::unique_ptr<const nlohmann::json> json_;
  mutable std::once_flag walked_;
  mutable PlanWalk walk_;
};

using ParsedPlans = KeptByText<ParsedPlan>;
using KeptAnalyses = KeptByText<StatementAnalysis>;

// The analysis of `sql` for `engine`: the one `kept` holds for the text, or
// made now and kept there (where `kept` is given).
std::shared_ptr<const StatementAnalysis> analysed_once(KeptAnalyses* kept, std::string_view sql, Engine engine);

class StatementPlans {
 public:
  // Whether the database has casts, domains or type inputs of its own, as a
  // catalog the call confirms current says: the plan then doesn't ask.
  void know_type_code(bool type_code);
  // A catalog the call confirms current shows `sql` names no routine or
  // view: planning it runs none, and plan() doesn't ask the server first.
  void know_names_no_routine(std::string_view sql);
  // The plan of `sql` the read's own session asked with its begin, or the
  // error it answered: the gates judge by it and ask nothing more.
  void know_planned(std::string_view sql, Result<VerbosePlan> planned);
  // The plan of `sql`, with whether the database has such code: the one
  // asked before for the same text, or the server's now, once what planning
  // it could run is judged (confirm_planning_stays_inside; its refusal is
  // the answer). A plan known from the begin was judged before it.
  Result<VerbosePlan> plan(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                           std::chrono::milliseconds limit);
  bool holds(std::string_view sql) const;
  // The plan's JSON, parsed once for every gate that walks it (a discarded
  // value where it isn't JSON), and kept in `kept` where a caller gave one.
  std::shared_ptr<const nlohmann::json> parsed(const VerbosePlan& plan);
  // The plan's walk for the outside-effects gate, made once with its parse.
  std::shared_ptr<const PlanWalk> walked(const VerbosePlan& plan);
  void parse_into(ParsedPlans& kept);
  // The read's own session, inside its transaction: the gates' catalog
  // reads ask there, not on a session of their own.
  void read_on(SqlSession& session);
  SqlSession* read_session() const;

 private:
  SqlSession* read_session_ = nullptr;
  std::optional<bool> type_code_;
  std::string sql_;
  std::optional<Result<VerbosePlan>> plan_;
  std::optional<std::string> names_no_routine_;
  ParsedPlans* kept_parses_ = nullptr;
  std::string parsed_text_;
  std::shared_ptr<const ParsedPlan> parsed_;

  const std::shared_ptr<const ParsedPlan>& parsed_plan(const VerbosePlan& plan);
};

}  // namespace pelmar
