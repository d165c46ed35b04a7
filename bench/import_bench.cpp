// Loads generated CSV files into empty tables through the import job (abort
// mode, or reject mode with one bad row per 20,000) and times the engines'
// own loaders on the same files: `psql \copy` on PostgreSQL, `sqlite3
// .import` on SQLite, and on MariaDB `LOAD DATA LOCAL INFILE` and the
// mariadb client replaying the rows as multi-row INSERTs of the import's own
// statement size. Each Pelmar load runs in a child process of its own, so its
// peak memory is that load's alone; the table is emptied before every run.
//
// The sides take turns going first, round by round, and before each timed
// side the server is let settle (bounded): the previous side's pages written
// out and, on MariaDB, InnoDB's dirty pages and purge backlog back near idle,
// so that no side pays for the one before it. What it waited is printed.
//
// With --cli PELMAR each round also runs `pelmar import` of the same file
// into the emptied table as a process (cli_bench.hpp), printed beside the
// import job's own figures; given again, each program runs in every round.
//
// Usage: import_bench [--engine postgres|mysql|sqlite|all] [--rows N] [--shape narrow|wide] [--runs N]
//                     [--reject on|off] [--tls on|off] [--cli build-release/pelmar]
// With the test servers: tests/services/run_with_services.sh build/bench/import_bench ...
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "cli_bench.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "impexp/bulk/bulk_target.hpp"
#include "impexp/read/row_source.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_context.hpp"
#include "text/text.hpp"

using pelmar::bench::BenchOptions;
using pelmar::bench::ClientRun;
using pelmar::bench::env_or;
using pelmar::bench::median_run;
using pelmar::bench::print_round_ratios;
using pelmar::bench::rows_per_second;
using pelmar::bench::run_client;

namespace {

struct Options {
  std::string engine = "all";
  std::uint64_t rows = 1'000'000;
  bool wide = false;
  int runs = 3;
  bool reject = false;
  bool tls = false;
  std::vector<std::string> cli;  // the pelmar programs for the command-line rounds, each in every round
};

const std::string kTable = "pelmar_import_bench";
const std::string kMyDatabase = "pelmar_import_bench";

std::string narrow_line(std::uint64_t n, bool bad) {
  return std::to_string(n) + ",item " + std::to_string(n) + "," + (bad ? "not a date" : "2024-03-05") + "\n";
}

std::string wide_line(std::uint64_t n, bool bad) {
  std::string line;
  for (int column = 0; column < 20; ++column) {
    if (column > 0) line += ',';
    switch (column % 4) {
      case 0: line += std::to_string(n * 1000003 + column); break;
      case 1: line += "\"label " + std::to_string(n) + ", \"\"quoted\"\"\""; break;
      case 2: line += bad && column == 2 ? "not a number" : std::to_string(n / 7.0); break;
      default: line += "2024-03-05 10:20:30"; break;
    }
  }
  return line + "\n";
}

std::vector<std::string> column_names(bool wide) {
  if (!wide) return {"id", "name", "day"};
  std::vector<std::string> names;
  for (int column = 1; column <= 20; ++column) names.push_back("c" + std::to_string(column));
  return names;
}

std::string columns_sql(bool wide, const std::string& engine) {
  if (!wide) return engine == "mysql" ? "id bigint, name varchar(100), day date" : "id bigint, name text, day date";
  std::string sql;
  for (int column = 0; column < 20; ++column) {
    if (column > 0) sql += ", ";
    static const char* kTypes[] = {"bigint", "text", "double precision", "timestamp"};
    std::string type = kTypes[column % 4];
    if (engine == "mysql" && column % 4 == 1) type = "varchar(100)";
    if (engine == "mysql" && column % 4 == 2) type = "double";
    if (engine == "mysql" && column % 4 == 3) type = "datetime";
    sql += "c" + std::to_string(column + 1) + " " + type;
  }
  return sql;
}

void write_csv(const std::filesystem::path& path, const Options& options) {
  std::ofstream out(path, std::ios::binary);
  const auto names = column_names(options.wide);
  for (std::size_t at = 0; at < names.size(); ++at) out << (at ? "," : "") << names[at];
  out << "\n";
  for (std::uint64_t n = 1; n <= options.rows; ++n) {
    const bool bad = options.reject && n % 20000 == 0;
    out << (options.wide ? wide_line(n, bad) : narrow_line(n, bad));
  }
}

std::string pg_conninfo(bool tls) {
  return "host=" + env_or("PELMAR_PG_HOST", "127.0.0.1") + " port=" + env_or("PELMAR_PG_PORT", "5432") +
         " user=" + env_or("PELMAR_PG_USER", "postgres") + " dbname=postgres sslmode=" + (tls ? "require" : "disable");
}

std::vector<std::string> pg_env() { return {"PGPASSWORD=" + env_or("PELMAR_PG_PASSWORD", "")}; }

std::vector<std::string> mariadb_words(const std::string& database) {
  std::vector<std::string> words{"mariadb",
                                 "-h",
                                 env_or("PELMAR_MY_HOST", "127.0.0.1"),
                                 "-P",
                                 env_or("PELMAR_MY_PORT", "3306"),
                                 "-u",
                                 env_or("PELMAR_MY_USER", "root"),
                                 "--local-infile=1"};
  if (!database.empty()) words.push_back(database);
  return words;
}

std::vector<std::string> mariadb_env() { return {"MYSQL_PWD=" + env_or("PELMAR_MY_PASSWORD", "")}; }

// What the mariadb client prints for `sql`, tab-separated, bounded; none when it fails. The password goes
// through the environment, never on a command line.
std::optional<std::string> mariadb_output(const std::string& sql) {
  ::setenv("MYSQL_PWD", env_or("PELMAR_MY_PASSWORD", "").c_str(), 1);
  const std::string command = "mariadb -N -B -h " + env_or("PELMAR_MY_HOST", "127.0.0.1") + " -P " +
                              env_or("PELMAR_MY_PORT", "3306") + " -u " + env_or("PELMAR_MY_USER", "root") + " -e \"" +
                              sql + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < (1U << 16U)) {
    const std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe);
    if (count == 0) break;
    text.append(chunk, count);
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  return text;
}

bool client_sql(const std::string& engine, const std::string& sql, const std::filesystem::path& sqlite_db) {
  if (engine == "postgres") {
    return run_client({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", pg_conninfo(false), "-c", sql}, pg_env()).ok;
  }
  if (engine == "mysql") {
    auto words = mariadb_words(kMyDatabase);
    words.insert(words.end(), {"-e", sql});
    return run_client(words, mariadb_env()).ok;
  }
  return run_client({"sqlite3", sqlite_db.string(), sql}, {}).ok;
}

void recreate_table(const std::string& engine, const Options& options, const std::filesystem::path& sqlite_db) {
  client_sql(engine, "DROP TABLE IF EXISTS " + kTable, sqlite_db);
  client_sql(engine, "CREATE TABLE " + kTable + " (" + columns_sql(options.wide, engine) + ")", sqlite_db);
}

pelmar::ConnectParams connect_params(const std::string& engine, const Options& options,
                                     const std::filesystem::path& sqlite_db) {
  pelmar::ConnectParams params;
  if (engine == "sqlite") {
    params.engine = pelmar::Engine::sqlite;
    params.database = sqlite_db.string();
    return params;
  }
  const bool pg = engine == "postgres";
  params.engine = pg ? pelmar::Engine::postgres : pelmar::Engine::mysql;
  params.host = env_or(pg ? "PELMAR_PG_HOST" : "PELMAR_MY_HOST", "127.0.0.1");
  params.port = static_cast<std::uint16_t>(std::stoi(env_or(pg ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT", "0")));
  params.user_name = env_or(pg ? "PELMAR_PG_USER" : "PELMAR_MY_USER", pg ? "postgres" : "root");
  params.password = env_or(pg ? "PELMAR_PG_PASSWORD" : "PELMAR_MY_PASSWORD", "");
  params.database = pg ? "postgres" : kMyDatabase;
  params.tls.mode = pg && options.tls ? pelmar::TlsMode::require : pelmar::TlsMode::disable;
  return params;
}

// One load by the import job in a child process; its rows and rejected rows
// go to the parent through a pipe.
ClientRun pelmar_load(const std::string& engine, const Options& options, const std::filesystem::path& file,
                      const std::filesystem::path& sqlite_db, std::uint64_t& rejected) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  std::fflush(stdout);  // or the child prints what the parent left in the buffer again
  const auto start = pelmar::bench::Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // What the child holds from the start, this process's pages, is in its peak too.
    const double inherited_mib = pelmar::bench::resident_mib();
    const auto params = connect_params(engine, options, sqlite_db);
    auto driver = engine == "postgres" ? pelmar::connect_postgres(params)
                  : engine == "mysql"  ? pelmar::connect_mysql(params)
                                       : pelmar::connect_sqlite(params);
    if (!driver) {
      std::fprintf(stderr, "%s: %s\n", engine.c_str(), driver.error().message.c_str());
      std::_Exit(1);
    }
    pelmar::TaskRuntime runtime(2, 4);
    pelmar::ImportRequest request;
    request.table = pelmar::TableInfo{std::nullopt, kTable, pelmar::TableKind::table};
    request.read.format = pelmar::ImportFormat::csv;
    const auto names = column_names(options.wide);
    for (std::size_t at = 0; at < names.size(); ++at) request.mapping.push_back({at, names[at]});
    request.on_error = options.reject ? pelmar::ImportErrorPolicy::reject : pelmar::ImportErrorPolicy::abort;
    auto tracker = pelmar::detached_job_context();
    auto outcome = pelmar::run_import_job(runtime, file.parent_path() / "rejects.csv", **driver, file, request,
                                          *tracker, false, false, false);
    if (!outcome) {
      std::fprintf(stderr, "%s: %s\n", engine.c_str(), outcome.error().message.c_str());
      std::_Exit(1);
    }
    const std::uint64_t figures[2] = {outcome->load.inserted, outcome->load.rejected};
    if (::write(channel[1], figures, sizeof figures) != sizeof figures) std::_Exit(1);
    std::printf("  (%s; %.1f MiB resident at the start)\n", outcome->load.method.c_str(), inherited_mib);
    std::fflush(stdout);
    std::_Exit(0);
  }
  ::close(channel[1]);
  ClientRun run;
  int status = 0;
  if (child < 0 || !pelmar::bench::wait_sampling_peak(child, status, run.peak_mib)) return run;
  run.elapsed = pelmar::bench::Clock::now() - start;
  std::uint64_t figures[2] = {0, 0};
  run.ok =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::read(channel[0], figures, sizeof figures) == sizeof figures;
  ::close(channel[0]);
  rejected = figures[1];
  return run;
}

// The rows as the multi-row INSERT statements the import would send, one file for the mariadb client.
void write_replay_file(const std::filesystem::path& csv, const std::filesystem::path& sql, const Options& options,
                       std::uint64_t limit) {
  std::ofstream out(sql, std::ios::binary);
  auto source = pelmar::read_import_rows(csv, pelmar::ReadOptions{});
  if (!source) return;
  std::string prefix = "INSERT INTO `" + kTable + "` (";
  const auto names = column_names(options.wide);
  for (std::size_t at = 0; at < names.size(); ++at) prefix += (at ? ", `" : "`") + names[at] + "`";
  prefix += ") VALUES ";
  const std::vector<pelmar::ColumnKind> kinds(names.size(), pelmar::ColumnKind::Text);
  while (true) {
    auto batch = (*source)->next_batch(20000);
    if (!batch || batch->empty()) break;
    (void)pelmar::send_mysql_statements(
        prefix, "", limit, batch->size(), [&](std::size_t at) { return pelmar::mysql_row_tuple((*batch)[at], kinds); },
        [&](const std::string& statement) -> pelmar::Result<void> {
          out << statement << ";\n";
          return {};
        });
  }
}

// Written by a child process: the batches read here would stay resident in this process, and each load's child
// would inherit those pages and be charged for them (34 MiB at the wide shape).
void write_insert_replay(const std::filesystem::path& csv, const std::filesystem::path& sql, const Options& options,
                         std::uint64_t limit) {
  std::fflush(stdout);
  const pid_t writer = ::fork();
  if (writer == 0) {
    write_replay_file(csv, sql, options, limit);
    std::_Exit(0);
  }
  int status = 0;
  if (writer > 0) ::waitpid(writer, &status, 0);
}

// InnoDB's work left from the side before: pages not yet written and undo not yet purged.
struct InnodbBacklog {
  long long dirty_pages = -1;
  long long history_length = -1;
};

std::optional<InnodbBacklog> innodb_backlog() {
  auto text = mariadb_output(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
      "('INNODB_BUFFER_POOL_PAGES_DIRTY', 'INNODB_HISTORY_LIST_LENGTH')");
  if (!text) return std::nullopt;
  InnodbBacklog backlog;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = pelmar::ascii_uppered(line.substr(0, tab));
    const long long value = std::strtoll(line.c_str() + tab + 1, nullptr, 10);
    if (name == "INNODB_BUFFER_POOL_PAGES_DIRTY") backlog.dirty_pages = value;
    if (name == "INNODB_HISTORY_LIST_LENGTH") backlog.history_length = value;
  }
  if (backlog.dirty_pages < 0) return std::nullopt;
  return backlog;
}

// Near idle: about a megabyte of dirty pages and a purge backlog as small.
bool innodb_idle(const InnodbBacklog& backlog) { return backlog.dirty_pages <= 64 && backlog.history_length <= 64; }

// Waits, at most 120 s, for InnoDB to write out and purge what the side before left. The server flushes eagerly
// meanwhile (innodb_max_dirty_pages_pct 0) and goes back to its own setting before the side is timed.
std::string settle_innodb() {
  const auto start = pelmar::bench::Clock::now();
  const auto before = innodb_backlog();
  const auto pct = mariadb_output("SELECT @@GLOBAL.innodb_max_dirty_pages_pct");
  const bool eager = pct && mariadb_output("SET GLOBAL innodb_max_dirty_pages_pct = 0");
  std::optional<InnodbBacklog> now = before;
  while (now && !innodb_idle(*now) && pelmar::bench::Clock::now() - start < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = innodb_backlog();
  }
  if (eager) mariadb_output("SET GLOBAL innodb_max_dirty_pages_pct = " + std::string(pelmar::trim_ascii_space(*pct)));
  const double waited = std::chrono::duration<double>(pelmar::bench::Clock::now() - start).count();
  if (!before || !now) return "InnoDB status unread";
  char line[200];
  std::snprintf(line, sizeof line, "%.1f s for InnoDB: dirty pages %lld -> %lld, history %lld -> %lld%s", waited,
                before->dirty_pages, now->dirty_pages, before->history_length, now->history_length,
                innodb_idle(*now) ? "" : " (not idle at the bound)");
  return line;
}

// Lets the server settle before a timed side: the file system's dirty pages written, then the engine's own.
void settle(const std::string& engine, const std::filesystem::path& sqlite_db) {
  const auto start = pelmar::bench::Clock::now();
  ::sync();
  std::string engine_part;
  if (engine == "postgres")
    engine_part = client_sql(engine, "CHECKPOINT", sqlite_db) ? "CHECKPOINT" : "CHECKPOINT failed";
  if (engine == "mysql") engine_part = settle_innodb();
  std::printf("  settled %.1f s%s%s\n", std::chrono::duration<double>(pelmar::bench::Clock::now() - start).count(),
              engine_part.empty() ? "" : ", ", engine_part.c_str());
  std::fflush(stdout);
}

// The profile `pelmar import` finds for the engine: the same server, database and TLS mode as the job's own load.
pelmar::bench::CliProfile cli_profile(const std::string& engine, const Options& options,
                                      const std::filesystem::path& sqlite_db) {
  const pelmar::ConnectParams params = connect_params(engine, options, sqlite_db);
  return pelmar::bench::CliProfile{engine,
                                   params.host,
                                   params.port,
                                   params.user_name,
                                   params.password.value_or(""),
                                   params.database,
                                   params.tls.mode == pelmar::TlsMode::require ? "require" : "disable"};
}

void report(const char* what, std::uint64_t rows, const ClientRun& run) {
  std::printf("%-44s %10llu rows  %7.3f s  %12.0f rows/s  peak RSS %7.1f MiB\n", what,
              static_cast<unsigned long long>(rows), std::chrono::duration<double>(run.elapsed).count(),
              rows_per_second(rows, run.elapsed), run.peak_mib);
  std::fflush(stdout);
}

void bench_engine(const std::string& engine, const Options& options, const std::filesystem::path& folder) {
  const auto file = folder / "rows.csv";
  const auto sqlite_db = folder / "bench.db";
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> client_runs;
  std::vector<ClientRun> replay_runs;
  std::vector<std::vector<ClientRun>> cli_runs(options.cli.size());
  std::optional<pelmar::bench::CliDataDir> cli_data;
  if (!options.cli.empty()) {
    cli_data.emplace(cli_profile(engine, options, sqlite_db));
    if (!cli_data->ready()) return;
  }
  std::uint64_t rejected = 0;
  const std::string shape = options.wide ? "wide" : "narrow";
  std::filesystem::path replay;
  if (engine == "mysql") {
    auto words = mariadb_words("");
    words.insert(words.end(), {"-e", "CREATE DATABASE IF NOT EXISTS " + kMyDatabase});
    run_client(words, mariadb_env());
    replay = folder / "replay.sql";
    // The import's statement size: max_allowed_packet as the server reports it, × 0.8.
    std::int64_t packet = 4194304;
    if (auto shown = mariadb_output("SELECT @@max_allowed_packet")) packet = std::strtoll(shown->c_str(), nullptr, 10);
    if (!options.reject) write_insert_replay(file, replay, options, pelmar::mysql_packet_limit(packet));
  }
  // Each side of a round, in the order of the first round; later rounds rotate it.
  std::vector<std::function<void()>> sides;
  sides.emplace_back([&] {
    pelmar_runs.push_back(pelmar_load(engine, options, file, sqlite_db, rejected));
    report(("  pelmar import " + engine).c_str(), options.rows, pelmar_runs.back());
  });
  for (std::size_t program = 0; program < options.cli.size(); ++program) {
    sides.emplace_back([&, program] {
      std::vector<std::string> args{"import", "-c", cli_data->id(), "-t", kTable, "-i", file.string()};
      if (options.reject) args.insert(args.end(), {"--reject-file", (folder / "rejects-cli.csv").string()});
      cli_runs[program].push_back(cli_data->run(options.cli[program], std::move(args)));
      report(("  pelmar import " + engine + " (" + options.cli[program] + ")").c_str(), options.rows,
             cli_runs[program].back());
    });
  }
  if (!options.reject) {
    sides.emplace_back([&] {
      if (engine == "postgres") {
        client_runs.push_back(run_client({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", pg_conninfo(options.tls),
                                          "-c", "\\copy " + kTable + " FROM '" + file.string() + "' CSV HEADER"},
                                         pg_env()));
      } else if (engine == "sqlite") {
        client_runs.push_back(
            run_client({"sqlite3", sqlite_db.string(), ".import --csv --skip 1 " + file.string() + " " + kTable}, {}));
      } else {
        auto words = mariadb_words(kMyDatabase);
        words.insert(words.end(), {"-e", "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE " + kTable +
                                             " FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' IGNORE 1 LINES"});
        client_runs.push_back(run_client(words, mariadb_env()));
      }
      report(("  reference " + engine).c_str(), options.rows, client_runs.back());
    });
    if (engine == "mysql") {
      sides.emplace_back([&] {
        replay_runs.push_back(run_client(mariadb_words(kMyDatabase), mariadb_env(), replay.string()));
        report("  mariadb INSERT replay", options.rows, replay_runs.back());
      });
    }
  }
  for (int round = 0; round < options.runs; ++round) {
    std::printf("round %d, load %s\n", round + 1, pelmar::bench::load_averages().c_str());
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      recreate_table(engine, options, sqlite_db);
      settle(engine, sqlite_db);
      sides[(turn + static_cast<std::size_t>(round)) % sides.size()]();
    }
  }
  const std::string label = engine + " " + shape + (options.reject ? " reject" : "");
  report(("pelmar import " + label).c_str(), options.rows, median_run(pelmar_runs));
  for (std::size_t program = 0; program < options.cli.size(); ++program) {
    pelmar::bench::report_cli_beside("import " + label + " " + options.cli[program], options.rows, pelmar_runs,
                                     cli_runs[program]);
  }
  if (options.reject) {
    std::printf("  rejected %llu rows\n", static_cast<unsigned long long>(rejected));
    return;
  }
  const char* client = engine == "postgres" ? "psql \\copy"
                       : engine == "sqlite" ? "sqlite3 .import"
                                            : "LOAD DATA LOCAL";
  report((std::string(client) + " " + label).c_str(), options.rows, median_run(client_runs));
  std::printf("  ratio pelmar / %s: %.2f\n", client,
              rows_per_second(options.rows, median_run(pelmar_runs).elapsed) /
                  rows_per_second(options.rows, median_run(client_runs).elapsed));
  print_round_ratios(client, pelmar_runs, client_runs);
  if (!replay_runs.empty()) {
    report(("mariadb INSERT replay " + label).c_str(), options.rows, median_run(replay_runs));
    std::printf("  ratio pelmar / INSERT replay: %.2f\n",
                rows_per_second(options.rows, median_run(pelmar_runs).elapsed) /
                    rows_per_second(options.rows, median_run(replay_runs).elapsed));
  }
  client_sql(engine, "DROP TABLE IF EXISTS " + kTable, sqlite_db);
}

}  // namespace

int main(int argc, char** argv) {
  pelmar::bound_thread_arenas();  // as the program does: the loads' children inherit it
  Options options;
  if (!BenchOptions("[--engine postgres|mysql|sqlite|all] [--rows N] [--shape narrow|wide] [--runs N] "
                    "[--reject on|off] [--tls on|off] [--cli build-release/pelmar]")
           .choice("--engine", options.engine,
                   {{"postgres", "postgres"}, {"mysql", "mysql"}, {"sqlite", "sqlite"}, {"all", "all"}})
           .number("--rows", options.rows, std::uint64_t{1})
           .choice("--shape", options.wide, {{"narrow", false}, {"wide", true}})
           .number("--runs", options.runs)
           .on_off("--reject", options.reject)
           .on_off("--tls", options.tls)
           .each("--cli", options.cli)
           .read(argc, argv)) {
    return 2;
  }
  char pattern[] = "/tmp/pelmar-import-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  write_csv(folder / "rows.csv", options);
  for (const std::string engine : {"postgres", "mysql", "sqlite"}) {
    if (options.engine != "all" && options.engine != engine) continue;
    if (engine == "postgres" && env_or("PELMAR_PG_PORT", "").empty()) continue;
    if (engine == "mysql" && env_or("PELMAR_MY_PORT", "").empty()) continue;
    bench_engine(engine, options, folder);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
