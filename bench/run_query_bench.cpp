// Streams a table through the run_query command, as the window calls it,
// into a shell that serializes every event as the desktop bridge does, and
// reports rows per second and the peak resident memory; then the same run
// task with the row cap lifted, so that every row becomes an event; then
// psql -At on the same statement, for comparison.
//
// Usage: run_query_bench [--shape narrow|wide] [--rows N] [--tls on|off].
// The server comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh).
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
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
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"

namespace {

using pelmar::bench::Clock;
using pelmar::bench::CountingShell;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  const auto options = bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const std::uint64_t row_count = options->rows;
  const bench::PgServer server;
  const bench::BenchTable table(server, options->tls, options->shape, row_count);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();

  auto driver = connect_postgres(bench::pg_connect_params(server, options->tls));
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return 1;
  }

  std::string folder_pattern = (std::filesystem::temp_directory_path() / "pelmar-bench-XXXXXX").string();
  if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder(folder_pattern);
  auto store = std::make_shared<ConnectionStore>(folder);
  ConnectionConfig profile;
  profile.id = "pg";
  profile.name = "Benchmark";
  profile.engine = Engine::postgres;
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
  registry->insert_live_connection(scoped_key_for_owner("main", "pg"), LiveConnection(std::move(*driver)));
  Dispatcher dispatcher(query_commands(), app);

  const auto run_query = [&](const std::string& query_id, const std::string& statement) -> std::optional<Reply> {
    std::promise<Reply> answered;
    const nlohmann::json arguments = {{"id", "pg"}, {"sql", statement}, {"queryId", query_id}, {"tabId", "bench"}};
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
  if (!run_query("warm-up", "SELECT 1") || !shell.wait_for_end()) return 1;
  const double baseline_mib = peak_rss_mib();

  shell.reset();
  auto start = Clock::now();
  if (!run_query("capped", sql)) return 1;
  auto forwarded = shell.wait_for_end();
  if (!forwarded) return 1;
  const auto capped_elapsed = Clock::now() - start;
  const double capped_peak_mib = peak_rss_mib();
  report("run_query (10,000 rows forwarded)", row_count, capped_elapsed, capped_peak_mib);
  std::printf("(%.1f MiB of scripts for the window)\n", static_cast<double>(shell.script_bytes()) / (1 << 20));

  // The same run task with no cap: every row becomes a "query:rows" event.
  shell.reset();
  auto session = sessions->take_tab_session(session_key(CallingWindow{"main"}, "pg", "bench"));
  if (!session) return 1;
  start = Clock::now();
  start_query_run(app, *sessions, *running,
                  QueryRun{"uncapped",
                           session_key(CallingWindow{"main"}, "pg", "bench"),
                           "pg",
                           "bench",
                           {},
                           PreparedStatement{sql, {}, analyse_statement(sql, Engine::postgres)},
                           nullptr,
                           std::move(session),
                           start},
                  row_count + 1);
  forwarded = shell.wait_for_end();
  if (!forwarded) return 1;
  report("run task, every row an event", *forwarded, Clock::now() - start, peak_rss_mib());
  std::printf("(%.1f MiB of scripts for the window; resident before the timed runs: %.1f MiB)\n",
              static_cast<double>(shell.script_bytes()) / (1 << 20), baseline_mib);

  std::filesystem::remove_all(folder);
  runtime.shutdown();
  const bench::PsqlRun psql = bench::run_psql_at(server, options->tls, sql);
  if (!psql.ok) return 1;
  report("psql -At, FETCH_COUNT=10000", row_count, psql.elapsed, psql.peak_mib);
  bench::report_summary(row_count, capped_elapsed, capped_peak_mib, psql);
  return 0;
}
