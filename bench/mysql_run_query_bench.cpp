// Streams a 1,000,000-row MariaDB result through the run_query command, as
// the window calls it, into a shell that only counts the query events, and
// reports rows per second and the peak resident memory; then the same run
// task with the row cap lifted, so that every row becomes an event; then the
// mariadb client in batch mode writing the same result to /dev/null, for
// comparison. Both use the same TLS setting (preferred: on).
//
// Usage: mysql_run_query_bench [rows]. The server comes from
// PELMAR_MY_HOST, PELMAR_MY_PORT, PELMAR_MY_USER and PELMAR_MY_PASSWORD
// (source the test servers' env.sh).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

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

bool report_mariadb_client(const MyServer& server, const std::string& sql, std::uint64_t rows) {
  const std::string command = "MYSQL_PWD='" + server.password + "' mariadb --no-defaults --batch --quick --ssl -h " +
                              server.host + " -P " + std::to_string(server.port) + " -u " + server.user +
                              " -D mysql -e \"" + sql + "\" > /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const auto elapsed = Clock::now() - start;
  if (status != 0) {
    std::fprintf(stderr, "mariadb failed with status %d\n", status);
    return false;
  }
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  report("mariadb --batch --quick > /dev/null", rows, elapsed, static_cast<double>(children.ru_maxrss) / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  const std::uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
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

  bool ran = false;
  {
    bench::QueryHarness harness(Engine::mysql, "my", LiveConnection(std::move(*driver)));
    if (!harness.ready()) return 1;
    CountingShell& shell = harness.shell();

    // A first run opens the tab's session, so that the timed runs don't.
    if (!harness.run_query("warm-up", sql) || !shell.wait_for_end()) return 1;
    const double baseline_mib = peak_rss_mib();

    shell.reset();
    auto start = Clock::now();
    if (!harness.run_query("capped", sql)) return 1;
    auto forwarded = shell.wait_for_end();
    if (!forwarded) return 1;
    report("run_query (10,000 rows forwarded)", row_count, Clock::now() - start, peak_rss_mib());

    shell.reset();
    start = Clock::now();
    if (!harness.run_uncapped(sql, row_count, start)) return 1;
    forwarded = shell.wait_for_end();
    if (!forwarded) return 1;
    report("run task, every row an event", *forwarded, Clock::now() - start, peak_rss_mib());
    std::printf("(resident before the timed runs: %.1f MiB)\n", baseline_mib);
    ran = true;
  }
  const bool client_ran = ran && report_mariadb_client(server, sql, row_count);
  return client_ran ? 0 : 1;
}
