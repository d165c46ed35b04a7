/*
 * Finds out what an installed agent program can do by running it, first for its help text and then
 * for a trial of the prompt-file option. Answers are cached by program file and modification time,
 * so later calls start no process until the file changes.
 */
#include "ai/cli/cli_probe.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "ai/cli/cli_process.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

namespace fs = std::filesystem;

// The resolved path and the write time in seconds, as in "/opt/claude|1700000000". An updated
// program or a link pointed elsewhere gets a new key; a time that cannot be read counts as 0.
std::string cache_key(const fs::path& program) {
  std::error_code error;
  fs::path canonical = fs::canonical(program, error);
  if (error) canonical = program;
  long long seconds = 0;
  const auto written = fs::last_write_time(program, error);
  if (!error) {
    const auto system = std::chrono::file_clock::to_sys(written);
    seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
  }
  return canonical.string() + "|" + std::to_string(seconds);
}

bool trial_accepts_prompt_file(const fs::path& program) {
  auto id = new_uuid_v4();
  if (!id) return false;
  // The folder is never made, so a program that knows the option reports the missing file.
  const fs::path prompt = fs::temp_directory_path() / ("pelmar-no-such-dir-" + *id) / "prompt.txt";
  const CliCapture trial =
      run_cli_capture(program, {"-p", "--tools", "", "--system-prompt-file", prompt.string(), "a"});
  if (!trial.started || trial.timed_out) return false;
  return prompt_file_option_accepted(lossy_utf8(trial.out) + lossy_utf8(trial.err));
}

}  // namespace

CliCapabilities CliProbeCache::probe(const fs::path& program) {
  const std::string key = cache_key(program);
  {
    // Held for the lookup only, not while the program runs. Two callers may thus probe at once,
    // and the later answer replaces the earlier.
    const std::lock_guard lock(mutex_);
    if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
  }
  const CliCapture help = run_cli_capture(program, {"--help"});
  CliCapabilities capabilities = parse_cli_help(help.timed_out ? std::string() : lossy_utf8(help.out));
  // Not cached, so a help call that failed or timed out is tried again next time.
  if (capabilities.options.empty()) return capabilities;
  capabilities.prompt_file = trial_accepts_prompt_file(program);
  const std::lock_guard lock(mutex_);
  answers_.insert_or_assign(key, capabilities);
  return capabilities;
}

}  // namespace pelmar
