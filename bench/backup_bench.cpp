// A backup of a PostgreSQL database of about 1 GB through backup_start, as
// the window asks for it (the command dispatcher, the saved profile, the save
// grant, the audit record, the job and its events, the private part file and
// its rename), beside pg_dump run directly with the same arguments and
// environment. The database is filled on the server (generate_series into
// four unlogged tables of the wide row), kept for every round and dropped at
// the end; only one dump file exists at a time. Pelmar's peak is that of the
// process running the command, pg_dump's is sampled from the child.
//
// Usage: backup_bench [--size-mib N] [--format custom|plain] [--tls on|off]
// [--runs N] [--keep on|off]: N rounds (3 by default), interleaved, then the
// medians. `--keep on` leaves the database for the next run, which reuses it
// when it is large enough. The server comes from PELMAR_PG_HOST,
// PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD (source the test
// servers' env.sh, or run it through tests/services/run_with_services.sh).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "backup/tool_command.hpp"
#include "backup/tool_process.hpp"
#include "bench_options.hpp"
#include "bench_support.hpp"
#include "commands/backup_commands.hpp"
#include "conn_io/connection_store.hpp"
#include "counting_shell.hpp"
#include "credentials/memory_store.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/task_runtime.hpp"
#include "dispatch/window_labels.hpp"
#include "jobs/job_registry.hpp"
#include "pg_bench.hpp"
#include "registry/connection_registry.hpp"
#include "shell_commands/grants.hpp"
#include "tunnel/tunnel_map.hpp"

namespace {

namespace fs = std::filesystem;
using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

constexpr std::string_view kDatabase = "pelmar_backup_bench";
constexpr int kTables = 4;
constexpr std::uint64_t kChunkRows = 500'000;

struct Options {
  std::uint64_t size_mib = 1024;
  std::string format = "custom";
  bool tls = false;
  bool keep = false;
  int runs = 3;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const bool understood =
      pelmar::bench::BenchOptions("[--size-mib N] [--format custom|plain] [--tls on|off] [--runs N] [--keep on|off]")
          .number("--size-mib", options.size_mib, std::uint64_t{1})
          .choice("--format", options.format, {{"custom", "custom"}, {"plain", "plain"}})
          .on_off("--tls", options.tls)
          .on_off("--keep", options.keep)
          .number("--runs", options.runs)
          .read(argc, argv);
  if (understood) return options;
  return std::nullopt;
}

// A round's time and peak, with the CPU time of this process (the command,
// its job and the runner) and of the children it waited for (pg_dump).
struct Round {
  ClientRun run;
  double own_cpu = 0;
  double child_cpu = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Body>
Round measured(const char* what, Body&& body) {
  const double own = cpu_seconds(RUSAGE_SELF);
  const double children = cpu_seconds(RUSAGE_CHILDREN);
  Round round{body(), 0, 0};
  round.own_cpu = cpu_seconds(RUSAGE_SELF) - own;
  round.child_cpu = cpu_seconds(RUSAGE_CHILDREN) - children;
  if (round.run.ok)
    std::printf("%-16s %8.3f s  peak %6.1f MiB  CPU: this process %6.3f s, pg_dump %7.3f s\n", what,
                std::chrono::duration<double>(round.run.elapsed).count(), round.run.peak_mib, round.own_cpu,
                round.child_cpu);
  return round;
}

Round median_round(std::vector<Round> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.run.elapsed < b.run.elapsed; });
  return rounds[rounds.size() / 2];
}

// psql on `sql`; with `output`, its unaligned result is written there.
bool psql(const pelmar::bench::PgServer& server, std::string_view database, const std::string& sql,
          const std::optional<fs::path>& output = std::nullopt) {
  std::vector<std::string> words{
      "psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", pelmar::bench::pg_conninfo(server, false, database)};
  if (output) words.insert(words.end(), {"-o", output->string()});
  words.insert(words.end(), {"-c", sql});
  return pelmar::bench::run_client(words, {}).ok;
}

std::uint64_t database_bytes(const pelmar::bench::PgServer& server, const fs::path& scratch) {
  if (!psql(server, "postgres",
            "SELECT coalesce((SELECT pg_database_size(datname) FROM pg_database WHERE datname = '" +
                std::string(kDatabase) + "'), 0)",
            scratch))
    return 0;
  std::uint64_t bytes = 0;
  std::ifstream(scratch) >> bytes;
  fs::remove(scratch);
  return bytes;
}

// The database of at least `bytes`, made anew unless one that large is kept.
bool fill_database(const pelmar::bench::PgServer& server, std::uint64_t bytes, const fs::path& scratch) {
  const std::uint64_t found = database_bytes(server, scratch);
  if (found >= bytes) {
    std::printf("reusing %s, %llu MiB\n", kDatabase.data(), static_cast<unsigned long long>(found >> 20));
    return true;
  }
  const std::string name(kDatabase);
  if (!psql(server, "postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)") ||
      !psql(server, "postgres", "CREATE DATABASE " + name))
    return false;
  const std::string columns = pelmar::bench::wide_columns(1);
  for (int table = 1; table <= kTables; ++table) {
    if (!psql(server, name,
              "CREATE UNLOGGED TABLE wide_" + std::to_string(table) + " AS SELECT " + columns +
                  " FROM generate_series(1, 0) g"))
      return false;
  }
  const auto start = Clock::now();
  std::uint64_t first = 1;
  for (int chunk = 0; database_bytes(server, scratch) < bytes; ++chunk) {
    const std::string table = "wide_" + std::to_string(1 + chunk % kTables);
    const std::uint64_t last = first + kChunkRows - 1;
    if (!psql(server, name,
              "INSERT INTO " + table + " SELECT " + columns + " FROM generate_series(" + std::to_string(first) + ", " +
                  std::to_string(last) + ") g"))
      return false;
    first = last + 1;
  }
  if (!psql(server, name, "VACUUM ANALYZE")) return false;
  std::printf("filled %s: %llu rows, %llu MiB in %.1f s\n", kDatabase.data(),
              static_cast<unsigned long long>(first - 1),
              static_cast<unsigned long long>(database_bytes(server, scratch) >> 20),
              std::chrono::duration<double>(Clock::now() - start).count());
  return true;
}

// The saved connection of the benchmark's database.
pelmar::ConnectionConfig bench_profile(const pelmar::bench::PgServer& server, bool tls) {
  pelmar::ConnectionConfig profile;
  profile.id = "bench";
  profile.name = "Bench";
  profile.engine = pelmar::Engine::postgres;
  profile.host = server.host;
  profile.port = server.port;
  profile.username = server.user;
  profile.database = std::string(kDatabase);
  if (tls)
    profile.tls = pelmar::TlsConfig{pelmar::bench::tls_mode(true), std::nullopt, std::nullopt, std::nullopt, false};
  return profile;
}

// The window's side: the saved profile, its live connection, the grants, the
// job registry and the audit log, and backup_start through the dispatcher.
class BackupHarness {
 public:
  BackupHarness(const pelmar::bench::PgServer& server, bool tls, const fs::path& folder)
      : app_(shell_, states_, runtime_) {
    const pelmar::ConnectionConfig profile = bench_profile(server, tls);
    auto store = std::make_shared<pelmar::ConnectionStore>(folder);
    if (!pelmar::save_connections_file(store->connections_file(), {profile})) return;
    pelmar::ConnectParams params = pelmar::bench::pg_connect_params(server, tls);
    params.database = std::string(kDatabase);
    auto opened = pelmar::open_postgres_pool_for(pelmar::pg_connect_options(params), {}, false);
    if (!opened) {
      std::fprintf(stderr, "connect failed: %s\n", opened.error().message.c_str());
      return;
    }
    registry_->insert_live_connection(pelmar::scoped_key_for_owner("main", profile.id),
                                      pelmar::LiveConnection(std::make_unique<pelmar::PostgresDriver>(
                                          opened->pool, pelmar::new_read_only_flag(false), false)));
    credentials_->put(profile.id, server.password);
    states_.manage(store);
    states_.manage(registry_);
    states_.manage(std::make_shared<pelmar::TunnelMap>());
    states_.manage(std::shared_ptr<pelmar::CredentialStore>(credentials_));
    states_.manage(grants_);
    states_.manage(std::make_shared<pelmar::JobRegistry>());
    auto audit = pelmar::audit::open_audit_log(folder, pelmar::audit::testing_support::keyed());
    states_.manage<pelmar::AuditLog>(audit);
    states_.manage(audit);
    dispatcher_ = std::make_unique<pelmar::Dispatcher>(pelmar::backup_commands(), app_);
  }
  ~BackupHarness() { runtime_.shutdown(); }
  BackupHarness(const BackupHarness&) = delete;
  BackupHarness& operator=(const BackupHarness&) = delete;

  bool ready() const { return dispatcher_ != nullptr; }

  // The file picked in the Save dialog, then backup_start until its answer.
  ClientRun backup(const fs::path& target, const std::string& format, int round) {
    pelmar::bench::reset_peak_rss();
    const auto start = Clock::now();
    grants_->remember(target);
    const nlohmann::json arguments = {{"id", "bench"},
                                      {"path", target.string()},
                                      {"options", {{"format", format}}},
                                      {"jobId", "backup-" + std::to_string(round)}};
    std::promise<pelmar::Reply> answered;
    dispatcher_->dispatch_command(
        pelmar::Invocation{"backup_start", pelmar::payload_from_text(arguments.dump()), "main",
                           [&answered](pelmar::Reply reply) { answered.set_value(std::move(reply)); }});
    const pelmar::Reply reply = answered.get_future().get();
    if (reply.outcome != pelmar::Reply::Outcome::resolved) {
      std::fprintf(stderr, "backup_start failed: %s\n", reply.json.c_str());
      return {};
    }
    return ClientRun{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  }

 private:
  pelmar::bench::CountingShell shell_;
  pelmar::StateRegistry states_;
  pelmar::TaskRuntime runtime_;
  pelmar::AppHandle app_;
  std::shared_ptr<pelmar::ConnectionRegistry> registry_ = std::make_shared<pelmar::ConnectionRegistry>();
  std::shared_ptr<pelmar::MemoryCredentialStore> credentials_ = std::make_shared<pelmar::MemoryCredentialStore>();
  std::shared_ptr<pelmar::SaveGrants> grants_ = std::make_shared<pelmar::SaveGrants>();
  std::unique_ptr<pelmar::Dispatcher> dispatcher_;
};

// pg_dump as backup_start runs it (the same arguments and password file),
// started here directly.
ClientRun pg_dump_round(const pelmar::bench::PgServer& server, bool tls, const fs::path& program,
                        const fs::path& target, const std::string& format) {
  auto built = pelmar::build_tool_target(bench_profile(server, tls), server.password, std::nullopt);
  if (!built) return {};
  auto command = pelmar::build_dump_command(program, *built, pelmar::MysqlFlavour::mysql, target, format);
  if (!command) return {};
  std::vector<std::string> words{command->program.string()};
  words.insert(words.end(), command->arguments.begin(), command->arguments.end());
  std::vector<std::string> environment;
  for (const auto& [name, value] : command->environment) environment.push_back(name + "=" + value);
  const ClientRun run = pelmar::bench::run_client(words, environment);
  pelmar::remove_tool_temp_dir(command->temp_dir);
  return run;
}

// The size of the round's file, which is then removed.
std::uint64_t take_file(const fs::path& file) {
  std::error_code ignored;
  const auto size = fs::file_size(file, ignored);
  fs::remove(file, ignored);
  return ignored ? 0 : size;
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Each round's line as it ends, also into a file: a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  const pelmar::bench::PgServer server;
  const auto program = pelmar::find_tool("pg_dump");
  if (!program) {
    std::fprintf(stderr, "pg_dump wasn't found on this computer.\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "pelmar-backup-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  const fs::path target = folder / ("backup." + std::string(options->format == "custom" ? "dump" : "sql"));
  const fs::path scratch = folder / "scalar.txt";
  int status = 1;
  if (fill_database(server, options->size_mib << 20, scratch)) {
    const std::string before = pelmar::bench::load_averages();
    std::vector<Round> pelmar_rounds;
    std::vector<Round> dump_rounds;
    std::vector<double> ratios;
    BackupHarness harness(server, options->tls, folder);
    for (int round = 0; harness.ready() && round < options->runs; ++round) {
      // One dump file at a time: each side's file goes before the other runs.
      std::uint64_t ours = 0;
      std::uint64_t theirs = 0;
      const auto ours_round = [&] {
        pelmar_rounds.push_back(
            measured("backup_start", [&] { return harness.backup(target, options->format, round); }));
        ours = take_file(target);
      };
      const auto theirs_round = [&] {
        dump_rounds.push_back(measured("pg_dump directly", [&] {
          return pg_dump_round(server, options->tls, *program, target, options->format);
        }));
        theirs = take_file(target);
      };
      // Every other round the other side goes first, so that neither always follows the other's file.
      if (round % 2 == 0) {
        ours_round();
        theirs_round();
      } else {
        theirs_round();
        ours_round();
      }
      if (!pelmar_rounds.back().run.ok || !dump_rounds.back().run.ok) break;
      ratios.push_back(seconds(pelmar_rounds.back().run.elapsed) / seconds(dump_rounds.back().run.elapsed));
      std::printf("file sizes: backup_start %llu bytes, pg_dump %llu bytes; this round's ratio %.3f\n",
                  static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs), ratios.back());
    }
    if (static_cast<int>(ratios.size()) == options->runs) {
      const Round ours = median_round(pelmar_rounds);
      const Round theirs = median_round(dump_rounds);
      std::sort(ratios.begin(), ratios.end());
      std::printf("load average %s -> %s; %s format, TLS %s, medians of %d rounds\n", before.c_str(),
                  pelmar::bench::load_averages().c_str(), options->format.c_str(), options->tls ? "on" : "off",
                  options->runs);
      std::printf("backup_start %.3f s peak %.1f MiB (this process's CPU %.3f s)\n", seconds(ours.run.elapsed),
                  ours.run.peak_mib, ours.own_cpu);
      std::printf("pg_dump %.3f s peak %.1f MiB\n", seconds(theirs.run.elapsed), theirs.run.peak_mib);
      std::printf("backup_start / pg_dump %.3f (median of the rounds' own ratios %.3f)\n",
                  seconds(ours.run.elapsed) / seconds(theirs.run.elapsed), ratios[ratios.size() / 2]);
      status = 0;
    }
  }
  if (!options->keep) psql(server, "postgres", "DROP DATABASE IF EXISTS " + std::string(kDatabase) + " WITH (FORCE)");
  fs::remove_all(folder);
  return status;
}
