// The policy catalog read of a large PostgreSQL database: the whole read
// under the window's default hidden-column patterns beside `pg_dump -s` of
// the same database, then what a kept model costs a call (the fingerprint
// on its own and a statement through the gate), and the first call after an
// `ALTER TABLE … ADD COLUMN`. Last, the server's time per catalog statement
// of one read (pg_stat_statements, planning included), slowest first.
// The database is made by the map bench's generator (TABLES tables of 10
// columns and two foreign keys each) unless --database names one made
// before; --extensions adds PostGIS, citext and hstore to it. With
// --columns N the tables have N distinctly named columns each instead, and
// no keys; the peak resident memory of the bench is printed after the reads.
//
//   tests/services/run_with_services.sh build-release/bench/policy_catalog_bench [--tables 20000]
//     [--columns 300] [--database NAME] [--extensions] [--runs 3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_options.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_catalog_read.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "pg_bench.hpp"
#include "records/connection_config.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

struct Options {
  int tables = 20000;
  int runs = 3;
  int columns = 0;
  std::string database;
  bool extensions = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const bool understood = BenchOptions("[--tables N] [--columns N] [--database NAME] [--extensions] [--runs N]")
                              .number("--tables", options.tables)
                              .number("--columns", options.columns)
                              .text("--database", options.database)
                              .switch_on("--extensions", options.extensions)
                              .number("--runs", options.runs)
                              .read(argc, argv);
  if (understood) return options;
  return std::nullopt;
}

// In batches of 250 tables: one transaction holding every table's lock would exhaust the lock table.
std::vector<std::string> fixture(int tables, int columns) {
  std::vector<std::string> batches;
  const auto loop = [](int from, int to, const std::string& body) {
    return "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(to) + " LOOP " + body +
           " END LOOP; END $$";
  };
  const std::string count = std::to_string(tables);
  // One statement a batch: the driver sends each as one prepared statement.
  const std::vector<std::string> customers = {
      "CREATE TABLE customers (id int PRIMARY KEY, name text, password_hash text)",
      "INSERT INTO customers SELECT g, 'name ' || g, 'h' FROM generate_series(1, 1000) g", "ANALYZE customers"};
  if (columns > 0) {
    for (int from = 0; from < tables; from += 50) {
      batches.push_back(loop(from, std::min(tables, from + 50) - 1,
                             "EXECUTE format('CREATE TABLE t%s (id int, %s)', i, (SELECT string_agg(format('c%s_%s "
                             "text', i, k), ', ') FROM generate_series(1, " +
                                 std::to_string(columns) + ") k));"));
    }
    batches.insert(batches.end(), customers.begin(), customers.end());
    return batches;
  }
  for (int from = 0; from < tables; from += 250) {
    const int to = std::min(tables, from + 250) - 1;
    batches.push_back(loop(from, to,
                           "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int, other_id int, c1 "
                           "text, c2 text, c3 int, c4 int, c5 text, c6 date, c7 numeric)', i);"));
  }
  for (int from = 0; from < tables; from += 250) {
    const int to = std::min(tables, from + 250) - 1;
    batches.push_back(loop(from, to,
                           "EXECUTE format('ALTER TABLE t%s ADD FOREIGN KEY (parent_id) REFERENCES t%s, ADD FOREIGN "
                           "KEY (other_id) REFERENCES t%s', i, (i + 1) % " +
                               count + ", (i + 7) % " + count + ");"));
  }
  batches.insert(batches.end(), customers.begin(), customers.end());
  return batches;
}

double seconds_of(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

template <class Body>
std::vector<double> timed(int runs, Body body) {
  std::vector<double> samples;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    samples.push_back(seconds_of(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

void print_samples(const char* what, const std::vector<double>& samples, double against_s) {
  const double median = samples[samples.size() / 2];
  std::printf("%-44s %9.4f s [%.4f-%.4f]", what, median, samples.front(), samples.back());
  if (against_s > 0) std::printf("  %.3f x pg_dump -s", median / against_s);
  std::printf("\n");
}

// The catalog statements of the last read, slowest first.
void print_statement_times(SqlDriver& driver) {
  auto session = driver.open_session();
  if (!session) return;
  auto rows = catalog_rows(
      **session,
      "SELECT round((total_plan_time + total_exec_time)::numeric / greatest(calls, 1), 1)::text, "
      "calls::text, left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) AND query "
      "LIKE '%pg_catalog.%' ORDER BY (total_plan_time + total_exec_time) / greatest(calls, 1) DESC LIMIT 12");
  if (!rows) return;
  std::printf("server time per catalog statement (ms a call, calls, text):\n");
  for (const auto& row : *rows) {
    std::printf("  %9s %5s  %s\n", text_or_empty(cell_at(row, 0)).c_str(), text_or_empty(cell_at(row, 1)).c_str(),
                text_or_empty(cell_at(row, 2)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  const PgServer server;
  std::unique_ptr<ScratchDatabase> scratch;
  std::string database = options->database;
  if (database.empty()) {
    scratch = ScratchDatabase::create(server, "pelmar_policy_catalog_bench_");
    if (!scratch || !scratch->driver) return 1;
    database = scratch->name();
    const auto made = Clock::now();
    for (const std::string& batch : fixture(options->tables, options->columns)) {
      if (auto created = scratch->driver->execute(batch); !created) {
        std::fprintf(stderr, "fixture: %s\n", created.error().message.c_str());
        return 1;
      }
    }
    std::printf("fixture of %d tables made in %.1f s\n", options->tables, seconds_of(Clock::now() - made));
  }
  std::shared_ptr<SqlDriver> driver = connect_bench_driver(server, false, database);
  if (!driver) return 1;
  (void)driver->execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  if (options->extensions) {
    for (const char* extension : {"postgis", "citext", "hstore"}) {
      if (!driver->execute(std::string("CREATE EXTENSION IF NOT EXISTS ") + extension)) {
        std::fprintf(stderr, "could not create extension %s\n", extension);
        return 1;
      }
    }
  }
  const std::vector<std::string> dump = {"pg_dump", "-s", "-f", "/dev/null", pg_conninfo(server, false, database)};
  std::vector<double> dumps;
  for (int run = 0; run < options->runs; ++run) {
    const ClientRun dumped = run_client(dump, {});
    // A server whose lock table can't hold a lock on every table fails pg_dump: no yardstick then.
    if (!dumped.ok) {
      dumps.clear();
      break;
    }
    dumps.push_back(seconds_of(dumped.elapsed));
  }
  std::sort(dumps.begin(), dumps.end());
  const double dump_s = dumps.empty() ? 0.0 : dumps[dumps.size() / 2];
  if (dumps.empty()) {
    std::printf("database %s; pg_dump -s failed, so no ratio is given\n", database.c_str());
  } else {
    std::printf("database %s; pg_dump -s %.3f s [%.3f-%.3f]\n", database.c_str(), dump_s, dumps.front(), dumps.back());
  }

  TaskRuntime runtime(2, 2);
  ConnectionConfig config;
  config.id = "bench";
  config.engine = Engine::postgres;
  config.database = database;
  config.assistant.redact = {"*password*", "*token*", "*secret*", "*ssn*"};
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  const TimeLimit limit = std::chrono::seconds(60);

  (void)driver->execute("SELECT pg_stat_statements_reset()");
  print_samples(
      "catalog read",
      timed(options->runs, [&] { return read_policy_catalog(runtime, *driver, config, policy, limit).has_value(); }),
      dump_s);
  print_statement_times(*driver);

  KeptPolicyCaches kept;
  const std::string read = "SELECT id, name FROM customers WHERE id = 7";
  const auto gated_call = [&] {
    Result<std::shared_ptr<PolicyCache>> cache = kept.current(runtime, limit, config, policy, driver);
    return cache && policy_guard(runtime, limit, **cache, config, driver, read, nullptr, nullptr, &policy);
  };
  if (!gated_call()) {
    std::fprintf(stderr, "the gate refused %s\n", read.c_str());
    return 1;
  }
  print_samples("kept model: fingerprint and gate of a read", timed(options->runs * 100, gated_call), dump_s);
  std::vector<double> after_change;
  for (int run = 0; run < options->runs; ++run) {
    const std::string change =
        "ALTER TABLE customers ADD COLUMN added_" + std::to_string(::getpid()) + "_" + std::to_string(run) + " int";
    if (auto changed = driver->execute(change); !changed) {
      std::fprintf(stderr, "%s: %s\n", change.c_str(), changed.error().message.c_str());
      return 1;
    }
    after_change.push_back(timed(1, gated_call).front());
  }
  std::sort(after_change.begin(), after_change.end());
  print_samples("first gated read after ADD COLUMN", after_change, dump_s);
  std::printf("peak resident memory %.1f MiB\n", peak_rss_mib());
  return 0;
}
