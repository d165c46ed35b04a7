#include "cli/cli_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>

#include "cli/cli_args.hpp"
#include "cli/cli_console.hpp"
#include "cli/cli_run.hpp"
#include "dispatch/task_runtime.hpp"

namespace pelmar {

namespace {

// One job runs: a statement and its forwarder, or a file's reader and its loader, then what they leave behind. The
// runtime's defaults are sized for the window's many tabs; their hundred threads, started and joined, show in a
// short run.
constexpr std::size_t kCliThreads = 2;
constexpr std::size_t kCliBlockingThreads = 8;

}  // namespace

int cli_main(const std::vector<std::string>& arguments, const CliSetupFor& setup) {
  const std::vector<std::string> after_program(arguments.empty() ? arguments.begin() : arguments.begin() + 1,
                                               arguments.end());
  auto options = parse_cli_args(after_program);
  if (!options) {
    std::cerr << "pelmar: " << options.error().message << "\n\n" << kCliUsage << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << kCliUsage << "\n";
    std::cout.flush();
    return 0;
  }
  std::shared_ptr<CliLog> log;
  if (options->log) {
    std::string error_text;
    log = CliLog::open(*options->log, error_text);
    if (!log) std::cerr << "pelmar: can't open the log file " << options->log->string() << ": " << error_text << "\n";
  }
  const CliConsole console(options->quiet, ::isatty(STDERR_FILENO) == 1, std::move(log));
  std::shared_ptr<void> connection;  // outlives the runtime
  std::unique_ptr<TaskRuntime> runtime;
  try {
    runtime = std::make_unique<TaskRuntime>(kCliThreads, kCliBlockingThreads);
  } catch (const std::system_error& error) {
    console.print_error(std::string("couldn't start: ") + error.what());
    return 1;
  }
  const int status = start_cli_run(*runtime, *options, console, setup, connection);
  runtime->shutdown();
  runtime.reset();
  std::fflush(stdout);
  return status;
}

}  // namespace pelmar
