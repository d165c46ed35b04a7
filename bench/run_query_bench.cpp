// Streams a table through the run_query path, as the window calls it, into a
// shell that serializes every event as the desktop bridge does, beside psql -At
// on the same statement (with FETCH_COUNT, bounded as the window is, and
// plain, both printed). Each round times, from a fresh connection on both
// sides (handshake included): Pelmar with every row an event (the headline,
// since psql formats every row too), Pelmar's capped run_query as the window
// shows it, and psql. Each Pelmar round reports its own peak memory.
//
// Usage: run_query_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N] [--repeat N]: N rounds, the sides taking turns going first, then the medians
// and ranges; the last
// two lines are the every-row pair, after the capped run against the same
// statement with LIMIT 10000 (N more rounds, alternating). --repeat N then
// runs the capped query N times on one connection and prints the resident
// set along the way. The server comes from PELMAR_PG_HOST,
// PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD (source the test servers' env.sh).

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "query_harness.hpp"

int main(int argc, char** argv) {
  using namespace pelmar;
  bound_thread_arenas();  // as the program does
  const auto options = bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const std::uint64_t row_count = options->rows;
  const bench::PgServer server;
  const bench::BenchTable table(server, options->tls, options->shape, row_count);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();
  const auto connect = [&] { return connect_postgres(bench::pg_connect_params(server, options->tls)); };

  std::vector<bench::ClientRun> every_row_runs;
  std::vector<bench::ClientRun> capped_runs;
  std::vector<bench::ClientRun> psql_runs;
  std::vector<bench::ClientRun> plain_psql_runs;
  // Pelmar's two runs and psql's two take turns going first.
  for (int round = 0; round < options->runs; ++round) {
    const auto pelmar_side = [&] {
      every_row_runs.push_back(bench::timed_query_round(Engine::postgres, connect, sql, row_count, true));
      capped_runs.push_back(bench::timed_query_round(Engine::postgres, connect, sql, row_count, false));
      return every_row_runs.back().ok && capped_runs.back().ok;
    };
    const auto psql_side = [&] {
      psql_runs.push_back(bench::run_psql_at(server, options->tls, sql));
      plain_psql_runs.push_back(bench::run_psql(server, options->tls, sql, {"-At"}));
      if (!psql_runs.back().ok || !plain_psql_runs.back().ok) return false;
      bench::report("psql -At, FETCH_COUNT=10000", row_count, psql_runs.back().elapsed, psql_runs.back().peak_mib);
      bench::report("psql -At", row_count, plain_psql_runs.back().elapsed, plain_psql_runs.back().peak_mib);
      return true;
    };
    if (!bench::take_turns(round, pelmar_side, psql_side)) return 1;
  }
  if (options->repeat > 0 && !bench::report_repeated_runs(Engine::postgres, connect, sql, options->repeat)) return 1;
  // Plain -At holds the whole result in memory but formats faster: both are printed, the pair against the
  // bounded one, which reads as the window does.
  const bench::ClientRun plain = bench::median_run(plain_psql_runs);
  std::printf("psql -At (whole result in memory) %.0f rows/s peak %.1f MiB, every-row ratio against it %.2f\n",
              bench::rows_per_second(row_count, plain.elapsed), plain.peak_mib,
              bench::rows_per_second(row_count, bench::median_run(every_row_runs).elapsed) /
                  bench::rows_per_second(row_count, plain.elapsed));
  if (!bench::report_cap_against_limit(Engine::postgres, connect, sql, row_count, options->runs)) return 1;
  bench::report_every_row(row_count, every_row_runs, capped_runs, "psql", psql_runs);
  return 0;
}
