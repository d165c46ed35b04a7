// diff_apply: runs the statements behind a one-time apply token on the
// target connection, on one dedicated session, in one transaction on every
// engine but MySQL, audited before and after. Needs the managed states
// ConnectionStore, ConnectionRegistry and DiffResults.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "drivers/mod/driver.hpp"

namespace pelmar {

class TaskRuntime;

// Runs the statements on a new session of the driver with the engine's
// opening and closing statements; a failing step k of n rolls back and
// says so (on MySQL: names the steps already committed). The driver's error
// fields are kept. The session is rolled back once more in the background.
// `step_done` hears of each statement that ran, with its number from 1.
using MigrationStepDone = std::function<void(std::size_t step, std::size_t count, const std::string& statement)>;
Result<void> run_migration(TaskRuntime& runtime, SqlDriver& driver, SqlEngine engine,
                           const std::vector<std::string>& statements, const MigrationStepDone& step_done = {});

CommandSpec diff_apply_command();

}  // namespace pelmar
