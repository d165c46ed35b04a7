// The copy of a PostgreSQL table into another PostgreSQL table beside psql's
// \copy of the same rows to its output piped into a second psql's \copy from
// its input. Both load into an empty logged table made like the source and
// emptied before each round; each round connects anew, and each side reports
// its own peak memory (the pipe's is that of its shell alone).
//
// Usage: data_copy_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N]: N rounds, interleaved, then the medians. The server comes from
// PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD
// (source the test servers' env.sh).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "datasync/copy_commands.hpp"
#include "datasync_bench.hpp"
#include "dispatch/task_runtime.hpp"
#include "jobs/job_context.hpp"
#include "pg_bench.hpp"
#include "records/compare_records.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

std::vector<std::string> column_names(pelmar::bench::Shape shape) {
  if (shape == pelmar::bench::Shape::narrow) return {"id", "label"};
  std::vector<std::string> names;
  for (const char* set : {"1", "2"}) {
    for (const char* base : {"int_", "big_", "num_", "text_", "at_", "uuid_", "doc_", "flag_", "ratio_", "bytes_"}) {
      names.push_back(std::string(base) + set);
    }
  }
  return names;
}

ClientRun copy_round(const pelmar::bench::PgServer& server, bool tls, const std::string& source,
                     const std::string& target, const std::vector<std::string>& names, std::uint64_t rows) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  auto from = pelmar::bench::open_pg_driver(server, tls);
  auto into = pelmar::bench::open_pg_driver(server, tls);
  if (!from || !into) return {};
  pelmar::TaskRuntime runtime(2);
  pelmar::JobContext job("bench", pelmar::CancelToken{}, [](std::string_view, const nlohmann::json&) {});
  pelmar::CopyRequest request;
  request.source.value = pelmar::CopySource::Table{pelmar::bench::table_in_public(source)};
  request.table = pelmar::bench::table_in_public(target);
  for (std::size_t index = 0; index < names.size(); ++index) request.mapping.push_back({index, names[index]});
  auto copied = pelmar::copy_job(runtime, *from, *into, std::move(request), job);
  runtime.shutdown();
  if (!copied || copied->load.inserted != rows) {
    std::fprintf(stderr, "copy failed: %s\n", copied ? "rows missing" : copied.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(("copy, " + copied->load.method).c_str(), rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun psql_pipe_round(const pelmar::bench::PgServer& server, bool tls, const std::string& source,
                          const std::string& target) {
  const std::string conninfo = pelmar::bench::pg_conninfo(server, tls);
  const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 -d \"" + conninfo + "\"";
  const std::string command = psql + " -c '\\copy (SELECT * FROM " + source + ") TO pstdout' | " + psql +
                              " -c '\\copy " + target + " FROM pstdin'";
  ClientRun run = pelmar::bench::run_client({"sh", "-c", command}, {});
  pelmar::bench::report("psql \\copy TO pstdout | psql \\copy FROM pstdin", 0, run.elapsed, run.peak_mib);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = pelmar::bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, options->rows);
  if (!table.created()) return 1;
  const std::string source = table.name();
  const std::string target = source + "_into";
  const auto empty_target = [&] {
    return pelmar::bench::run_psql(
               server, options->tls,
               "DROP TABLE IF EXISTS " + target + "; CREATE TABLE " + target + " (LIKE " + source + ")", {})
        .ok;
  };
  const std::vector<std::string> names = column_names(options->shape);
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> pipe_runs;
  bool ok = true;
  for (int round = 0; ok && round < options->runs; ++round) {
    ok = empty_target();
    if (ok) pelmar_runs.push_back(copy_round(server, options->tls, source, target, names, options->rows));
    ok = ok && pelmar_runs.back().ok && empty_target();
    if (ok) pipe_runs.push_back(psql_pipe_round(server, options->tls, source, target));
    ok = ok && pipe_runs.back().ok;
  }
  pelmar::bench::run_psql(server, options->tls, "DROP TABLE IF EXISTS " + target, {});
  if (!ok) return 1;
  pelmar::bench::report_pair(options->rows, pelmar::bench::median_run(pelmar_runs), "psql | psql",
                             pelmar::bench::median_run(pipe_runs));
  return 0;
}
