// What the schema snapshot benchmarks share: their options and the
// machine's load printed beside their figures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::bench {

struct SnapshotBenchOptions {
  int tables = 2000;
  int views = 1000;
  int runs = 3;
};

// [--tables N] [--views N] [--runs N]; none, with the usage on standard error, for anything else.
inline std::optional<SnapshotBenchOptions> parse_snapshot_bench_options(int argc, char** argv) {
  SnapshotBenchOptions options;
  bool understood = argc % 2 == 1;
  for (int i = 1; understood && i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--tables" && value > 1) {
      options.tables = value;
    } else if (flag == "--views" && value >= 0) {
      options.views = value;
    } else if (flag == "--runs" && value > 0) {
      options.runs = value;
    } else {
      understood = false;
    }
  }
  if (understood) return options;
  std::fprintf(stderr, "usage: %s [--tables N] [--views N] [--runs N]\n", argv[0]);
  return std::nullopt;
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

}  // namespace pelmar::bench
