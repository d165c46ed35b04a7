// Streams a wide table through a SQLite session run, into a counting sink
// and through a channel read on another thread that gives its batches back,
// as the query command does; reports rows per second and peak memory.
//
// Usage: sqlite_stream_bench [ROWS] (default 1,000,000). The database is a
// temporary file, removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

namespace {

// Ten columns of each storage class and a JSON text, like the PostgreSQL wide row.
std::string fill_sql(std::uint64_t rows) {
  return "CREATE TABLE wide (id INTEGER, big INTEGER, amount REAL, label TEXT, stamp TEXT, ident TEXT, doc TEXT, "
         "flag INTEGER, ratio REAL, raw BLOB); "
         "INSERT INTO wide WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
         std::to_string(rows) +
         ") SELECT n, n * 1000003, n / 7.0, printf('%050d', n), datetime(1700000000 + n, 'unixepoch'), "
         "lower(hex(randomblob(16))), json_object('id', n, 'name', 'item ' || n, 'even', n % 2 = 0), n % 2, "
         "n / 3.0, randomblob(8) FROM g";
}

bool run_counted(pelmar::SqlSession& session, const char* what, pelmar::ResultSender sender, std::uint64_t& counted,
                 Clock::time_point start) {
  auto outcome = session.run("SELECT * FROM wide", std::move(sender));
  if (!outcome) {
    std::fprintf(stderr, "run failed: %s\n", outcome.error().message.c_str());
    return false;
  }
  report(what, counted, Clock::now() - start, peak_rss_mib());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pelmar_bench_" + std::to_string(::getpid()) + ".db");
  std::ofstream{file};  // an empty file opens as a new database
  pelmar::ConnectParams params;
  params.engine = pelmar::Engine::sqlite;
  params.database = file.string();
  auto driver = pelmar::connect_sqlite(params);
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().message.c_str());
    return 1;
  }
  auto session = (*driver)->open_session();
  if (!session || !(*session)->run(fill_sql(row_count), pelmar::make_result_sink([](auto&&) { return true; }))) {
    std::fprintf(stderr, "fill failed\n");
    std::filesystem::remove(file);
    return 1;
  }

  std::uint64_t counted = 0;
  bool ok = run_counted(**session, "session run, counting sink", pelmar::make_result_sink([&counted](auto&& event) {
    if (auto* rows = std::get_if<pelmar::ResultEvent::Rows>(&event.value)) counted += rows->rows.size();
    return true;
  }),
                        counted, Clock::now());

  std::uint64_t through_channel = 0;
  const auto start = Clock::now();
  pelmar::ResultChannel channel = pelmar::make_result_channel(8);
  std::thread consumer([&through_channel, receiver = std::move(channel.receiver)]() mutable {
    while (auto event = receiver.receive()) {
      if (auto* rows = std::get_if<pelmar::ResultEvent::Rows>(&event->value)) {
        through_channel += rows->rows.size();
        receiver.give_back(std::move(rows->rows));
      }
    }
  });
  auto outcome = (*session)->run("SELECT * FROM wide", std::move(channel.sender));
  consumer.join();
  if (outcome) {
    report("session run, channel of 8", through_channel, Clock::now() - start, peak_rss_mib());
  } else {
    ok = false;
  }
  session->reset();
  driver->reset();
  std::filesystem::remove(file);
  return ok ? 0 : 1;
}
