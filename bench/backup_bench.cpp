// A backup of a PostgreSQL database through the backup command's own path
// (the tool target, the private password file, the child-process runner
// with its size reports) beside pg_dump run directly with the same
// arguments. Both write a custom-format file in the temporary folder; the
// runner's own peak memory is reported, the child's is pg_dump's either way.
//
// Usage: backup_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N]: N rounds, interleaved, then the medians. For the 1 GB figure
// use --shape wide with enough rows that pg_database_size reports 1 GB. The
// server comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and
// PELMAR_PG_PASSWORD (source the test servers' env.sh).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/tool_command.hpp"
#include "backup/tool_process.hpp"
#include "bench_support.hpp"
#include "jobs/job_context.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

pelmar::ConnectionConfig profile_of(const pelmar::bench::PgServer& server, bool tls) {
  pelmar::ConnectionConfig config;
  config.id = "bench";
  config.name = "Bench";
  config.engine = pelmar::Engine::postgres;
  config.host = server.host;
  config.port = server.port;
  config.username = server.user;
  config.database = "postgres";
  if (tls)
    config.tls = pelmar::TlsConfig{pelmar::bench::tls_mode(true), std::nullopt, std::nullopt, std::nullopt, false};
  return config;
}

ClientRun backup_round(const pelmar::bench::PgServer& server, bool tls, const std::filesystem::path& program,
                       const std::filesystem::path& target) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  auto built = pelmar::build_tool_target(profile_of(server, tls), server.password, std::nullopt);
  if (!built) return {};
  auto command = pelmar::build_dump_command(program, *built, pelmar::MysqlFlavour::mysql, target, "custom");
  if (!command) return {};
  auto job = std::make_shared<pelmar::JobContext>("bench", pelmar::CancelToken{},
                                                  [](std::string_view, const nlohmann::json&) {});
  auto ran = pelmar::run_tool_process(std::move(*command), job, target, {server.password});
  if (!ran) {
    std::fprintf(stderr, "backup failed: %s\n%s\n", ran.error().message.c_str(),
                 ran.error().detail.value_or("").c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report("backup through the runner", 0, run.elapsed, run.peak_mib);
  return run;
}

ClientRun pg_dump_round(const pelmar::bench::PgServer& server, bool tls, const std::filesystem::path& target) {
  ClientRun run = pelmar::bench::run_client(
      {"pg_dump", "--no-password", "--host=" + server.host, "--port=" + std::to_string(server.port),
       "--username=" + server.user, "--dbname=postgres", "--format=custom", "--no-sync", "--file=" + target.string()},
      {"PGPASSWORD=" + server.password, std::string("PGSSLMODE=") + (tls ? "require" : "disable")});
  pelmar::bench::report("pg_dump directly", 0, run.elapsed, run.peak_mib);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = pelmar::bench::parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, options->rows);
  if (!table.created()) return 1;
  const auto program = pelmar::find_tool("pg_dump");
  if (!program) {
    std::fprintf(stderr, "pg_dump wasn't found on this computer.\n");
    return 1;
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string suffix = std::to_string(::getpid()) + ".dump";
  const std::filesystem::path ours = folder / ("pelmar-backup-bench-" + suffix);
  const std::filesystem::path theirs = folder / ("pg-dump-bench-" + suffix);
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> dump_runs;
  for (int round = 0; round < options->runs; ++round) {
    pelmar_runs.push_back(backup_round(server, options->tls, *program, ours));
    dump_runs.push_back(pg_dump_round(server, options->tls, theirs));
    if (!pelmar_runs.back().ok || !dump_runs.back().ok) return 1;
    std::printf("file sizes: backup %llu bytes, pg_dump %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(ours)),
                static_cast<unsigned long long>(std::filesystem::file_size(theirs)));
  }
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  pelmar::bench::report_pair(options->rows, pelmar::bench::median_run(pelmar_runs), "pg_dump",
                             pelmar::bench::median_run(dump_runs));
  return 0;
}
