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
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.hpp"
#include "commands/query_commands.hpp"
#include "commands/query_run.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "counting_shell.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"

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

  std::string folder_pattern = (std::filesystem::temp_directory_path() / "pelmar-bench-XXXXXX").string();
  if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder(folder_pattern);
  auto store = std::make_shared<ConnectionStore>(folder);
  ConnectionConfig profile;
  profile.id = "my";
  profile.name = "Benchmark";
  profile.engine = Engine::mysql;
  if (!save_connections_file(store->connections_file(), {profile})) return 1;

  CountingShell shell;
  StateRegistry states;
  TaskRuntime runtime;
  AppHandle app(shell, states, runtime);
  auto registry = std::make_shared<ConnectionRegistry>();
  auto sessions = std::make_shared<TabSessions>();
  auto running = std::make_shared<RunningQueries>();
  states.manage(store);
  states.manage(registry);
  states.manage(sessions);
  states.manage(running);
  registry->insert_live_connection(scoped_key_for_owner("main", "my"), LiveConnection(std::move(*driver)));
  Dispatcher dispatcher(query_commands(), app);

  const auto run_query = [&](const std::string& query_id) -> std::optional<Reply> {
    std::promise<Reply> answered;
    const nlohmann::json arguments = {{"id", "my"}, {"sql", sql}, {"queryId", query_id}, {"tabId", "bench"}};
    dispatcher.dispatch_command(Invocation{"run_query", payload_from_text(arguments.dump()), "main",
                                           [&answered](Reply reply) { answered.set_value(std::move(reply)); }});
    Reply reply = answered.get_future().get();
    if (reply.outcome != Reply::Outcome::resolved) {
      std::fprintf(stderr, "run_query failed: %s\n", reply.json.c_str());
      return std::nullopt;
    }
    return reply;
  };

  // A first run opens the tab's session, so that the timed runs don't.
  if (!run_query("warm-up") || !shell.wait_for_end()) return 1;
  const double baseline_mib = peak_rss_mib();

  shell.reset();
  auto start = Clock::now();
  if (!run_query("capped")) return 1;
  auto forwarded = shell.wait_for_end();
  if (!forwarded) return 1;
  report("run_query (10,000 rows forwarded)", row_count, Clock::now() - start, peak_rss_mib());

  // The same run task with no cap: every row becomes a "query:rows" event.
  shell.reset();
  const std::string key = session_key(CallingWindow{"main"}, "my", "bench");
  auto session = sessions->take_tab_session(key);
  if (!session) return 1;
  start = Clock::now();
  start_query_run(app, *sessions, *running,
                  QueryRun{"uncapped",
                           key,
                           "my",
                           "bench",
                           {},
                           PreparedStatement{sql, {}, analyse_statement(sql, Engine::mysql)},
                           nullptr,
                           std::move(session),
                           start},
                  row_count + 1);
  forwarded = shell.wait_for_end();
  if (!forwarded) return 1;
  report("run task, every row an event", *forwarded, Clock::now() - start, peak_rss_mib());
  std::printf("(resident before the timed runs: %.1f MiB)\n", baseline_mib);

  std::filesystem::remove_all(folder);
  const bool client_ran = report_mariadb_client(server, sql, row_count);
  runtime.shutdown();
  return client_ran ? 0 : 1;
}
