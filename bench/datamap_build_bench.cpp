// A data map of a large PostgreSQL catalog: 10,000 tables of 10 columns
// (the map keeps 2,000), 10,000 foreign keys, 1,000 views and 1,000
// functions, 100 joins in pg_stat_statements and 200 history entries.
// Reports the cold build through load_map with its peak resident set, a
// cache hit (median of 1,000) and the map written as the datamap_graph
// reply's JSON (median of 20), and the build without its lineage step.
//
//   tests/services/run_with_services.sh build/bench/datamap_build_bench [--tables N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/policy/policy_loading.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "records/record_io.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

// In batches of 250 tables: one transaction holding every table's lock would exhaust the lock table.
std::vector<std::string> fixture(int tables) {
  std::vector<std::string> batches;
  const auto loop = [](int from, int to, const std::string& body) {
    return "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(to) + " LOOP " + body +
           " END LOOP; END $$";
  };
  const std::string count = std::to_string(tables);
  for (int from = 0; from < tables; from += 250) {
    batches.push_back(loop(from, std::min(tables, from + 250) - 1,
                           "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int, c1 text, c2 text, "
                           "c3 int, c4 int, c5 text, c6 date, c7 numeric, c8 text)', i);"));
  }
  for (int from = 0; from < tables; from += 250) {
    batches.push_back(loop(
        from, std::min(tables, from + 250) - 1,
        "EXECUTE format('ALTER TABLE t%s ADD FOREIGN KEY (parent_id) REFERENCES t%s', i, (i + 1) % " + count + ");"));
  }
  for (int from = 0; from < 1000; from += 250) {
    batches.push_back(loop(from, from + 249,
                           "EXECUTE format('CREATE VIEW v%s AS SELECT id, c1 FROM t%s', i, i % " + count +
                               "); EXECUTE format('CREATE FUNCTION f%s() RETURNS bigint LANGUAGE sql AS "
                               "''SELECT count(*) FROM t%s''', i, i % " +
                               count + ");"));
  }
  return batches;
}

std::string join_sql(int i) {
  return "SELECT count(*) FROM t" + std::to_string(i % 100) + " a JOIN t" + std::to_string(i % 100 + 1) +
         " b ON a.c3 = b.c4 WHERE a.c1 IS NOT NULL";
}

}  // namespace

int main(int argc, char** argv) {
  int tables = 10000;
  if (argc == 3 && std::string_view(argv[1]) == "--tables") tables = std::max(2, std::atoi(argv[2]));
  const PgServer server;
  const auto scratch = ScratchDatabase::create(server, "pelmar_datamap_bench_");
  if (!scratch) return 1;
  std::shared_ptr<SqlDriver> driver = scratch->driver;
  const auto made = Clock::now();
  for (const std::string& batch : fixture(tables)) {
    if (auto created = driver->execute(batch); !created) {
      std::fprintf(stderr, "fixture: %s\n", created.error().message.c_str());
      return 1;
    }
  }
  (void)driver->execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  for (int i = 0; i < 100; ++i) (void)driver->execute(join_sql(i));
  std::printf("fixture of %d tables made in %.1f s\n", tables,
              std::chrono::duration<double>(Clock::now() - made).count());

  std::vector<HistoryEntry> history(200);
  for (int i = 0; i < 200; ++i) {
    history[static_cast<std::size_t>(i)].sql = join_sql(i);
    history[static_cast<std::size_t>(i)].status = "ok";
    history[static_cast<std::size_t>(i)].started_at_ms = i;
  }
  TaskRuntime runtime(2, 2);
  MapCache cache;
  const MapStore store =
      new_map_store(std::filesystem::temp_directory_path() / ("pelmar-bench-maps-" + std::to_string(::getpid())));
  ConnectionConfig config;
  config.id = "bench";
  config.engine = Engine::postgres;
  config.assistant.redact = {"*ssn*"};
  PolicyCache slot;
  const MapLoad load{"main:bench", driver, [&] { return history; }, &config, &slot, false};

  reset_peak_rss();
  const auto cold_start = Clock::now();
  auto cold = load_map(runtime, cache, store, load);
  const auto cold_elapsed = Clock::now() - cold_start;
  const double cold_peak = peak_rss_mib();
  if (!cold) {
    std::fprintf(stderr, "build: %s\n", cold.error().message.c_str());
    return 1;
  }
  std::vector<Clock::duration> hits;
  for (int run = 0; run < 1000; ++run) {
    const auto start = Clock::now();
    auto hit = load_map(runtime, cache, store, load);
    hits.push_back(Clock::now() - start);
    if (!hit || *hit != *cold) return 1;
  }
  std::vector<Clock::duration> writes;
  std::size_t bytes = 0;
  for (int run = 0; run < 20; ++run) {
    const auto start = Clock::now();
    auto text = record::to_compact_json(**cold);
    writes.push_back(Clock::now() - start);
    bytes = text ? text->size() : 0;
  }
  // Where the cold build's time goes: the same build without its lineage reads.
  const RedactionPolicy policy = redaction_policy_from_profile(config.assistant);
  BuildInputs inputs;
  inputs.history_entries = history;
  inputs.driver = driver;
  inputs.config = &config;
  inputs.policy = &policy;
  inputs.catalog_slot = &slot;
  inputs.engine = Engine::postgres;
  inputs.options.max_objects = 0;
  const auto bare_start = Clock::now();
  const bool bare_built = build_map(runtime, inputs).has_value();
  const auto bare_elapsed = Clock::now() - bare_start;

  const DataMap& map = **cold;
  std::size_t observed = 0;
  for (const Edge& edge : map.edges) {
    observed += std::ranges::count_if(edge.evidence, [](const Evidence& item) {
      return item.kind == EvidenceKind::observed_stats || item.kind == EvidenceKind::observed_history;
    });
  }
  std::printf("map: %zu nodes, %zu links, %zu observed items, truncated: %s, notes: %zu\n", map.nodes.size(),
              map.edges.size(), observed, map.truncated.value_or("no").c_str(), map.notes.size());
  for (const std::string& note : map.notes) std::printf("  note: %s\n", note.c_str());
  std::printf("cold build      %10.1f ms   peak resident %.1f MiB\n",
              std::chrono::duration<double, std::milli>(cold_elapsed).count(), cold_peak);
  std::printf("without lineage %10.1f ms%s\n", std::chrono::duration<double, std::milli>(bare_elapsed).count(),
              bare_built ? "" : " (failed)");
  std::printf("cache hit       %10.4f ms   (median of 1,000)\n", median_of<std::milli>(hits));
  std::printf("graph JSON      %10.1f ms   %zu bytes (median of 20)\n", median_of<std::milli>(writes), bytes);
  return 0;
}
