// What the engine gate adds to an agent's statement on a PostgreSQL
// connection with hidden columns: 1,000 runs of a small query through
// policy_guard (textual check, then EXPLAIN (VERBOSE, FORMAT JSON) and the
// plan walk) beside the textual check alone and the query itself; the
// medians per statement are reported. Beside them, what the read-only
// paths' check of the calls adds (plan, then one catalog read when the plan
// calls anything), for the same statement and for one that calls nothing.
// The gate of the write path (an UPDATE of a table without hidden columns)
// and of the explain path (ANALYZE left out, then the gate) are timed too.
//
//   tests/services/run_with_services.sh build/bench/policy_gate_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/policy/agent_statement.hpp"
#include "ai/policy/policy_loading.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "read_tx/outside_effects_gate.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  int runs = 1000;
  if (argc == 3 && std::string_view(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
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
  return 0;
}
