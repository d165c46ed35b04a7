// ai_cli_status: whether the outside agent program is found, which version
// it reports, whether the assistant can use it and how its user is signed in.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/command.hpp"

namespace pelmar {

struct AiState;

// Never fails: {"found": false} when no program is found, else every field,
// each problem shown in the reply.
nlohmann::json cli_status(AiState& ai, const std::optional<std::string>& cli_path);

CommandSpec ai_cli_status_command();

}  // namespace pelmar
