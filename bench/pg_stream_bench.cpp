// Streams a table through a PostgreSQL session run, the engine alone
// (run_query_bench measures the whole path): through a channel read on another
// thread, as the query command does, beside psql -At on the same statement.
// Each round connects anew on both sides (handshake included) and handles
// every row; each reports its own peak memory.
//
// Usage: pg_stream_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N]: N rounds, interleaved, then the medians as the last two lines.
// The server comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

// Connects, opens a session and streams `sql` through a bounded channel, all timed.
ClientRun channel_round(const pelmar::bench::PgServer& server, bool tls, const std::string& sql, std::uint64_t rows) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  const auto connected = pelmar::bench::connect_bench_driver(server, tls);
  if (!connected) return {};
  pelmar::PostgresDriver& driver = *connected;
  auto session = driver.open_session();
  if (!session) {
    std::fprintf(stderr, "session failed: %s\n", session.error().message.c_str());
    return {};
  }
  std::uint64_t counted = 0;
  pelmar::ResultChannel channel = pelmar::make_result_channel(8);
  std::thread consumer([&counted, receiver = std::move(channel.receiver)]() mutable {
    while (auto event = receiver.receive()) {
      if (auto* batch = std::get_if<pelmar::ResultEvent::Rows>(&event->value)) {
        counted += batch->rows.size();
        receiver.give_back(std::move(batch->rows));
      }
    }
  });
  auto outcome = (*session)->run(sql, std::move(channel.sender));
  consumer.join();
  if (!outcome || counted != rows) {
    std::fprintf(stderr, "run failed: %s\n", outcome ? "rows missing" : outcome.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report("session run, channel of 8", counted, run.elapsed, run.peak_mib);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = pelmar::bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const std::uint64_t row_count = options->rows;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, row_count);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();

  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> psql_runs;
  for (int round = 0; round < options->runs; ++round) {
    pelmar_runs.push_back(channel_round(server, options->tls, sql, row_count));
    psql_runs.push_back(pelmar::bench::run_psql_at(server, options->tls, sql));
    if (!pelmar_runs.back().ok || !psql_runs.back().ok) return 1;
    pelmar::bench::report("psql -At, FETCH_COUNT=10000", row_count, psql_runs.back().elapsed,
                          psql_runs.back().peak_mib);
  }
  pelmar::bench::report_every_row(row_count, pelmar_runs, {}, "psql", psql_runs);
  return 0;
}
