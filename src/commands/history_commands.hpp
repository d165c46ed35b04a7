// The query history's commands: add_history, list_history, search_history,
// clear_history, history_settings and set_history_retention, each one
// operation of the managed HistoryStore under its operation lock.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> history_commands();

}  // namespace pelmar
