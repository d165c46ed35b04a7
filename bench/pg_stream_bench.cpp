// Streams a table through a PostgreSQL session run, into a counting sink
// and through a channel read on another thread, and reports rows per second
// and the peak resident memory; then psql -At on the same statement, for
// comparison. The engine alone: run_query_bench measures the whole path.
//
// Usage: pg_stream_bench [--shape narrow|wide] [--rows N] [--tls on|off].
// The server comes from PELMAR_PG_HOST,
// PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD (source the test
// servers' env.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "pg_bench.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

int main(int argc, char** argv) {
  const auto options = pelmar::bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const std::uint64_t row_count = options->rows;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, row_count);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();

  auto opened = pelmar::open_postgres_pool_for(
      pelmar::pg_connect_options(pelmar::bench::pg_connect_params(server, options->tls)), {}, false);
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  pelmar::PostgresDriver driver(opened->pool, pelmar::new_read_only_flag(false), false);
  auto session = driver.open_session();
  if (!session) {
    std::fprintf(stderr, "session failed: %s\n", session.error().message.c_str());
    return 1;
  }
  const double baseline_mib = peak_rss_mib();

  // A sink on the running thread: the engine's own cost.
  std::uint64_t counted = 0;
  auto start = Clock::now();
  auto outcome = (*session)->run(sql, pelmar::make_result_sink([&counted](pelmar::ResultEvent&& event) {
                                   if (auto* rows = std::get_if<pelmar::ResultEvent::Rows>(&event.value))
                                     counted += rows->rows.size();
                                   return true;
                                 }));
  if (!outcome) {
    std::fprintf(stderr, "run failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  report("session run, counting sink", counted, Clock::now() - start, peak_rss_mib());

  // A bounded channel read on another thread, as the query command does.
  counted = 0;
  start = Clock::now();
  pelmar::ResultChannel channel = pelmar::make_result_channel(8);
  std::thread consumer([&counted, receiver = std::move(channel.receiver)]() mutable {
    while (auto event = receiver.receive()) {
      if (auto* rows = std::get_if<pelmar::ResultEvent::Rows>(&event->value)) {
        counted += rows->rows.size();
        receiver.give_back(std::move(rows->rows));
      }
    }
  });
  outcome = (*session)->run(sql, std::move(channel.sender));
  consumer.join();
  if (!outcome) {
    std::fprintf(stderr, "run failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  const auto channel_elapsed = Clock::now() - start;
  const double channel_peak_mib = peak_rss_mib();
  report("session run, channel of 8", counted, channel_elapsed, channel_peak_mib);
  std::printf("(resident before the runs: %.1f MiB)\n", baseline_mib);

  const pelmar::bench::PsqlRun psql = pelmar::bench::run_psql_at(server, options->tls, sql);
  if (!psql.ok) return 1;
  report("psql -At, FETCH_COUNT=10000", row_count, psql.elapsed, psql.peak_mib);
  pelmar::bench::report_summary(row_count, channel_elapsed, channel_peak_mib, psql);
  return 0;
}
