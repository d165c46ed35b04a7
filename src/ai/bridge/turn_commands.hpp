// The assistant panel's turn commands: ai_send, ai_cancel, ai_reset and
// ai_chart_ack. Each answers at once; a turn reaches the panel only through
// "ai:event".
#pragma once

#include <functional>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// `start_tool_server` stands in for the assistant's own tool server (tests).
std::vector<CommandSpec> ai_turn_commands(std::function<Result<std::string>()> start_tool_server = {});

}  // namespace pelmar
