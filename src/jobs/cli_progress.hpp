// The command-line mode's stand-in for job events: progress lines on
// standard error. On a terminal one line is rewritten in place; otherwise a
// line is written (and logged) when the phase changes or after more than
// four whole seconds in the same phase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/cancel_token.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"
#include "records/job_progress.hpp"

namespace pelmar {

// The output settings of one command-line run.
struct CliProgressOutput {
  bool quiet = false;     // write nothing
  bool terminal = false;  // standard error is a terminal
  // Appends a line to the run's log file (does nothing without one); may be empty.
  std::function<void(std::string_view line)> log;
  // Writes to standard error and flushes; empty means the process's own.
  std::function<void(std::string_view text)> write_error;
  // Empty means the steady clock.
  std::function<JobClock::SteadyTime()> now;
};

// "1234567" → "1,234,567".
std::string format_count(std::uint64_t count);

// 2460 ms → "2.5": seconds with one decimal, a half rounded up.
std::string format_seconds(std::uint64_t milliseconds);

// "1,500 rows · 25% · 3 rejected · loading".
std::string cli_progress_line(const JobProgress& progress);

class CliProgressPrinter {
 public:
  explicit CliProgressPrinter(CliProgressOutput output);

  // The sink: reads "job:progress" payloads and ignores everything else.
  void print_cli_progress(std::string_view event, const nlohmann::json& payload);

 private:
  void write_error(std::string_view text) const;
  bool due(const std::string& phase, JobClock::SteadyTime now) const;

  const CliProgressOutput output_;
  // Guards the last written line's time and phase; held while writing so
  // lines from concurrent tasks do not interleave.
  std::mutex print_mutex_;
  std::optional<JobClock::SteadyTime> last_written_;
  std::string last_phase_;
};

// The context of a command-line export or import: id "cli", the run's token
// and the printer as sink. Not entered in any JobRegistry.
std::shared_ptr<JobContext> cli_job_context(CancelToken token, CliProgressOutput output);

}  // namespace pelmar
