/*
 * Sends the text of one run to its places: the outcome to standard output, errors and notes to
 * standard error, and a stamped copy of each to the log when there is one. Quiet silences notes
 * but not errors or the outcome. The log is held by shared pointer, so it closes when the last
 * console, job printer or other holder lets go.
 */
#include "cli/cli_console.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

namespace pelmar {

namespace {

// Back to column one, then clear to the line's end: wipes a progress line that has no newline yet.
constexpr std::string_view kEraseLine = "\r\x1b[K";

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::shared_ptr<CliLog> CliLog::open(const std::filesystem::path& path, std::string& error_text) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    error_text = std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<CliLog>(new CliLog(file));
}

CliLog::~CliLog() { std::fclose(file_); }

void CliLog::write_line(std::string_view text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One lock spans all five calls, so two threads can't mix their stamps and texts within a line.
  std::lock_guard lock(mutex_);
  std::fwrite(stamp, 1, length, file_);
  std::fputc(' ', file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

CliConsole::CliConsole(bool quiet, bool stderr_is_terminal, std::shared_ptr<CliLog> log)
    : quiet_(quiet), terminal_(stderr_is_terminal), log_(std::move(log)) {
  progress_ = CliProgressOutput{.quiet = quiet_, .terminal = terminal_, .log = {}, .write_error = {}, .now = {}};
  // Captures the log pointer rather than `this`, so copies of the console don't depend on the
  // first one.
  if (log_) progress_.log = [log = log_](std::string_view line) { log->write_line(line); };
}

void CliConsole::log(std::string_view text) const {
  if (log_) log_->write_line(text);
}

void CliConsole::print_error(std::string_view text) const {
  // Built as one string so the erase and the message go out in a single write.
  std::string line = terminal_ ? std::string(kEraseLine) : std::string();
  line.append("pelmar: ").append(text).append("\n");
  write_stderr(line);
  log("error: " + std::string(text));
}

void CliConsole::print_outcome(std::string_view text) const {
  if (terminal_ && !quiet_) write_stderr(kEraseLine);
  std::cout << text << '\n';
  std::cout.flush();
  log(text);
}

void CliConsole::print_note(std::string_view text) const {
  if (!quiet_) write_stderr(std::string(text) + "\n");
  log(text);
}

std::shared_ptr<JobContext> CliConsole::make_cli_job(CancelToken cancel) const {
  return cli_job_context(std::move(cancel), progress_);
}

}  // namespace pelmar
