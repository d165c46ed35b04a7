// What the engine gate adds to an agent's statement on a PostgreSQL
// connection with hidden columns: 1,000 runs of a small query through
// policy_guard (textual check, then EXPLAIN (VERBOSE, FORMAT JSON) and the
// plan walk) beside the textual check alone and the query itself; the
// medians per statement are reported. Beside them, what the read-only
// paths' check of the calls adds (plan, then one catalog read when the plan
// calls anything), for the same statement and for one that calls nothing.
// The gate of the write path (an UPDATE of a table without hidden columns)
// and of the explain path (ANALYZE left out, then the gate) are timed too.
// Last, the statements the server runs per policy_guard call with the
// policy catalog kept (pg_stat_statements), in a database of its own before
// and after the stock hstore and citext extensions bring operators and casts
// that the gate tells from the built-ins, then of reads calling listed
// routines and operators of PostGIS, pg_trgm and fuzzystrmatch, and of a
// calendar's days joined to a column.
//
//   tests/services/run_with_services.sh build/bench/policy_gate_bench [--runs N]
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
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "pg_bench.hpp"
#include "records/connection_config.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

template <class Body>
std::vector<Clock::duration> timed(int runs, Body body) {
  std::vector<Clock::duration> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    samples.push_back(Clock::now() - start);
  }
  return samples;
}

// Statements the server runs per call of policy_guard on `sql`, its
// catalog loaded once before and kept.
std::optional<double> statements_per_call(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                          const ConnectionConfig& config, std::string_view sql) {
  constexpr int kCalls = 20;
  const TimeLimit limit = std::chrono::seconds(30);
  PolicyCache cache;
  if (!policy_guard(runtime, limit, cache, config, driver, sql)) return std::nullopt;
  bool passed = true;
  const std::optional<ServerWork> work = server_work_of(*driver, [&] {
    for (int call = 0; call < kCalls; ++call)
      passed = passed && policy_guard(runtime, limit, cache, config, driver, sql);
  });
  if (!work || !passed) return std::nullopt;
  return static_cast<double>(work->statements) / kCalls;
}

void print_statements(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver, const ConnectionConfig& config,
                      std::string_view label, std::string_view sql) {
  const std::optional<double> per_call = statements_per_call(runtime, driver, config, sql);
  if (!per_call) {
    std::printf("statements per call, %-26s unknown (refused, or pg_stat_statements unreadable): %.*s\n",
                std::string(label).c_str(), static_cast<int>(sql.size()), sql.data());
    return;
  }
  std::printf("statements per call, %-26s %5.2f  %.*s\n", std::string(label).c_str(), *per_call,
              static_cast<int>(sql.size()), sql.data());
}

// With PostGIS, pg_trgm, fuzzystrmatch and ltree too: reads calling their
// listed routines and operators, and a calendar of days joined to a
// column; false when the extensions can't be made.
bool report_extension_calls(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                            const ConnectionConfig& config) {
  for (const std::string_view extension : {"postgis", "pg_trgm", "fuzzystrmatch", "ltree"}) {
    if (!driver->execute("CREATE EXTENSION IF NOT EXISTS " + std::string(extension))) return false;
  }
  if (!driver->execute("ALTER TABLE customers ADD COLUMN spot geometry(Point, 4326), ADD COLUMN since timestamptz")) {
    return false;
  }
  for (const std::string_view sql : {
           std::string_view("SELECT ST_AsText(t.spot), ST_X(t.spot) FROM customers t"),
           std::string_view("SELECT similarity(t.name, 'name 7'), levenshtein(t.name, 'x') FROM customers t"),
           std::string_view("SELECT t.id FROM customers t WHERE t.name % 'name 7'"),
           std::string_view("SELECT d, count(t.id) FROM generate_series(timestamptz '2026-01-01', timestamptz "
                            "'2026-01-03', interval '1 day') AS d LEFT JOIN customers t ON date_trunc('day', "
                            "t.since) = d GROUP BY d"),
       }) {
    print_statements(runtime, driver, config, "and extension calls:", sql);
  }
  return true;
}

// The kept catalog's statements per call, without and with operators and
// casts of the database's own; false when the database can't be set up.
bool report_statements(const PgServer& server, TaskRuntime& runtime, const ConnectionConfig& config) {
  const std::unique_ptr<ScratchDatabase> scratch = ScratchDatabase::create(server, "pelmar_gate_count_");
  if (!scratch || !scratch->driver) return false;
  SqlDriver& driver = *scratch->driver;
  if (!driver.execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements") ||
      !driver.execute("CREATE TABLE customers (id int PRIMARY KEY, name text, ssn text)") ||
      !driver.execute("INSERT INTO customers SELECT g, 'name ' || g, lpad(g::text, 9, '0') "
                      "FROM generate_series(1, 100) g")) {
    return false;
  }
  const std::string_view read = "SELECT t.id, t.name FROM customers t WHERE t.id = 7";
  print_statements(runtime, scratch->driver, config, "no code of its own:", read);
  if (!driver.execute("CREATE EXTENSION hstore") || !driver.execute("CREATE EXTENSION citext") ||
      !driver.execute("ALTER TABLE customers ADD COLUMN nick citext, ADD COLUMN tags hstore")) {
    return false;
  }
  for (const std::string_view sql :
       {std::string_view("SELECT t.name FROM customers t"), read,
        std::string_view("SELECT to_jsonb(t.name) FROM customers t"),
        std::string_view("SELECT jsonb_agg(t.name ORDER BY t.name) FROM customers t"),
        std::string_view("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) "
                         "FROM n")}) {
    print_statements(runtime, scratch->driver, config, "hstore and citext:", sql);
  }
  return report_extension_calls(runtime, scratch->driver, config);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1000;
  if (!pelmar::bench::BenchOptions("[--runs N]").number("--runs", runs).read(argc, argv)) return 2;
  const PgServer server;
  Result<std::unique_ptr<SqlDriver>> connected = connect_postgres(pg_connect_params(server, false));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
    return 1;
  }
  std::shared_ptr<SqlDriver> driver = std::move(*connected);
  const std::string table = "pelmar_gate_bench_" + std::to_string(::getpid());
  if (!driver->execute("CREATE UNLOGGED TABLE " + table +
                       " AS SELECT g AS id, 'name ' || g AS name, lpad(g::text, 9, '0') AS ssn FROM "
                       "generate_series(1, 100) g")) {
    std::fprintf(stderr, "could not create %s\n", table.c_str());
    return 1;
  }
  const std::string sql = "SELECT t.id, t.name FROM " + table + " t WHERE t.id = 7";
  const std::string changed = table + "_orders";
  if (!driver->execute("CREATE UNLOGGED TABLE " + changed +
                       " AS SELECT g AS id, g * 2 AS total FROM generate_series(1, 100) g")) {
    std::fprintf(stderr, "could not create %s\n", changed.c_str());
    return 1;
  }
  const std::string write_sql = "UPDATE " + changed + " SET total = total WHERE id = 7";
  const std::string explain_sql = "EXPLAIN ANALYZE " + sql;

  TaskRuntime runtime(2, 2);
  ConnectionConfig config;
  config.engine = Engine::postgres;
  config.assistant.redact = {"ssn"};
  PolicyCache cache;
  const TimeLimit limit = std::chrono::seconds(30);
  if (!policy_guard(runtime, limit, cache, config, driver, sql)) {
    std::fprintf(stderr, "the gate refused the benchmark's statement\n");
    return 1;
  }
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  const ViewDefinitionReader no_views = [](const ViewEntry&) { return std::nullopt; };
  const StatementCheckContext context{policy, *cache.catalog, cache.view_verdicts, no_views};

  auto session = driver->open_session();
  if (!session) return 1;
  const auto textual = timed(runs, [&] { return check_hidden_columns_sql(context, sql).has_value(); });
  const auto gated = timed(runs, [&] { return policy_guard(runtime, limit, cache, config, driver, sql).has_value(); });
  const auto query = timed(runs, [&] { return collect_results(**session, sql).has_value(); });
  const auto calls_checked = timed(
      runs, [&] { return confirm_read_stays_inside(runtime, *driver, Engine::postgres, limit, sql, {}).has_value(); });
  const auto plan_only = timed(runs, [&] {
    return confirm_read_stays_inside(runtime, *driver, Engine::postgres, limit, "SELECT 1", {}).has_value();
  });
  const auto gated_write =
      timed(runs, [&] { return policy_guard(runtime, limit, cache, config, driver, write_sql).has_value(); });
  const auto gated_explain = timed(runs, [&] {
    Result<AgentExplain> explain = agent_explain(explain_sql, Engine::postgres);
    return explain && policy_guard(runtime, limit, cache, config, driver, explain->statement).has_value();
  });
  // The server's own share: planning an UPDATE costs more than a SELECT.
  const auto plan_read = timed(runs, [&] { return driver->verbose_plan(sql, std::chrono::seconds(30)).has_value(); });
  const auto plan_write =
      timed(runs, [&] { return driver->verbose_plan(write_sql, std::chrono::seconds(30)).has_value(); });
  static_cast<void>(driver->execute("DROP TABLE " + table));
  static_cast<void>(driver->execute("DROP TABLE " + changed));

  const double textual_us = median_of<std::micro>(textual);
  const double gated_us = median_of<std::micro>(gated);
  std::printf("%d runs of: %s\n", runs, sql.c_str());
  std::printf("textual check alone         median %9.1f us\n", textual_us);
  std::printf("policy_guard (both gates)   median %9.1f us\n", gated_us);
  std::printf("engine gate added           median %9.1f us (difference of the medians)\n", gated_us - textual_us);
  std::printf("the query itself            median %9.1f us\n", median_of<std::micro>(query));
  std::printf("gate of a write (UPDATE)    median %9.1f us\n", median_of<std::micro>(gated_write));
  std::printf("EXPLAIN VERBOSE of the read  median %9.1f us\n", median_of<std::micro>(plan_read));
  std::printf("EXPLAIN VERBOSE of the write median %9.1f us\n", median_of<std::micro>(plan_write));
  std::printf("gate of an explain          median %9.1f us (ANALYZE left out)\n", median_of<std::micro>(gated_explain));
  std::printf("read-only call check        median %9.1f us (plan and catalog read)\n",
              median_of<std::micro>(calls_checked));
  std::printf("read-only call check        median %9.1f us (SELECT 1: plan only)\n", median_of<std::micro>(plan_only));
  if (!report_statements(server, runtime, config)) {
    std::fprintf(stderr, "could not set up the database that counts statements\n");
    return 1;
  }
  return 0;
}
