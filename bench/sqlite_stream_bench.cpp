// Streams a ten-column table of a temporary SQLite file through the run_query
// path, as the window calls it, into a shell that serializes every event as
// the desktop bridge does, beside `sqlite3 -json` on the same statement. Each
// round opens the file anew on both sides: Pelmar with every row an event (the
// headline), Pelmar's capped run_query as the window shows it, and sqlite3.
//
// The sides take turns going first. Then the capped run against the same
// statement with LIMIT 10000, alternating, from a fresh connection and on one.
//
// Usage: sqlite_stream_bench [ROWS] [RUNS] (1,000,000 rows, 1 round by
// default); the last two lines, `pelmar ...` and `sqlite3 ...`, are the
// every-row medians. Needs no server; the file is removed at the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "query_harness.hpp"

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

bool fill(const pelmar::ConnectParams& params, std::uint64_t rows) {
  auto driver = pelmar::connect_sqlite(params);
  if (!driver) return false;
  auto session = (*driver)->open_session();
  return session && (*session)->run(fill_sql(rows), pelmar::make_result_sink([](auto&&) { return true; }));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  bound_thread_arenas();  // as the program does
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pelmar_bench_" + std::to_string(::getpid()) + ".db");
  std::ofstream{file};  // an empty file opens as a new database
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = file.string();
  if (!fill(params, row_count)) {
    std::fprintf(stderr, "fill failed\n");
    std::filesystem::remove(file);
    return 1;
  }
  const std::string sql = "SELECT * FROM wide";
  const auto connect = [&params] { return connect_sqlite(params); };

  std::vector<bench::ClientRun> every_row_runs;
  std::vector<bench::ClientRun> capped_runs;
  std::vector<bench::ClientRun> client_runs;
  bool ok = true;
  // Pelmar's two runs and sqlite3's take turns going first.
  for (int round = 0; ok && round < runs; ++round) {
    const auto pelmar_side = [&] {
      every_row_runs.push_back(bench::timed_query_round(Engine::sqlite, connect, sql, row_count, true));
      capped_runs.push_back(bench::timed_query_round(Engine::sqlite, connect, sql, row_count, false));
      return every_row_runs.back().ok && capped_runs.back().ok;
    };
    const auto client_side = [&] {
      client_runs.push_back(bench::run_client({"sqlite3", "-json", "-readonly", file.string(), sql}, {}));
      if (!client_runs.back().ok) return false;
      bench::report("sqlite3 -json", row_count, client_runs.back().elapsed, client_runs.back().peak_mib);
      return true;
    };
    ok = bench::take_turns(round, pelmar_side, client_side);
  }
  // The capped read stops at the cap where the statement is a plain read.
  ok = ok && bench::report_cap_against_limit(Engine::sqlite, connect, sql, row_count, runs);
  std::filesystem::remove(file);
  if (!ok) return 1;
  bench::report_every_row(row_count, every_row_runs, capped_runs, "sqlite3", client_runs);
  return 0;
}
