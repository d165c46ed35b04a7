// What the benchmarks share: the test server's address from the environment,
// the peak resident memory, one report line per run, and psql's run of the
// same statement as the yardstick.
#pragma once

#include <sys/resource.h>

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

// The PostgreSQL test server of tests/services (source its env.sh).
struct PgServer {
  std::string host = env_or("PELMAR_PG_HOST", "127.0.0.1");
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env_required("PELMAR_PG_PORT")));
  std::string user = env_or("PELMAR_PG_USER", "postgres");
  std::string password = env_or("PELMAR_PG_PASSWORD", "");
};

// The statement every benchmark streams: `rows` rows of a number and a text.
inline std::string series_sql(std::uint64_t rows) {
  return "SELECT g, 'row ' || g AS label FROM generate_series(1, " + std::to_string(rows) + ") g";
}

// The peak resident set of this process, in MiB.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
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

// Runs the statement with psql into /dev/null and reports it; its peak
// memory is that of the child. False when psql failed.
inline bool report_psql(const PgServer& server, const std::string& sql, std::uint64_t rows) {
  const std::string command = "PGPASSWORD='" + server.password + "' psql -X -q -h " + server.host + " -p " +
                              std::to_string(server.port) + " -U " + server.user + " -d postgres -c \"" + sql +
                              "\" > /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const auto elapsed = Clock::now() - start;
  if (status != 0) {
    std::fprintf(stderr, "psql failed with status %d\n", status);
    return false;
  }
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  report("psql > /dev/null", rows, elapsed, static_cast<double>(children.ru_maxrss) / 1024.0);
  return true;
}

}  // namespace pelmar::bench
