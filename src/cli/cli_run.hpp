// One command-line run: the connect to a saved connection, the export or
// import, and the mapping of its outcome to the printed line and the exit
// status.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_args.hpp"
#include "cli/cli_console.hpp"
#include "cli/cli_main.hpp"
#include "connect/open_connection.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

class TaskRuntime;

// By exact id first, else by name ignoring ASCII case; the key is trimmed.
Result<ConnectionConfig> find_cli_connection(const std::vector<ConnectionConfig>& connections, std::string_view wanted);

// 0, 1, 3 or 130 for a run's outcome, printing the summary or the error.
int cli_outcome_status(const Result<std::string>& outcome, const CliConsole& console);

// The run on the calling thread; `runtime` carries the export's and import's tasks. `keep` receives the
// connection, which must outlive the runtime: work the run left on its threads may still hold it.
int start_cli_run(TaskRuntime& runtime, const CliOptions& options, const CliConsole& console, const CliSetupFor& setup,
                  std::shared_ptr<void>& keep);

}  // namespace pelmar
