// Streams a 1,000,000-row result through a PostgreSQL session run into a
// counting sink and reports rows per second and the peak resident memory,
// then does the same for psql writing to /dev/null, for comparison.
//
// Usage: pg_stream_bench [rows]. The server comes from PELMAR_PG_HOST,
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

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

int main(int argc, char** argv) {
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::string sql = pelmar::bench::series_sql(row_count);

  const pelmar::bench::PgServer server;
  pelmar::PgConnectOptions options;
  options.host = server.host;
  options.port = server.port;
  options.user = server.user;
  options.password = server.password;
  options.database = "postgres";
  options.sslmode = "disable";

  auto opened = pelmar::open_postgres_pool_for(options, {}, false);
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
      if (auto* rows = std::get_if<pelmar::ResultEvent::Rows>(&event->value)) counted += rows->rows.size();
    }
  });
  outcome = (*session)->run(sql, std::move(channel.sender));
  consumer.join();
  if (!outcome) {
    std::fprintf(stderr, "run failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  report("session run, channel of 8", counted, Clock::now() - start, peak_rss_mib());
  std::printf("(resident before the runs: %.1f MiB)\n", baseline_mib);

  return pelmar::bench::report_psql(server, sql, row_count) ? 0 : 1;
}
