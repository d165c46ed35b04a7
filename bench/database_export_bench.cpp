// The database export of a PostgreSQL database beside pg_dump on the same
// table: COPY blocks beside pg_dump --data-only, INSERT batches beside
// pg_dump --data-only --inserts --rows-per-insert=500, and the gzip file
// beside pg_dump | gzip -6. Both write a file in the temporary folder; each
// round connects anew, and each side reports its own peak memory.
//
// Usage: database_export_bench [--mode copy|insert|gzip] [--shape narrow|wide]
// [--rows N] [--tls on|off] [--runs N]: N rounds, interleaved, then the
// medians. The server comes from PELMAR_PG_HOST, PELMAR_PG_PORT,
// PELMAR_PG_USER and PELMAR_PG_PASSWORD (source the test servers' env.sh).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "code_objects/code_object_commands.hpp"
#include "commands/database_dump.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "jobs/job_context.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

enum class Mode { copy, insert, gzip };

struct Options {
  Mode mode = Mode::copy;
  std::vector<char*> rest;  // the PostgreSQL benchmarks' own options
};

Options split_mode(int argc, char** argv) {
  Options options;
  options.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--mode" && i + 1 < argc) {
      const std::string value = argv[++i];
      options.mode = value == "insert" ? Mode::insert : value == "gzip" ? Mode::gzip : Mode::copy;
    } else {
      options.rest.push_back(argv[i]);
    }
  }
  return options;
}

ClientRun export_round(const pelmar::bench::PgServer& server, bool tls, Mode mode, std::uint64_t rows,
                       const std::filesystem::path& target) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  const auto connected = pelmar::bench::connect_bench_driver(server, tls);
  if (!connected) return {};
  pelmar::PostgresDriver& driver = *connected;
  pelmar::TaskRuntime runtime(2);
  pelmar::JobContext job("bench", pelmar::CancelToken{}, [](std::string_view, const nlohmann::json&) {});
  pelmar::DumpOptions options;
  options.copy = mode != Mode::insert;
  options.gzip = mode == Mode::gzip;
  auto result = pelmar::export_database(runtime, driver, pelmar::schema_scripting(), options, target,
                                        target.string() + ".part", job);
  runtime.shutdown();
  if (!result || result->rows < rows) {
    std::fprintf(stderr, "export failed: %s\n", result ? "rows missing" : result.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(mode == Mode::copy     ? "export, COPY blocks"
                        : mode == Mode::insert ? "export, INSERTs of 500"
                                               : "export, COPY + gzip",
                        rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun pg_dump_round(const pelmar::bench::PgServer& server, bool tls, Mode mode, const std::string& table,
                        const std::filesystem::path& target) {
  const std::string conninfo = pelmar::bench::pg_conninfo(server, tls);
  std::string dump = "pg_dump --data-only -t " + table + " -d \"" + conninfo + "\"";
  if (mode == Mode::insert) dump += " --inserts --rows-per-insert=500";
  const std::string command =
      mode == Mode::gzip ? dump + " | gzip -6 > '" + target.string() + "'" : dump + " -f '" + target.string() + "'";
  ClientRun run = pelmar::bench::run_client({"sh", "-c", command}, {});
  pelmar::bench::report(mode == Mode::copy     ? "pg_dump --data-only"
                        : mode == Mode::insert ? "pg_dump --inserts --rows-per-insert=500"
                                               : "pg_dump | gzip -6",
                        0, run.elapsed, run.peak_mib);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options split = split_mode(argc, argv);
  const auto options = pelmar::bench::parse_pg_bench_options(static_cast<int>(split.rest.size()), split.rest.data());
  if (!options) return 2;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, options->rows);
  if (!table.created()) return 1;
  const std::string name = table.name();
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string suffix = std::to_string(::getpid()) + (split.mode == Mode::gzip ? ".sql.gz" : ".sql");
  const std::filesystem::path ours = folder / ("pelmar-export-bench-" + suffix);
  const std::filesystem::path theirs = folder / ("pg-dump-bench-" + suffix);

  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> dump_runs;
  for (int round = 0; round < options->runs; ++round) {
    pelmar_runs.push_back(export_round(server, options->tls, split.mode, options->rows, ours));
    dump_runs.push_back(pg_dump_round(server, options->tls, split.mode, name, theirs));
    if (!pelmar_runs.back().ok || !dump_runs.back().ok) return 1;
    std::printf("file sizes: export %llu bytes, pg_dump %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(ours)),
                static_cast<unsigned long long>(std::filesystem::file_size(theirs)));
  }
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  pelmar::bench::report_pair(options->rows, pelmar::bench::median_run(pelmar_runs), "pg_dump",
                             pelmar::bench::median_run(dump_runs));
  return 0;
}
