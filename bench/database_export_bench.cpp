// The database export of a PostgreSQL database holding one table, made for
// the run, beside pg_dump of that database: COPY blocks beside pg_dump --data-only, INSERT batches beside
// pg_dump --data-only --inserts --rows-per-insert=500, and the gzip file
// beside pg_dump | gzip -6. Both write a file in the temporary folder; each
// round connects anew, and each side reports its own peak memory.
//
// With --engine mysql the same table's rows, made in a MariaDB database of
// their own, are exported beside mariadb-dump --quick --no-create-info of
// that database: INSERT batches (--mode insert) or gzip (--mode gzip, beside
// mariadb-dump | gzip -6); the client with --ssl, Pelmar with TLS preferred.
//
// COPY blocks come from the server's COPY text where it writes as the cells
// would (`--text server`, the default), or from the cells always (`--text
// cells`, the export before that read), to compare the two in one build.
//
// Usage: database_export_bench [--engine postgres|mysql] [--mode copy|insert|gzip]
// [--text server|cells] [--shape narrow|wide] [--rows N] [--tls on|off] [--runs N]: N rounds,
// interleaved, then the medians. The servers come from PELMAR_PG_* and
// PELMAR_MY_* (source the test servers' env.sh).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "code_objects/code_object_commands.hpp"
#include "commands/database_dump.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "jobs/job_context.hpp"
#include "my_bench.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

enum class Mode { copy, insert, gzip };

struct Options {
  Mode mode = Mode::copy;
  pelmar::CopyText text = pelmar::CopyText::server_where_same;
  bool mysql = false;
  pelmar::bench::PgBenchOptions table;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  pelmar::bench::BenchOptions reader("[--engine postgres|mysql] [--mode copy|insert|gzip] [--text server|cells] " +
                                     std::string(pelmar::bench::kPgBenchUsage));
  reader.choice("--engine", options.mysql, {{"postgres", false}, {"mysql", true}})
      .choice("--mode", options.mode, {{"copy", Mode::copy}, {"insert", Mode::insert}, {"gzip", Mode::gzip}})
      .choice("--text", options.text,
              {{"server", pelmar::CopyText::server_where_same}, {"cells", pelmar::CopyText::cells}});
  if (!with_pg_bench_options(reader, options.table).read(argc, argv)) return std::nullopt;
  return options;
}

using OpenDriver = std::function<std::unique_ptr<pelmar::SqlDriver>()>;

ClientRun export_round(const OpenDriver& open, Mode mode, pelmar::CopyText text, std::uint64_t rows,
                       const std::filesystem::path& target) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  const auto connected = open();
  if (!connected) return {};
  pelmar::SqlDriver& driver = *connected;
  pelmar::TaskRuntime runtime(2);
  pelmar::JobContext job("bench", pelmar::CancelToken{}, [](std::string_view, const nlohmann::json&) {});
  pelmar::DumpOptions options;
  options.copy = mode != Mode::insert;
  options.gzip = mode == Mode::gzip;
  auto result = pelmar::export_database(runtime, driver, pelmar::schema_scripting(), options, target,
                                        target.string() + ".part", job, text);
  runtime.shutdown();
  if (!result || result->rows < rows) {
    std::fprintf(stderr, "export failed: %s\n", result ? "rows missing" : result.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(mode == Mode::copy     ? "export, COPY blocks"
                        : mode == Mode::insert ? "export, INSERTs of 500"
                                               : "export, gzip",
                        rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun pg_dump_round(const pelmar::bench::PgServer& server, bool tls, Mode mode, const std::string& database,
                        const std::filesystem::path& target) {
  const std::string conninfo = pelmar::bench::pg_conninfo(server, tls, database);
  std::string dump = "pg_dump --data-only -d \"" + conninfo + "\"";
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

// mariadb-dump of the database's rows alone, as pg_dump --data-only: its
// own INSERTs (--extended-insert, up to its packet size), read with --quick.
ClientRun mariadb_dump_round(const pelmar::bench::MyServer& server, Mode mode, const std::string& database,
                             const std::filesystem::path& target) {
  const std::string dump = "mariadb-dump " + server.options() + " --quick --no-create-info " + database;
  const std::string command =
      mode == Mode::gzip ? dump + " | gzip -6 > '" + target.string() + "'" : dump + " > '" + target.string() + "'";
  ClientRun run = pelmar::bench::run_client({"sh", "-c", command}, {"MYSQL_PWD=" + server.password});
  pelmar::bench::report(mode == Mode::gzip ? "mariadb-dump --quick | gzip -6" : "mariadb-dump --quick", 0, run.elapsed,
                        run.peak_mib);
  return run;
}

struct Sides {
  std::vector<ClientRun> pelmar;
  std::vector<ClientRun> theirs;
};

// N rounds of both sides, interleaved; false when a round failed.
template <typename Theirs>
bool run_rounds(int runs, const OpenDriver& open, Mode mode, pelmar::CopyText text, std::uint64_t rows,
                const std::filesystem::path& ours, const std::filesystem::path& target, const Theirs& their_round,
                Sides& sides) {
  for (int round = 0; round < runs; ++round) {
    sides.pelmar.push_back(export_round(open, mode, text, rows, ours));
    sides.theirs.push_back(their_round(target));
    if (!sides.pelmar.back().ok || !sides.theirs.back().ok) return false;
    std::printf("file sizes: export %llu bytes, theirs %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(ours)),
                static_cast<unsigned long long>(std::filesystem::file_size(target)));
  }
  return true;
}

int mysql_main(const pelmar::bench::PgBenchOptions& options, Mode mode, const std::filesystem::path& ours,
               const std::filesystem::path& theirs) {
  if (mode == Mode::copy) {
    std::fprintf(stderr, "--engine mysql exports INSERTs: use --mode insert or gzip\n");
    return 2;
  }
  const pelmar::bench::MyServer server;
  const std::string database = "pelmar_export_bench_" + std::to_string(::getpid());
  if (!server.run("CREATE DATABASE " + database + "; " +
                  pelmar::bench::my_table_sql(database + ".bench_rows", options.shape == pelmar::bench::Shape::wide,
                                              options.rows))) {
    return 1;
  }
  const OpenDriver open = [&server, &database] { return server.open_driver(database); };

  Sides sides;
  const bool ok = run_rounds(
      options.runs, open, mode, pelmar::CopyText::server_where_same, options.rows, ours, theirs,
      [&](const std::filesystem::path& target) { return mariadb_dump_round(server, mode, database, target); }, sides);
  server.run("DROP DATABASE IF EXISTS " + database);
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  if (!ok) return 1;
  pelmar::bench::report_pair(options.rows, pelmar::bench::median_run(sides.pelmar), "mariadb-dump",
                             pelmar::bench::median_run(sides.theirs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) return 2;
  const Options& split = *parsed;
  const pelmar::bench::PgBenchOptions& options = split.table;
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string suffix = std::to_string(::getpid()) + (split.mode == Mode::gzip ? ".sql.gz" : ".sql");
  const std::filesystem::path ours = folder / ("pelmar-export-bench-" + suffix);
  const std::filesystem::path theirs = folder / ("dump-bench-" + suffix);
  if (split.mysql) return mysql_main(options, split.mode, ours, theirs);

  const pelmar::bench::PgServer server;
  // A database of the table alone: the export takes a whole database, and so must pg_dump.
  const auto scratch = pelmar::bench::ScratchDatabase::create(server, "pelmar_export_bench_");
  if (!scratch) return 1;
  const std::string database = scratch->name();
  const pelmar::bench::BenchTable table(server, options.tls, options.shape, options.rows, database);
  if (!table.created()) return 1;
  const bool tls = options.tls;
  const OpenDriver open = [&server, tls, &database]() -> std::unique_ptr<pelmar::SqlDriver> {
    return pelmar::bench::connect_bench_driver(server, tls, database);
  };
  Sides sides;
  const bool ok = run_rounds(
      options.runs, open, split.mode, split.text, options.rows, ours, theirs,
      [&](const std::filesystem::path& target) { return pg_dump_round(server, tls, split.mode, database, target); },
      sides);
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  if (!ok) return 1;
  pelmar::bench::report_pair(options.rows, pelmar::bench::median_run(sides.pelmar), "pg_dump",
                             pelmar::bench::median_run(sides.theirs));
  return 0;
}
