// The Ctrl-C watcher of a command-line run: the first SIGINT prints
// "Cancelling…" and cancels the run's token; from then on SIGINT has its
// default action again, so a second one ends the process at once.
#pragma once

#include <memory>

#include "cli/cli_console.hpp"
#include "jobs/cancel_token.hpp"

namespace pelmar {

class CliCtrlC {
 public:
  // Starts listening; when that fails the run goes on without a watcher.
  CliCtrlC(CliConsole console, CancelToken cancel);
  // Stops listening (dropping a watcher that never fired).
  ~CliCtrlC();
  CliCtrlC(const CliCtrlC&) = delete;
  CliCtrlC& operator=(const CliCtrlC&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
