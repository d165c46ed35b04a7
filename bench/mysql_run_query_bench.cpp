// Streams a MariaDB result (1,000,000 rows by default) through the run_query
// path, as the window calls it, into a shell that serializes every event as
// the desktop bridge does, beside the mariadb client in batch mode writing the
// same result to /dev/null. Each round times, from a fresh connection on both
// sides (TLS handshake included): Pelmar with every row an event (the
// headline), Pelmar's capped run_query as the window shows it, and the client.
//
// Usage: mysql_run_query_bench [rows] [runs] [repeat]: `runs` rounds, the sides
// taking turns going first, then the medians and ranges; the last two lines, `pelmar ...` and `mariadb ...`, are the
// every-row pair, after the capped run against the same statement with LIMIT
// 10000 (`runs` more rounds, alternating). `repeat` then runs the capped
// query that many times on one connection and prints the resident set along
// the way. The server comes from PELMAR_MY_HOST, PELMAR_MY_PORT,
// PELMAR_MY_USER and PELMAR_MY_PASSWORD (source the test servers' env.sh).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "query_harness.hpp"

namespace {

struct MyServer {
  std::string host = pelmar::bench::env_or("PELMAR_MY_HOST", "127.0.0.1");
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(pelmar::bench::env_required("PELMAR_MY_PORT")));
  std::string user = pelmar::bench::env_or("PELMAR_MY_USER", "root");
  std::string password = pelmar::bench::env_or("PELMAR_MY_PASSWORD", "");
};

// `rows` rows of a number and a text, from MariaDB's sequence engine.
std::string sequence_sql(std::uint64_t rows) {
  return "SELECT seq, CONCAT('row ', seq) AS label FROM seq_1_to_" + std::to_string(rows);
}

// The mariadb client in batch mode, its output thrown away; its peak memory
// is sampled from the child alone.
pelmar::bench::ClientRun run_mariadb_client(const MyServer& server, const std::string& sql) {
  return pelmar::bench::run_client({"mariadb", "--no-defaults", "--batch", "--quick", "--ssl", "-h", server.host, "-P",
                                    std::to_string(server.port), "-u", server.user, "-D", "mysql", "-e", sql},
                                   {"MYSQL_PWD=" + server.password});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  bound_thread_arenas();  // as the program does
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string sql = sequence_sql(row_count);

  const MyServer server;
  ConnectParams params;
  params.engine = Engine::mysql;
  params.host = server.host;
  params.port = server.port;
  params.user_name = server.user;
  params.password = server.password;
  params.database = "mysql";  // the sequence tables need a current database
  params.tls.mode = TlsMode::prefer;
  const auto connect = [&params] { return connect_mysql(params); };

  std::vector<bench::ClientRun> every_row_runs;
  std::vector<bench::ClientRun> capped_runs;
  std::vector<bench::ClientRun> client_runs;
  // Pelmar's two runs and the client's take turns going first.
  for (int round = 0; round < runs; ++round) {
    const auto pelmar_side = [&] {
      every_row_runs.push_back(bench::timed_query_round(Engine::mysql, connect, sql, row_count, true));
      capped_runs.push_back(bench::timed_query_round(Engine::mysql, connect, sql, row_count, false));
      return every_row_runs.back().ok && capped_runs.back().ok;
    };
    const auto client_side = [&] {
      client_runs.push_back(run_mariadb_client(server, sql));
      if (!client_runs.back().ok) return false;
      bench::report("mariadb --batch --quick > /dev/null", row_count, client_runs.back().elapsed,
                    client_runs.back().peak_mib);
      return true;
    };
    if (!bench::take_turns(round, pelmar_side, client_side)) return 1;
  }
  if (repeat > 0 && !bench::report_repeated_runs(Engine::mysql, connect, sql, repeat)) return 1;
  if (!bench::report_cap_against_limit(Engine::mysql, connect, sql, row_count, runs)) return 1;
  bench::report_every_row(row_count, every_row_runs, capped_runs, "mariadb", client_runs);
  return 0;
}
