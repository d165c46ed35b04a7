// The copy of a PostgreSQL table into another PostgreSQL table beside psql's
// \copy of the same rows to its output piped into a second psql's \copy from
// its input; with --engine mysql, a MariaDB table into another beside the
// mariadb client's output piped into LOAD DATA LOCAL INFILE. Both load into an empty logged table made like the source
// and emptied before each round; each round connects anew, and each side reports its own peak memory (the pipe's is
// that of its shell alone).
//
// `--rows-way loader` sends the rows through the loader even where the
// source's own rows could pass as they are (PostgreSQL's binary COPY rows,
// MariaDB's text rows as LOAD DATA lines), to compare the two in one build.
//
// Usage: data_copy_bench [--engine postgres|mysql] [--rows-way pass|loader] [--shape narrow|wide] [--rows N]
// [--tls on|off] [--runs N]: N rounds, interleaved (the pipe first in every other one), then the medians. The server
// comes from PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD, or the PELMAR_MY_ ones (source the
// test servers' env.sh).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "datasync/copy_commands.hpp"
#include "datasync_bench.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "jobs/job_context.hpp"
#include "my_bench.hpp"
#include "pg_bench.hpp"
#include "records/compare_records.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

std::vector<std::string> column_names(pelmar::bench::Shape shape) {
  if (shape == pelmar::bench::Shape::narrow) return {"id", "label"};
  std::vector<std::string> names;
  for (const char* set : {"1", "2"}) {
    for (const char* base : {"int_", "big_", "num_", "text_", "at_", "uuid_", "doc_", "flag_", "ratio_", "bytes_"}) {
      names.push_back(std::string(base) + set);
    }
  }
  return names;
}

using OpenDriver = std::function<std::unique_ptr<pelmar::SqlDriver>()>;

// One round of each side into an emptied target; every other round the pipe
// goes first, so that neither side always meets what the other left the
// server to do (dirty pages, a checkpoint).
bool run_pair(int round, const std::function<bool()>& empty_target, const std::function<bool()>& copy,
              const std::function<bool()>& pipe) {
  const auto& first = round % 2 == 0 ? copy : pipe;
  const auto& second = round % 2 == 0 ? pipe : copy;
  return empty_target() && first() && empty_target() && second();
}

ClientRun copy_round(const OpenDriver& open, const pelmar::TableInfo& source, const pelmar::TableInfo& target,
                     const std::vector<std::string>& names, std::uint64_t rows, pelmar::CopyRowsWay way) {
  // What earlier rounds left to the allocator would count as this round's.
  ::malloc_trim(0);
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  auto from = open();
  auto into = open();
  if (!from || !into) return {};
  pelmar::TaskRuntime runtime(2);
  pelmar::JobContext job("bench", pelmar::CancelToken{}, [](std::string_view, const nlohmann::json&) {});
  pelmar::CopyRequest request;
  request.source.value = pelmar::CopySource::Table{source};
  request.table = target;
  for (std::size_t index = 0; index < names.size(); ++index) request.mapping.push_back({index, names[index]});
  auto copied = pelmar::copy_job(runtime, *from, *into, std::move(request), job, way);
  runtime.shutdown();
  if (!copied || copied->load.inserted != rows) {
    std::fprintf(stderr, "copy failed: %s\n", copied ? "rows missing" : copied.error().message.c_str());
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(("copy, " + copied->load.method).c_str(), rows, run.elapsed, run.peak_mib);
  return run;
}

ClientRun psql_pipe_round(const pelmar::bench::PgServer& server, bool tls, const std::string& source,
                          const std::string& target) {
  const std::string conninfo = pelmar::bench::pg_conninfo(server, tls);
  const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 -d \"" + conninfo + "\"";
  const std::string command = psql + " -c '\\copy (SELECT * FROM " + source + ") TO pstdout' | " + psql +
                              " -c '\\copy " + target + " FROM pstdin'";
  ClientRun run = pelmar::bench::run_client({"sh", "-c", command}, {});
  pelmar::bench::report("psql \\copy TO pstdout | psql \\copy FROM pstdin", 0, run.elapsed, run.peak_mib);
  return run;
}

// MariaDB to MariaDB: the benchmark table of the sequence engine's rows, in
// a database of its own, beside mariadb --batch --quick -N piped into LOAD
// DATA LOCAL INFILE from standard input.
int mysql_main(const pelmar::bench::PgBenchOptions& options, pelmar::CopyRowsWay way) {
  const pelmar::bench::MyServer server;
  const std::string database = "pelmar_copy_bench_" + std::to_string(::getpid());
  const std::string source = database + ".source_rows";
  const std::string target = database + ".target_rows";
  const bool wide = options.shape == pelmar::bench::Shape::wide;
  if (!server.run("CREATE DATABASE " + database + "; " + pelmar::bench::my_table_sql(source, wide, options.rows))) {
    return 1;
  }
  const OpenDriver open = [&server, &database] { return server.open_driver(database); };

  const auto empty_target = [&] {
    return server.run("DROP TABLE IF EXISTS " + target + "; CREATE TABLE " + target + " LIKE " + source);
  };
  const pelmar::TableInfo from{database, "source_rows", pelmar::TableKind::table};
  const pelmar::TableInfo into{database, "target_rows", pelmar::TableKind::table};
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> pipe_runs;
  bool ok = true;
  const std::string command = server.client() + " --batch --quick -N -e 'SELECT * FROM " + source + "' | " +
                              server.client() +
                              " --local-infile=1 -e \"LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE " + target + "\"";
  const auto copy = [&] {
    pelmar_runs.push_back(copy_round(open, from, into, column_names(options.shape), options.rows, way));
    return pelmar_runs.back().ok;
  };
  const auto pipe = [&] {
    pipe_runs.push_back(pelmar::bench::run_client({"sh", "-c", command}, {"MYSQL_PWD=" + server.password}));
    pelmar::bench::report("mariadb -N | LOAD DATA LOCAL INFILE", 0, pipe_runs.back().elapsed,
                          pipe_runs.back().peak_mib);
    return pipe_runs.back().ok;
  };
  for (int round = 0; ok && round < options.runs; ++round) ok = run_pair(round, empty_target, copy, pipe);
  server.run("DROP DATABASE IF EXISTS " + database);
  if (!ok) return 1;
  pelmar::bench::report_pair(options.rows, pelmar::bench::median_run(pelmar_runs), "mariadb | LOAD DATA",
                             pelmar::bench::median_run(pipe_runs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool mysql = false;
  pelmar::CopyRowsWay way = pelmar::CopyRowsWay::pass_where_same;
  pelmar::bench::PgBenchOptions options;
  pelmar::bench::BenchOptions reader("[--engine postgres|mysql] [--rows-way pass|loader] " +
                                     std::string(pelmar::bench::kPgBenchUsage));
  reader.choice("--engine", mysql, {{"postgres", false}, {"mysql", true}})
      .choice("--rows-way", way,
              {{"pass", pelmar::CopyRowsWay::pass_where_same}, {"loader", pelmar::CopyRowsWay::loader}});
  if (!with_pg_bench_options(reader, options).read(argc, argv)) return 2;
  if (mysql) return mysql_main(options, way);
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options.tls, options.shape, options.rows);
  if (!table.created()) return 1;
  const std::string source = table.name();
  const std::string target = source + "_into";
  const auto empty_target = [&] {
    return pelmar::bench::run_psql(
               server, options.tls,
               "DROP TABLE IF EXISTS " + target + "; CREATE TABLE " + target + " (LIKE " + source + ")", {})
        .ok;
  };
  const std::vector<std::string> names = column_names(options.shape);
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> pipe_runs;
  bool ok = true;
  const auto copy = [&] {
    pelmar_runs.push_back(copy_round([&] { return pelmar::bench::connect_bench_driver(server, options.tls); },
                                     pelmar::bench::table_in_public(source), pelmar::bench::table_in_public(target),
                                     names, options.rows, way));
    return pelmar_runs.back().ok;
  };
  const auto pipe = [&] {
    pipe_runs.push_back(psql_pipe_round(server, options.tls, source, target));
    return pipe_runs.back().ok;
  };
  for (int round = 0; ok && round < options.runs; ++round) ok = run_pair(round, empty_target, copy, pipe);
  pelmar::bench::run_psql(server, options.tls, "DROP TABLE IF EXISTS " + target, {});
  if (!ok) return 1;
  pelmar::bench::report_pair(options.rows, pelmar::bench::median_run(pelmar_runs), "psql | psql",
                             pelmar::bench::median_run(pipe_runs));
  return 0;
}
