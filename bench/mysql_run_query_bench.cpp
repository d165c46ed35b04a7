// Streams a MariaDB result (1,000,000 rows by default) through the run_query
// command, as the window calls it, into a shell that serializes every event
// as the desktop bridge does, and reports rows per second and the peak
// resident memory, beside the mariadb client in batch mode writing the same
// result to /dev/null; then the same run task with the row cap lifted, so
// that every row becomes an event. Both use TLS.
//
// Usage: mysql_run_query_bench [rows] [runs]: `runs` rounds of the capped
// run_query and the client, interleaved, then the medians as the last two
// lines, `pelmar ...` and `mariadb ...`. The server comes from
// PELMAR_MY_HOST, PELMAR_MY_PORT, PELMAR_MY_USER and PELMAR_MY_PASSWORD
// (source the test servers' env.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "query_harness.hpp"

namespace {

using pelmar::bench::Clock;
using pelmar::bench::CountingShell;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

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
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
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
  auto driver = connect_mysql(params);
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return 1;
  }

  std::vector<bench::ClientRun> pelmar_runs;
  std::vector<bench::ClientRun> client_runs;
  {
    bench::QueryHarness harness(Engine::mysql, "my", LiveConnection(std::move(*driver)));
    if (!harness.ready()) return 1;
    CountingShell& shell = harness.shell();

    // A first run opens the tab's session, so that the timed runs don't.
    if (!harness.run_query("warm-up", sql) || !shell.wait_for_end()) return 1;
    const double baseline_mib = peak_rss_mib();

    // Rounds of Pelmar then the client, so that both see the same load.
    for (int round = 0; round < runs; ++round) {
      shell.reset();
      const auto start = Clock::now();
      if (!harness.run_query("capped", sql) || !shell.wait_for_end()) return 1;
      pelmar_runs.push_back(bench::ClientRun{true, Clock::now() - start, peak_rss_mib()});
      report("run_query (10,000 rows forwarded)", row_count, pelmar_runs.back().elapsed, pelmar_runs.back().peak_mib);
      client_runs.push_back(run_mariadb_client(server, sql));
      if (!client_runs.back().ok) return 1;
      report("mariadb --batch --quick > /dev/null", row_count, client_runs.back().elapsed, client_runs.back().peak_mib);
    }

    shell.reset();
    const auto start = Clock::now();
    if (!harness.run_uncapped(sql, row_count, start)) return 1;
    const auto forwarded = shell.wait_for_end();
    if (!forwarded) return 1;
    report("run task, every row an event", *forwarded, Clock::now() - start, peak_rss_mib());
    std::printf("(resident before the timed runs: %.1f MiB)\n", baseline_mib);
  }
  bench::report_pair(row_count, bench::median_run(pelmar_runs), "mariadb", bench::median_run(client_runs));
  return 0;
}
