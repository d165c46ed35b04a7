// The measured plan of one read statement for the plan panel and for the
// explain command's ANALYZE texts: the request checked, an audit record
// written, then measure_plan on the tab's pinned session (or a session of
// its own) under a 120-second limit, after which a session that may still
// hold the statement's transaction is ended on the server and never reused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/ops_replies.hpp"

namespace pelmar {

struct ConnectionConfig;
struct MeasuredExplain;

inline constexpr std::chrono::seconds kMeasuredPlanLimit{120};

struct AnalyzeRequest {
  std::string_view connection_id;
  std::string_view sql;
  std::optional<std::string> tab_id;  // empty counts as none
  bool buffers = false;
  bool tab_in_transaction = false;
  bool confirm_production = false;
  std::chrono::nanoseconds limit = kMeasuredPlanLimit;  // shorter only in tests
};

// Blocks the calling task.
Result<MeasuredPlan> explain_analyze_body(AppHandle& app, const CallingWindow& window, const AnalyzeRequest& request);

// The statement to measure, or the refusal of the text on this profile.
Result<std::string> check_measured_plan_request(std::string_view sql, const ConnectionConfig& profile,
                                                bool confirm_production);

// The explain command's way to the measured plans: explain_analyze_body for
// the application, which must outlive the state.
std::shared_ptr<MeasuredExplain> measured_explain_state(AppHandle& app);

CommandSpec explain_analyze_command();

}  // namespace pelmar
