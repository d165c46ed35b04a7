// The export runner on a PostgreSQL table beside psql's \copy of the same
// rows to CSV: each round connects anew on both sides (TLS alike), Pelmar
// streams `SELECT * FROM` the table through the runner into the chosen
// format, as the export job does (progress events included), and psql runs
// `\copy (SELECT * FROM ...) TO ... CSV HEADER`. With --duckdb SCRIPT the
// scale follows: DuckDB loads psql's CSV into memory, then writes the same
// rows to Parquet (Snappy, row groups of 65,536) on one thread, timed alone.
//
// With --cli PELMAR each round also runs `pelmar export` of the table into
// the same format as a process (cli_bench.hpp), and each format prints the
// command line's rate and peak beside the in-process ones. --cli may be
// given again (an older build beside a newer one): each program runs in
// every round, in the order given.
//
// Usage: export_bench [--format csv|tsv|json|ndjson|sql|xlsx|parquet|csv.gz|sql.gz, a list of them, or all]
// [--shape narrow|wide] [--rows N] [--tls on|off] [--runs N] [--duckdb bench/export_duckdb_scale.mjs]
// [--cli build-release/pelmar]
// The server comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "cli_bench.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "jobs/job_context.hpp"
#include "pg_bench.hpp"
#include "records/catalog_details.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

// A format as the menu names it, with ".gz" for the gzip variant.
struct Target {
  std::string name;
  pelmar::ExportFormat format;
  bool gzip;
};

const std::vector<Target> kTargets = {
    {"csv", pelmar::ExportFormat::csv, false},         {"csv.gz", pelmar::ExportFormat::csv, true},
    {"tsv", pelmar::ExportFormat::tsv, false},         {"json", pelmar::ExportFormat::json, false},
    {"ndjson", pelmar::ExportFormat::ndjson, false},   {"sql", pelmar::ExportFormat::sql, false},
    {"sql.gz", pelmar::ExportFormat::sql, true},       {"xlsx", pelmar::ExportFormat::xlsx, false},
    {"parquet", pelmar::ExportFormat::parquet, false},
};

struct Options {
  std::vector<Target> targets;
  std::string duckdb_script;
  std::vector<std::string> cli;  // the pelmar programs for the command-line rounds
  pelmar::bench::PgBenchOptions table;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  std::string wanted = "csv";
  pelmar::bench::BenchOptions reader(
      "[--format csv|tsv|json|ndjson|sql|xlsx|parquet|csv.gz|sql.gz, a list of them, or all] " +
      std::string(pelmar::bench::kPgBenchUsage) +
      " [--duckdb bench/export_duckdb_scale.mjs] [--cli build-release/pelmar]");
  reader.text("--format", wanted).text("--duckdb", options.duckdb_script).each("--cli", options.cli);
  if (!with_pg_bench_options(reader, options.table).read(argc, argv)) return std::nullopt;
  // A list, "csv,parquet", or all of them.
  const std::string list = "," + wanted + ",";
  for (const Target& target : kTargets) {
    if (wanted == "all" || list.find("," + target.name + ",") != std::string::npos) options.targets.push_back(target);
  }
  if (options.targets.empty()) {
    std::fprintf(stderr, "unknown --format %s (csv, csv.gz, tsv, json, ndjson, sql, sql.gz, xlsx, parquet, all)\n",
                 wanted.c_str());
    return std::nullopt;
  }
  return options;
}

ClientRun export_round(const pelmar::bench::PgServer& server, bool tls, const Target& target, const std::string& table,
                       std::uint64_t rows, const std::filesystem::path& path) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  const auto connected = pelmar::bench::connect_bench_driver(server, tls);
  if (!connected) return {};
  pelmar::PostgresDriver& driver = *connected;
  pelmar::TaskRuntime runtime(2);
  pelmar::ExportSettings settings;
  settings.writer.format = target.format;
  settings.writer.gzip = target.gzip;
  settings.writer.csv.header = true;
  settings.job = std::make_shared<pelmar::JobContext>("bench", pelmar::CancelToken{},
                                                      [](std::string_view, const nlohmann::json&) {});
  auto written =
      pelmar::run_table_export(runtime, driver, pelmar::TableInfo{std::nullopt, table, pelmar::TableKind::table},
                               std::nullopt, {}, path, std::move(settings));
  runtime.shutdown();
  if (!written || *written != rows) {
    std::fprintf(stderr, "export failed: %s\n", written ? "rows missing" : written.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(("export " + target.name).c_str(), rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun copy_round(const pelmar::bench::PgServer& server, bool tls, const std::string& table, std::uint64_t rows,
                     const std::filesystem::path& path) {
  const std::string copy = "\\copy (SELECT * FROM " + table + ") TO '" + path.string() + "' CSV HEADER";
  ClientRun run = pelmar::bench::run_psql(server, tls, copy, {});
  pelmar::bench::report("psql \\copy ... CSV HEADER", rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun cli_round(const std::string& binary, const pelmar::bench::CliDataDir& data, const Target& target,
                    const std::string& table, std::uint64_t rows, const std::filesystem::path& path) {
  const std::string base = target.gzip ? target.name.substr(0, target.name.size() - 3) : target.name;
  std::vector<std::string> args{"export", "-c", data.id(), "-t", table, "-o", path.string(), "--format", base};
  if (target.gzip) args.push_back("--gzip");
  ClientRun run = data.run(binary, std::move(args));
  if (run.ok)
    pelmar::bench::report(("pelmar export " + target.name + " (" + binary + ")").c_str(), rows, run.elapsed,
                          run.peak_mib);
  return run;
}

unsigned long long size_of(const std::filesystem::path& path) {
  std::error_code error;
  return static_cast<unsigned long long>(std::filesystem::file_size(path, error));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> split = parse_options(argc, argv);
  if (!split) return 2;
  const pelmar::bench::PgBenchOptions& options = split->table;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options.tls, options.shape, options.rows);
  if (!table.created()) return 1;
  const std::string name = table.select_sql().substr(std::string("SELECT * FROM ").size());
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string stem = "pelmar-export-bench-" + std::to_string(::getpid());
  const std::filesystem::path theirs = folder / (stem + "-psql.csv");
  std::optional<pelmar::bench::CliDataDir> cli_data;
  if (!split->cli.empty()) {
    cli_data.emplace(pelmar::bench::CliProfile{"postgres", server.host, server.port, server.user, server.password,
                                               "postgres", options.tls ? "require" : "disable"});
    if (!cli_data->ready()) return 1;
  }

  for (const Target& target : split->targets) {
    const std::filesystem::path ours = folder / (stem + "." + target.name);
    std::vector<ClientRun> pelmar_runs;
    std::vector<ClientRun> copy_runs;
    std::vector<std::vector<ClientRun>> cli_runs(split->cli.size());
    for (int round = 0; round < options.runs; ++round) {
      pelmar_runs.push_back(export_round(server, options.tls, target, name, options.rows, ours));
      copy_runs.push_back(copy_round(server, options.tls, name, options.rows, theirs));
      if (!pelmar_runs.back().ok || !copy_runs.back().ok) return 1;
      for (std::size_t program = 0; program < split->cli.size(); ++program) {
        cli_runs[program].push_back(cli_round(split->cli[program], *cli_data, target, name, options.rows, ours));
        if (!cli_runs[program].back().ok) return 1;
      }
    }
    const ClientRun pelmar = pelmar::bench::median_run(pelmar_runs);
    const ClientRun psql = pelmar::bench::median_run(copy_runs);
    std::printf("%s: ratio %.2f to psql \\copy; file %llu bytes (psql's CSV %llu bytes); medians of %d rounds\n",
                target.name.c_str(),
                pelmar::bench::rows_per_second(options.rows, pelmar.elapsed) /
                    pelmar::bench::rows_per_second(options.rows, psql.elapsed),
                size_of(ours), size_of(theirs), options.runs);
    pelmar::bench::report_pair(options.rows, pelmar, "psql", psql);
    for (std::size_t program = 0; program < split->cli.size(); ++program) {
      pelmar::bench::report_cli_beside(target.name + " " + split->cli[program], options.rows, pelmar_runs,
                                       cli_runs[program]);
    }
    std::filesystem::remove(ours);
  }
  if (!split->duckdb_script.empty()) {
    // Node's own start and the untimed load are in its peak; its line gives the write alone.
    const std::string scratch = (folder / (stem + "-duckdb.parquet")).string();
    ClientRun run = pelmar::bench::run_client({"sh", "-c",
                                               "exec node '" + split->duckdb_script + "' '" + theirs.string() + "' '" +
                                                   scratch + "' " + std::to_string(options.rows) + " >&2"},
                                              {});
    std::printf("DuckDB scale (its time on standard error): %s, node peak %.1f MiB\n", run.ok ? "done" : "failed",
                run.peak_mib);
    std::filesystem::remove(scratch);
  }
  std::filesystem::remove(theirs);
  return 0;
}
