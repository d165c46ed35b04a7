// What the schema snapshot benchmarks share: their options and the
// machine's load printed beside their figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "code_objects/object_script.hpp"
#include "diff/snapshot_file.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"

namespace pelmar::bench {

struct SnapshotBenchOptions {
  int tables = 2000;
  int views = 1000;
  int runs = 3;
  int routines = 200;  // the MariaDB bench's functions, procedures, events and triggers, each
  std::string text;    // where the last snapshot's file text goes, to compare two builds' with diff
};

// [--tables N] [--views N] [--runs N] [--routines N] [--text FILE]; none, with the usage on standard error, for
// anything else.
inline std::optional<SnapshotBenchOptions> parse_snapshot_bench_options(int argc, char** argv) {
  SnapshotBenchOptions options;
  bool understood = argc % 2 == 1;
  for (int i = 1; understood && i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--text") {
      options.text = argv[i + 1];
    } else if (flag == "--tables" && value > 1) {
      options.tables = value;
    } else if (flag == "--views" && value >= 0) {
      options.views = value;
    } else if (flag == "--runs" && value > 0) {
      options.runs = value;
    } else if (flag == "--routines" && value >= 0) {
      options.routines = value;
    } else {
      understood = false;
    }
  }
  if (understood) return options;
  std::fprintf(stderr, "usage: %s [--tables N] [--views N] [--runs N] [--routines N] [--text FILE]\n", argv[0]);
  return std::nullopt;
}

// Whether every round of every side ran; says so on standard error if not.
inline bool every_round_ran(std::initializer_list<const std::vector<ClientRun>*> sides) {
  for (const std::vector<ClientRun>* runs : sides) {
    if (std::ranges::any_of(*runs, [](const ClientRun& run) { return !run.ok; })) {
      std::fprintf(stderr, "a round failed\n");
      return false;
    }
  }
  return true;
}

inline double median_seconds(const std::vector<ClientRun>& runs) {
  return std::chrono::duration<double>(median_run(runs).elapsed).count();
}

// The first line of every report: the fixture, the rounds and the load before and after them.
inline void print_setting(const SnapshotBenchOptions& options, const std::string& load_before,
                          const std::string& load_after) {
  std::printf("%d tables x 20 columns, %d views; medians [ranges] of %d alternating rounds; load %s -> %s\n",
              options.tables, options.views, options.runs, load_before.c_str(), load_after.c_str());
}

// The fastest and the slowest round, in seconds.
inline std::pair<double, double> range_seconds(const std::vector<ClientRun>& runs) {
  const auto [fastest, slowest] =
      std::ranges::minmax_element(runs, {}, [](const ClientRun& run) { return run.elapsed; });
  return {std::chrono::duration<double>(fastest->elapsed).count(),
          std::chrono::duration<double>(slowest->elapsed).count()};
}

// The snapshot line: Pelmar's median beside the engine's own tool's, each
// with the range of its rounds.
inline void print_snapshot_ratio(const std::vector<ClientRun>& ours, std::size_t bytes, const char* tool,
                                 const std::vector<ClientRun>& theirs) {
  const double snapshot_s = median_seconds(ours);
  const double dump_s = median_seconds(theirs);
  const auto [ours_low, ours_high] = range_seconds(ours);
  const auto [theirs_low, theirs_high] = range_seconds(theirs);
  std::printf("snapshot  pelmar %7.3f s [%.3f-%.3f] (%zu bytes of file text)  %s %7.3f s [%.3f-%.3f]  ratio %.2f\n",
              snapshot_s, ours_low, ours_high, bytes, tool, dump_s, theirs_low, theirs_high, snapshot_s / dump_s);
}

// One snapshot as snapshot_save builds it, timed from the connection on:
// `open` connects, then the schema is read and the file's text written (in
// memory; its size goes to `bytes`, and the text to `text_path` if one is given, untimed).
template <class Open>
ClientRun timed_snapshot(TaskRuntime& runtime, SqlEngine engine, const std::string& source, Open&& open,
                         std::size_t& bytes, const std::string& text_path) {
  ClientRun run;
  const auto start = Clock::now();
  std::unique_ptr<SqlDriver> driver = open();
  if (!driver) return run;
  auto schema = snapshot_schema(runtime, *driver);
  if (!schema) {
    std::fprintf(stderr, "snapshot: %s\n", schema.error().message.c_str());
    return run;
  }
  SchemaSnapshot snapshot = build_schema_snapshot(engine, source, std::move(schema->tables));
  snapshot.objects = std::move(schema->objects);
  const std::string text = snapshot_file_text(snapshot);
  bytes = text.size();
  run.elapsed = Clock::now() - start;
  run.ok = true;
  if (!text_path.empty()) std::ofstream(text_path, std::ios::binary) << text;
  return run;
}

}  // namespace pelmar::bench
