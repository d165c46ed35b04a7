// What the benchmarks share: the test servers' addresses from the
// environment, the peak resident memory and one report line per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace pelmar::bench {

using Clock = std::chrono::steady_clock;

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

inline void report(const char* what, std::uint64_t rows, Clock::duration elapsed, double peak_mib) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-40s %10llu rows  %7.3f s  %12.0f rows/s  peak RSS %7.1f MiB\n", what,
              static_cast<unsigned long long>(rows), seconds, static_cast<double>(rows) / seconds, peak_mib);
}

}  // namespace pelmar::bench
