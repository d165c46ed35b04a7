// What the benchmarks share: the test servers' addresses from the
// environment, the peak resident memory and one report line per run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelmar::bench {

using Clock = std::chrono::steady_clock;

// The median of timed samples, in the unit asked for (std::milli, std::micro).
template <class Unit>
double median_of(std::vector<Clock::duration> samples) {
  std::ranges::sort(samples);
  return std::chrono::duration<double, Unit>(samples[samples.size() / 2]).count();
}

// The median time of `runs` calls of `work`, in milliseconds.
template <class Work>
double median_ms(int runs, Work work) {
  std::vector<Clock::duration> samples;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    work();
    samples.push_back(Clock::now() - start);
  }
  return median_of<std::milli>(samples);
}

inline std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The value of `name`; without it the benchmark stops: the test servers' ports are picked
// per run, so there is no fixed one to guess.
inline std::string env_required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr,
                 "%s is not set: run the benchmark with the test servers, "
                 "tests/services/run_with_services.sh build/bench/<benchmark>, or source their env.sh\n",
                 name);
    std::exit(2);
  }
  return value;
}

// The peak resident set of this process, or of the process `pid`, in MiB;
// 0 once that process has ended.
inline double peak_rss_mib(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The resident set of this process now, in MiB.
inline double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The 1, 5 and 15 minute load averages.
inline std::string load_averages() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Starts the peak resident set of this process over from its current size, so that each round reports its own
// peak and not the largest of the rounds before it.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline void report(const char* what, std::uint64_t rows, Clock::duration elapsed, double peak_mib) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-40s %10llu rows  %7.3f s  %12.0f rows/s  peak RSS %7.1f MiB\n", what,
              static_cast<unsigned long long>(rows), seconds, static_cast<double>(rows) / seconds, peak_mib);
}

// The processes `parent` started and hasn't reaped, from each of its
// threads' children list.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream list(task.path() / "children");
    pid_t child = 0;
    while (list >> child) children.push_back(child);
  }
  return children;
}

// The peak resident sets of `root` and everything it started, summed: a
// shell's pipeline runs its programs side by side, so their memory adds up.
inline double tree_peak_mib(pid_t root) {
  double total = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    total += peak_rss_mib(std::to_string(pid));
    for (pid_t child : children_of(pid)) pending.push_back(child);
  }
  return total;
}

// Waits for `child`, sampling the peak memory of it and of the programs it
// started (a shell running a pipeline) until it ends. Not wait4's
// ru_maxrss: a child spawned from this process takes this process's peak
// with it through exec, so the client would be charged for Pelmar's memory.
// The high-water marks only grow, so the last sample misses at most the end.
inline bool wait_sampling_peak(pid_t child, int& status, double& peak_mib) {
  constexpr auto kSampleEvery = std::chrono::milliseconds(2);
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return true;
    if (ended < 0) return false;
    peak_mib = std::max(peak_mib, tree_peak_mib(child));
    std::this_thread::sleep_for(kSampleEvery);
  }
}

// One run of a client program or of Pelmar.
struct ClientRun {
  bool ok = false;
  Clock::duration elapsed{};
  double peak_mib = 0;
};

// Runs `words` (the program first, looked up in PATH) with its output thrown
// away, `extra_env` ("NAME=value") added to the environment and its input read
// from `input_file` when one is given. The time includes the program's start,
// its connection and handshake. Without `sample_peak` the end is waited for
// at once: sampling notices it only at the next sample, up to 2 ms late,
// which is a tenth of a short run.
inline ClientRun run_client(std::vector<std::string> words, std::vector<std::string> extra_env,
                            const std::string& input_file = "", bool sample_peak = true) {
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& entry : extra_env) env.push_back(entry.data());
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!input_file.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
  ClientRun run;
  pid_t child = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "%s did not start: %s\n", args[0], std::strerror(spawned));
    return run;
  }
  int status = 0;
  if (sample_peak ? !wait_sampling_peak(child, status, run.peak_mib) : ::waitpid(child, &status, 0) != child)
    return run;
  run.elapsed = Clock::now() - start;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) std::fprintf(stderr, "%s failed with status %d\n", args[0], status);
  return run;
}

// The run of median speed among `runs` (not empty).
inline ClientRun median_run(std::vector<ClientRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const ClientRun& a, const ClientRun& b) { return a.elapsed < b.elapsed; });
  return runs[runs.size() / 2];
}

inline double rows_per_second(std::uint64_t rows, Clock::duration elapsed) {
  return static_cast<double>(rows) / std::chrono::duration<double>(elapsed).count();
}

// The fastest and slowest of `runs` (not empty) in seconds, as "[0.512–0.634 s]".
inline std::string range_text(const std::vector<ClientRun>& runs) {
  const auto [fastest, slowest] = std::minmax_element(
      runs.begin(), runs.end(), [](const ClientRun& a, const ClientRun& b) { return a.elapsed < b.elapsed; });
  char text[64];
  std::snprintf(text, sizeof text, "[%.3f–%.3f s]", std::chrono::duration<double>(fastest->elapsed).count(),
                std::chrono::duration<double>(slowest->elapsed).count());
  return text;
}

// The sides of one round in turn: Pelmar first in even rounds, the reference first in odd ones, so that neither
// always meets the machine (caches, the server's dirty pages, the other helpers' load) the other left behind.
// False once a side failed; the other side of that round does not run.
template <class PelmarSide, class ReferenceSide>
bool take_turns(int round, const PelmarSide& pelmar, const ReferenceSide& reference) {
  if (round % 2 == 0) return pelmar() && reference();
  return reference() && pelmar();
}

// Each round's ratio against the side it shared the machine with, and their median: steadier than the ratio of
// the medians when the machine's load drifts between rounds.
inline void print_round_ratios(const char* client, const std::vector<ClientRun>& ours,
                               const std::vector<ClientRun>& theirs) {
  std::vector<double> ratios;
  std::printf("  ratio pelmar / %s per round:", client);
  for (std::size_t round = 0; round < std::min(ours.size(), theirs.size()); ++round) {
    ratios.push_back(std::chrono::duration<double>(theirs[round].elapsed).count() /
                     std::chrono::duration<double>(ours[round].elapsed).count());
    std::printf(" %.2f", ratios.back());
  }
  std::ranges::sort(ratios);
  if (!ratios.empty()) std::printf(", median %.2f", ratios[ratios.size() / 2]);
  std::printf("\n");
}

// The two closing lines: `pelmar <rows/s> rows/s peak <MiB> MiB`, then the
// same for the client.
inline void report_pair(std::uint64_t rows, const ClientRun& pelmar, const char* client, const ClientRun& other) {
  std::printf("pelmar %.0f rows/s peak %.1f MiB\n", rows_per_second(rows, pelmar.elapsed), pelmar.peak_mib);
  std::printf("%s %.0f rows/s peak %.1f MiB\n", client, rows_per_second(rows, other.elapsed), other.peak_mib);
}

// The medians of the rounds: the headline is Pelmar with every row an event against the client, which also
// handles every row; the window's capped run is printed beside it. The closing two lines are the every-row pair.
inline void report_every_row(std::uint64_t rows, const std::vector<ClientRun>& every_row,
                             const std::vector<ClientRun>& capped, const char* client,
                             const std::vector<ClientRun>& client_runs) {
  const ClientRun pelmar = median_run(every_row);
  const ClientRun other = median_run(client_runs);
  const double other_rate = rows_per_second(rows, other.elapsed);
  std::printf("every-row ratio %.2f", rows_per_second(rows, pelmar.elapsed) / other_rate);
  if (!capped.empty()) {
    const ClientRun window = median_run(capped);
    std::printf("  (capped run_query as the window shows it: %.0f rows/s, peak %.1f MiB, ratio %.2f)",
                rows_per_second(rows, window.elapsed), window.peak_mib,
                rows_per_second(rows, window.elapsed) / other_rate);
  }
  std::printf("; medians of %zu rounds, connecting (handshake included) timed on both sides\n", client_runs.size());
  std::printf("ranges: every row %s, %s %s", range_text(every_row).c_str(), client, range_text(client_runs).c_str());
  if (!capped.empty()) std::printf(", capped %s", range_text(capped).c_str());
  std::printf("\n");
  print_round_ratios(client, every_row, client_runs);
  std::printf("load %s\n", load_averages().c_str());
  report_pair(rows, pelmar, client, other);
}

}  // namespace pelmar::bench
