// The console of one command-line run: the error line, the outcome line,
// progress through the jobs' printer, and the optional log file. Copies share
// the log file and the progress memory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/cancel_token.hpp"
#include "jobs/cli_progress.hpp"

namespace pelmar {

class JobContext;

class CliLog {
 public:
  // Opens for appending, creating the file; nullptr and the system's text on failure.
  static std::shared_ptr<CliLog> open(const std::filesystem::path& path, std::string& error_text);
  ~CliLog();
  CliLog(const CliLog&) = delete;
  CliLog& operator=(const CliLog&) = delete;
  // "2026-12-17 23:40:01 text"; a failed write is ignored.
  void write_line(std::string_view text);

 private:
  explicit CliLog(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

class CliConsole {
 public:
  CliConsole(bool quiet, bool stderr_is_terminal, std::shared_ptr<CliLog> log);

  bool quiet() const { return quiet_; }
  void print_error(std::string_view text) const;
  void print_outcome(std::string_view text) const;
  // A note line on standard error unless quiet; always logged.
  void print_note(std::string_view text) const;
  void log(std::string_view text) const;
  // The run's job: id "cli", the token, progress to this console.
  std::shared_ptr<JobContext> make_cli_job(CancelToken cancel) const;

 private:
  bool quiet_;
  bool terminal_;
  std::shared_ptr<CliLog> log_;
  CliProgressOutput progress_;
};

}  // namespace pelmar
