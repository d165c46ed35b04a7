// diff_preview_risks: the risk notes of the selected plan items with the
// counts their checks read from the target, each check alone in a verified
// read-only transaction on a session of its own under a time limit, and
// only when the read-only guard finds nothing but plain reads in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/command.hpp"
#include "drivers/mod/driver.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

class TaskRuntime;

inline constexpr std::chrono::seconds kRiskCheckLimit{30};

// The first cell of the first row as a signed 64-bit count: an integer, or
// a text of an optional sign and digits; anything else is none.
std::optional<std::int64_t> risk_count_of(const nlohmann::json& result);

// Without a driver (a baseline target) the notes come without counts.
RiskPreviewReply preview_risks(TaskRuntime& runtime, SqlDriver* driver, SqlEngine engine,
                               const std::vector<PlanItem>& items, const std::vector<std::string>& selected,
                               std::chrono::nanoseconds check_limit);

CommandSpec diff_preview_risks_command();

}  // namespace pelmar
