// Streams a table through the run_query command, as the window calls it,
// into a shell that serializes every event as the desktop bridge does, and
// reports rows per second and the peak resident memory, beside psql -At on
// the same statement; then the same run task once with the row cap lifted,
// so that every row becomes an event.
//
// Usage: run_query_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N]: N rounds of the capped run_query and psql, interleaved, then
// the medians as the last two lines.
// The server comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "query_harness.hpp"

namespace {

using pelmar::bench::Clock;
using pelmar::bench::CountingShell;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  const auto options = bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const std::uint64_t row_count = options->rows;
  const bench::PgServer server;
  const bench::BenchTable table(server, options->tls, options->shape, row_count);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();

  auto driver = connect_postgres(bench::pg_connect_params(server, options->tls));
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return 1;
  }

  std::vector<bench::ClientRun> pelmar_runs;
  std::vector<bench::ClientRun> psql_runs;
  {
    bench::QueryHarness harness(Engine::postgres, "pg", LiveConnection(std::move(*driver)));
    if (!harness.ready()) return 1;
    CountingShell& shell = harness.shell();

    // A first run opens the tab's session, so that the timed runs don't.
    if (!harness.run_query("warm-up", "SELECT 1") || !shell.wait_for_end()) return 1;
    const double baseline_mib = peak_rss_mib();

    // Rounds of Pelmar then psql, so that both see the same load.
    for (int round = 0; round < options->runs; ++round) {
      shell.reset();
      const auto start = Clock::now();
      if (!harness.run_query("capped", sql) || !shell.wait_for_end()) return 1;
      pelmar_runs.push_back(bench::ClientRun{true, Clock::now() - start, peak_rss_mib()});
      report("run_query (10,000 rows forwarded)", row_count, pelmar_runs.back().elapsed, pelmar_runs.back().peak_mib);
      std::printf("(%.1f MiB of scripts for the window)\n", static_cast<double>(shell.script_bytes()) / (1 << 20));
      psql_runs.push_back(bench::run_psql_at(server, options->tls, sql));
      if (!psql_runs.back().ok) return 1;
      report("psql -At, FETCH_COUNT=10000", row_count, psql_runs.back().elapsed, psql_runs.back().peak_mib);
    }

    shell.reset();
    const auto start = Clock::now();
    if (!harness.run_uncapped(sql, row_count, start)) return 1;
    const auto forwarded = shell.wait_for_end();
    if (!forwarded) return 1;
    report("run task, every row an event", *forwarded, Clock::now() - start, peak_rss_mib());
    std::printf("(%.1f MiB of scripts for the window; resident before the timed runs: %.1f MiB)\n",
                static_cast<double>(shell.script_bytes()) / (1 << 20), baseline_mib);
  }
  bench::report_pair(row_count, bench::median_run(pelmar_runs), "psql", bench::median_run(psql_runs));
  return 0;
}
