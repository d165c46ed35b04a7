// Applies a migration that creates N tables (2,000 by default), each with a
// primary key, an index and a foreign key to the one before it, the way
// diff_apply runs it: every stored statement checked again, then one
// dedicated session, one transaction. Beside it psql -X -1 -f runs the same
// script text on the same server with the same TLS mode. Each round works on
// fresh empty databases and times connecting on both sides.
//
// Usage: diff_apply_bench [--tables N] [--tls on|off] [--runs N]; the server
// comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh). The last two lines
// are the medians: statements per second of Pelmar, then of psql (the
// per-run lines count statements where they say rows).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "diff/plan.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "migrate/diff_apply.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

struct Options {
  int tables = 2000;
  bool tls = false;
  int runs = 3;
};

std::vector<std::string> migration(int tables) {
  std::vector<std::string> statements;
  for (int index = 0; index < tables; ++index) {
    const std::string name = "\"t_" + std::to_string(index) + "\"";
    statements.push_back("CREATE TABLE \"public\"." + name +
                         " (\"id\" integer NOT NULL, \"parent_id\" integer, \"label\" text, CONSTRAINT \"t_" +
                         std::to_string(index) + "_pkey\" PRIMARY KEY (\"id\"));");
    statements.push_back("CREATE INDEX \"t_" + std::to_string(index) + "_parent\" ON \"public\"." + name +
                         " (\"parent_id\");");
  }
  for (int index = 1; index < tables; ++index) {
    statements.push_back("ALTER TABLE \"public\".\"t_" + std::to_string(index) + "\" ADD CONSTRAINT \"t_" +
                         std::to_string(index) + "_fk\" FOREIGN KEY (\"parent_id\") REFERENCES \"public\".\"t_" +
                         std::to_string(index - 1) + "\" (\"id\");");
  }
  return statements;
}

std::string conninfo(const pelmar::bench::PgServer& server, bool tls, const std::string& database) {
  return "host=" + server.host + " port=" + std::to_string(server.port) + " user=" + server.user +
         " dbname=" + database + " sslmode=" + std::string(pelmar::pg_ssl_mode(pelmar::bench::tls_mode(tls))) +
         " password='" + server.password + "'";
}

bool admin(const pelmar::bench::PgServer& server, bool tls, const std::string& sql) {
  return pelmar::bench::run_client(
             {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo(server, tls, "postgres"), "-c", sql}, {})
      .ok;
}

ClientRun pelmar_round(const pelmar::bench::PgServer& server, bool tls, const std::string& database,
                       const std::vector<std::string>& statements) {
  pelmar::TaskRuntime runtime(2, 2);
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  for (const std::string& statement : statements) {
    if (auto reason = pelmar::recheck_plan_statement(statement, false, pelmar::SqlEngine::postgres)) {
      std::fprintf(stderr, "refused again: %s\n", reason->c_str());
      return {};
    }
  }
  pelmar::ConnectParams params = pelmar::bench::pg_connect_params(server, tls);
  params.database = database;
  auto opened = pelmar::open_postgres_pool_for(pelmar::pg_connect_options(params), {}, false);
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message.c_str());
    return {};
  }
  pelmar::PostgresDriver driver(opened->pool, pelmar::new_read_only_flag(false), false);
  auto applied = pelmar::run_migration(runtime, driver, pelmar::SqlEngine::postgres, statements);
  const ClientRun run{static_cast<bool>(applied), Clock::now() - start, pelmar::bench::peak_rss_mib()};
  if (!applied) std::fprintf(stderr, "apply failed: %s\n", applied.error().message.c_str());
  runtime.shutdown();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!pelmar::bench::BenchOptions("[--tables N] [--tls on|off] [--runs N]")
           .number("--tables", options.tables)
           .on_off("--tls", options.tls)
           .number("--runs", options.runs)
           .read(argc, argv)) {
    return 2;
  }
  const pelmar::bench::PgServer server;
  const std::vector<std::string> statements = migration(options.tables);
  const std::string script_path = "/tmp/pelmar_diff_apply_bench_" + std::to_string(::getpid()) + ".sql";
  {
    std::ofstream script(script_path);
    for (const std::string& statement : statements) script << statement << "\n\n";
  }
  const std::string database = "pelmar_bench_apply_" + std::to_string(::getpid());
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> psql_runs;
  for (int round = 0; round < options.runs; ++round) {
    for (int side = 0; side < 2; ++side) {
      if (!admin(server, options.tls, "CREATE DATABASE " + database)) return 1;
      ClientRun run = side == 0
                          ? pelmar_round(server, options.tls, database, statements)
                          : pelmar::bench::run_client({"psql", "-X", "-q", "-1", "-v", "ON_ERROR_STOP=1", "-d",
                                                       conninfo(server, options.tls, database), "-f", script_path},
                                                      {});
      admin(server, options.tls, "DROP DATABASE " + database + " WITH (FORCE)");
      if (!run.ok) return 1;
      pelmar::bench::report(side == 0 ? "pelmar diff_apply" : "psql -X -1 -f", statements.size(), run.elapsed,
                            run.peak_mib);
      (side == 0 ? pelmar_runs : psql_runs).push_back(run);
    }
  }
  std::remove(script_path.c_str());
  std::printf("medians of %d rounds, %zu statements, TLS %s\n", options.runs, statements.size(),
              options.tls ? "on" : "off");
  for (const auto& [who, run] : {std::pair{"pelmar", pelmar::bench::median_run(pelmar_runs)},
                                 std::pair{"psql", pelmar::bench::median_run(psql_runs)}}) {
    std::printf("%s %.0f statements/s %.3f s peak %.1f MiB\n", who,
                pelmar::bench::rows_per_second(statements.size(), run.elapsed),
                std::chrono::duration<double>(run.elapsed).count(), run.peak_mib);
  }
  return 0;
}
