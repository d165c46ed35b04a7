// The data compare of two identical PostgreSQL tables beside both streamed
// in key order by psql -X -At into cmp: the compare reads both sides in
// chunks and matches them by key, the yardstick only compares the bytes.
// Each round connects anew, and each side reports its own peak memory (the
// yardstick's is that of its shell, two psql and cmp sampled as one tree's
// largest member).
//
// With --differ N, every N-th row of the copy has its text changed, so that
// every chunk differs and its rows are matched one by one; the yardstick is
// then EXCEPT both ways in psql, which the server answers alone.
//
// Usage: data_compare_bench [--shape narrow|wide] [--rows N] [--tls on|off]
// [--runs N] [--differ N]: N rounds, interleaved, then the medians. The server comes from
// PELMAR_PG_HOST, PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD
// (source the test servers' env.sh).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "datasync/data_compare.hpp"
#include "datasync_bench.hpp"
#include "dispatch/task_runtime.hpp"
#include "jobs/job_context.hpp"
#include "pg_bench.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

struct Tables {
  std::string source;
  std::string target;
  std::string key;
};

ClientRun compare_round(const pelmar::bench::PgServer& server, bool tls, const Tables& tables, std::uint64_t rows,
                        std::uint64_t changed) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  auto source = pelmar::bench::connect_bench_driver(server, tls);
  auto target = pelmar::bench::connect_bench_driver(server, tls);
  if (!source || !target) return {};
  pelmar::TaskRuntime runtime(2);
  pelmar::JobContext job("bench", pelmar::CancelToken{}, [](std::string_view, const nlohmann::json&) {});
  pelmar::CompareOptions options;
  options.key_columns = std::vector<std::string>{tables.key};
  auto outcome =
      pelmar::compare_tables_chunked(runtime, *source, *target, pelmar::bench::table_in_public(tables.source),
                                     pelmar::bench::table_in_public(tables.target), options, job);
  runtime.shutdown();
  if (!outcome) {
    std::fprintf(stderr, "compare failed: %s\n", outcome.error().message.c_str());
    return {};
  }
  const pelmar::DataCompareResult& result = outcome->result;
  const bool as_made =
      changed == 0 ? result.counts.chunks_matched == result.counts.chunks : result.counts.different == changed;
  if (result.source_rows != rows || !as_made) {
    std::fprintf(stderr, "compare found %llu differences, not the %llu made\n",
                 static_cast<unsigned long long>(result.counts.different), static_cast<unsigned long long>(changed));
    return {};
  }
  ClientRun run{true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
  pelmar::bench::report(changed == 0 ? "compare, identical" : "compare, differences in every chunk", rows, run.elapsed,
                        run.peak_mib);
  return run;
}

ClientRun psql_cmp_round(const pelmar::bench::PgServer& server, bool tls, const Tables& tables) {
  const std::string conninfo = pelmar::bench::pg_conninfo(server, tls);
  const auto side = [&](const std::string& table) {
    return "psql -X -At -v FETCH_COUNT=10000 -d \"" + conninfo + "\" -c 'SELECT * FROM " + table + " ORDER BY " +
           tables.key + "'";
  };
  ClientRun run = pelmar::bench::run_client(
      {"bash", "-c", "cmp <(" + side(tables.source) + ") <(" + side(tables.target) + ")"}, {});
  pelmar::bench::report("psql -At ORDER BY key | cmp", 0, run.elapsed, run.peak_mib);
  return run;
}

ClientRun psql_except_round(const pelmar::bench::PgServer& server, bool tls, const Tables& tables) {
  const std::string sql = "SELECT count(*) FROM ((TABLE " + tables.source + " EXCEPT TABLE " + tables.target +
                          ") UNION ALL (TABLE " + tables.target + " EXCEPT TABLE " + tables.source + ")) AS d";
  ClientRun run = pelmar::bench::run_psql(server, tls, sql, {"-At"});
  pelmar::bench::report("psql EXCEPT both ways", 0, run.elapsed, run.peak_mib);
  return run;
}

std::optional<pelmar::bench::PgBenchOptions> parse_options(int argc, char** argv, std::uint64_t& differ_every) {
  pelmar::bench::PgBenchOptions options;
  pelmar::bench::BenchOptions reader(std::string(pelmar::bench::kPgBenchUsage) + " [--differ N]");
  if (!with_pg_bench_options(reader, options).number("--differ", differ_every).read(argc, argv)) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t differ_every = 0;
  const auto options = parse_options(argc, argv, differ_every);
  if (!options) return 2;
  const pelmar::bench::PgServer server;
  const pelmar::bench::BenchTable table(server, options->tls, options->shape, options->rows);
  if (!table.created()) return 1;
  Tables tables;
  tables.source = table.name();
  tables.target = tables.source + "_copy";
  tables.key = options->shape == pelmar::bench::Shape::wide ? "int_1" : "id";
  const bool copied =
      pelmar::bench::run_psql(server, options->tls,
                              "CREATE UNLOGGED TABLE " + tables.target + " AS SELECT * FROM " + tables.source +
                                  "; ALTER TABLE " + tables.source + " ADD PRIMARY KEY (" + tables.key +
                                  "); ALTER TABLE " + tables.target + " ADD PRIMARY KEY (" + tables.key + ")",
                              {})
          .ok;
  const std::string changed_text = options->shape == pelmar::bench::Shape::wide ? "text_1" : "label";
  const std::uint64_t changed = differ_every == 0 ? 0 : options->rows / differ_every;
  const bool changes_made =
      !copied || differ_every == 0 ||
      pelmar::bench::run_psql(server, options->tls,
                              "UPDATE " + tables.target + " SET " + changed_text + " = " + changed_text +
                                  " || ' changed' WHERE " + tables.key + " % " + std::to_string(differ_every) + " = 0",
                              {})
          .ok;
  std::vector<ClientRun> pelmar_runs;
  std::vector<ClientRun> cmp_runs;
  for (int round = 0; copied && changes_made && round < options->runs; ++round) {
    pelmar_runs.push_back(compare_round(server, options->tls, tables, options->rows, changed));
    cmp_runs.push_back(differ_every == 0 ? psql_cmp_round(server, options->tls, tables)
                                         : psql_except_round(server, options->tls, tables));
    if (!pelmar_runs.back().ok || !cmp_runs.back().ok) break;
  }
  pelmar::bench::run_psql(server, options->tls, "DROP TABLE IF EXISTS " + tables.target, {});
  if (!copied || pelmar_runs.size() != static_cast<std::size_t>(options->runs) || !pelmar_runs.back().ok ||
      !cmp_runs.back().ok) {
    return 1;
  }
  pelmar::bench::report_pair(options->rows, pelmar::bench::median_run(pelmar_runs),
                             differ_every == 0 ? "psql | cmp" : "psql EXCEPT both ways",
                             pelmar::bench::median_run(cmp_runs));
  return 0;
}
