/*
 * Turns "job:progress" payloads into text and decides when that text is written. A payload enters
 * through the sink built at the end, is read and formatted before the lock is taken, then either
 * redraws the terminal line or has to pass the due test. Just the plain path logs and remembers
 * the time and phase of its last line.
 */
#include "jobs/cli_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "records/record_io.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::string_view kEraseLine = "\r\x1b[K";
constexpr auto kQuietPhaseSeconds = 4;

// Needs a non-zero total, which the caller checks. The cap covers a byte count that overshoots its
// total: 300 of 200 gives 150, shown as 100.
std::uint64_t percent_done(std::uint64_t bytes, std::uint64_t total_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = bytes > kMax / 100 ? kMax : bytes * 100;
  return std::min<std::uint64_t>(scaled / total_bytes, 100);
}

}  // namespace

std::string format_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    // A comma goes in where the digits left are a multiple of three: "1234567" gets one before
    // index 1 (six left) and index 4 (three left). The index test keeps "123456" from starting
    // with a comma.
    if (index > 0 && (digits.size() - index) % 3 == 0) grouped += ',';
    grouped += digits[index];
  }
  return grouped;
}

std::string format_seconds(std::uint64_t milliseconds) {
  // Rounding happens on whole tenths before the split, so a carry reaches the seconds: 59960 ms is
  // 599 + 1 = 600 tenths, "60.0".
  const std::uint64_t tenths = milliseconds / 100 + (milliseconds % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string cli_progress_line(const JobProgress& progress) {
  std::string line = format_count(progress.rows) + " rows";
  if (progress.total_bytes && *progress.total_bytes != 0) {
    line.append(kSeparator).append(std::to_string(percent_done(progress.bytes, *progress.total_bytes))).append("%");
  }
  if (progress.rejected != 0) line.append(kSeparator).append(format_count(progress.rejected)).append(" rejected");
  if (!progress.phase.empty()) line.append(kSeparator).append(progress.phase);
  return line;
}

CliProgressPrinter::CliProgressPrinter(CliProgressOutput output) : output_(std::move(output)) {}

void CliProgressPrinter::write_error(std::string_view text) const {
  if (output_.write_error) {
    output_.write_error(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool CliProgressPrinter::due(const std::string& phase, JobClock::SteadyTime now) const {
  // The empty time must be tested first: an opening line with an empty phase equals the initial
  // last_phase_, and the subtraction below needs a stored time.
  if (!last_written_ || phase != last_phase_) return true;
  // The cast drops fractions, so 4999 ms counts as 4 and stays silent while 5000 ms counts as 5
  // and is due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_written_).count() > kQuietPhaseSeconds;
}

void CliProgressPrinter::print_cli_progress(std::string_view event, const nlohmann::json& payload) {
  if (event != "job:progress") return;
  auto progress = record::read_value<JobProgress>(payload);
  if (!progress || output_.quiet) return;
  const std::string line = cli_progress_line(*progress);
  std::lock_guard lock(print_mutex_);
  if (output_.terminal) {
    // No newline follows, so the cursor stays on this line for the next carriage return and erase
    // to overwrite.
    write_error(std::string(kEraseLine) + line);
    return;
  }
  const auto now = output_.now ? output_.now() : std::chrono::steady_clock::now();
  if (!due(progress->phase, now)) return;
  write_error(line + "\n");
  if (output_.log) output_.log(line);
  last_written_ = now;
  last_phase_ = progress->phase;
}

std::shared_ptr<JobContext> cli_job_context(CancelToken token, CliProgressOutput output) {
  // The printer keeps the last written line's state for the whole run; the
  // sink's copies share it.
  auto printer = std::make_shared<CliProgressPrinter>(std::move(output));
  // The printer holds a mutex and cannot be copied, while std::function needs a copyable target;
  // hence the captured shared_ptr.
  JobEventSink sink = [printer](std::string_view event, const nlohmann::json& payload) {
    printer->print_cli_progress(event, payload);
  };
  return std::make_shared<JobContext>("cli", std::move(token), std::move(sink));
}

}  // namespace pelmar
