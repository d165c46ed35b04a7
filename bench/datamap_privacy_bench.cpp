// The personal-data scan and the subject report on PostgreSQL. The scan:
// a map of 2,000 tables, 150 of them with four candidate columns (600, of
// which 500 are looked at) and 200 rows each; the bar is 30 s. The subject
// report: one person with 60 child tables of N rows each (default
// 1,000,000; every row belongs to the person, so each count stops at its
// cap); the bar is its 60 s budget.
//
//   tests/services/run_with_services.sh build/bench/datamap_privacy_bench [--rows N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_options.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/pii_scan.hpp"
#include "datamap_cmd/subject.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "pg_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

// Fills a scratch PostgreSQL database, builds one map of it, then times the scan and the subject
// report one after the other against that map. Both timed calls share the driver, the task runtime
// and the gate, and neither clock covers the fixture or the map build. The order matters: the
// tables must exist before the map is built, and both calls read the finished map.
constexpr int kTables = 2000;
constexpr int kPiiTables = 150;
constexpr int kChildren = 60;

// The bounds are inclusive, so loop(0, 249, body) runs 250 times with i as the loop variable. The
// body ends its own statements with semicolons and must not contain $$, which would close the
// quoted block early.
std::string loop(int from, int to, const std::string& body) {
  return "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(to) + " LOOP " + body +
         " END LOOP; END $$";
}

std::vector<std::string> fixture(int rows) {
  std::vector<std::string> batches;
  // With the person and its children the map holds exactly 2,000 tables.
  const int plain = kTables - 1 - kChildren;
  // A DO block is one transaction and keeps its table locks until the end, so the tables come in
  // batches of 250. With 1,939 plain tables that makes eight batches, the last covering 1750 to
  // 1938.
  for (int from = 0; from < plain; from += 250) {
    // Quotes are doubled because each statement is itself a string literal inside format, where %s
    // takes the table number.
    batches.push_back(loop(from, std::min(plain, from + 250) - 1,
                           "IF i < " + std::to_string(kPiiTables) +
                               " THEN EXECUTE format('CREATE TABLE p%s (id int PRIMARY KEY, email text, phone text, "
                               "card_number bigint, ssn text)', i); EXECUTE format('INSERT INTO p%s SELECT g, ''u'' "
                               "|| g || ''@example.org'', ''+44 20 7946 0'' || (100 + g), 4111111111111111, ''x'' "
                               "FROM generate_series(1, 200) g', i); ELSE EXECUTE format('CREATE TABLE p%s (id int "
                               "PRIMARY KEY, note text)', i); END IF;"));
  }
  // The person table and its row come first: the children's foreign keys need the table, and their
  // inserts fail without id 1.
  batches.push_back("CREATE TABLE person (id int PRIMARY KEY)");
  batches.push_back("INSERT INTO person VALUES (1)");
  for (int i = 0; i < kChildren; ++i) {
    const std::string name = "child" + std::to_string(i);
    batches.push_back("CREATE TABLE " + name + " (id int PRIMARY KEY, person_id int REFERENCES person (id))");
    batches.push_back("INSERT INTO " + name + " SELECT g, 1 FROM generate_series(1, " + std::to_string(rows) + ") g");
    // Indexing after the load spares updating the index for each inserted row.
    batches.push_back("CREATE INDEX ON " + name + " (person_id)");
  }
  // Runs last so the planner's statistics describe the loaded tables.
  batches.push_back("ANALYZE");
  return batches;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rows = 1'000'000;
  if (!pelmar::bench::BenchOptions("[--rows N]").number("--rows", rows).read(argc, argv)) return 2;
  const PgServer server;
  const auto scratch = ScratchDatabase::create(server, "pelmar_privacy_bench_");
  if (!scratch) return 1;
  std::shared_ptr<SqlDriver> driver = scratch->driver;
  const auto made = Clock::now();
  for (const std::string& batch : fixture(rows)) {
    // Later batches build on earlier ones, so the first failure ends the run.
    if (auto done = driver->execute(batch); !done) {
      std::fprintf(stderr, "fixture: %s\n", done.error().message.c_str());
      return 1;
    }
  }
  std::printf("fixture: %d tables, %d children of %d rows, made in %.1f s\n", kTables, kChildren, rows,
              seconds_since(made));

  TaskRuntime runtime(2, 2);
  ConnectionConfig config;
  config.id = "bench";
  config.engine = Engine::postgres;
  const RedactionPolicy policy;
  PolicyCache slot;
  BuildInputs inputs;
  inputs.driver = driver;
  // The inputs hold plain pointers to config, policy and slot, which must stay alive while the map
  // is built.
  inputs.config = &config;
  inputs.policy = &policy;
  inputs.catalog_slot = &slot;
  inputs.engine = Engine::postgres;
  inputs.options.max_objects = 0;
  auto map = build_map(runtime, inputs);
  if (!map) {
    std::fprintf(stderr, "map: %s\n", map.error().message.c_str());
    return 1;
  }
  const HiddenColumns gate;

  const auto scan_start = Clock::now();
  auto findings = scan_pii(runtime, std::nullopt, *driver, gate, *map, Engine::postgres, reads_as_user());
  const double scan_s = seconds_since(scan_start);
  // A failed scan still prints its time, with 0 findings and a marker.
  std::printf("scan: %zu map nodes, %zu findings%s, %.2f s\n", map->nodes.size(), findings ? findings->size() : 0,
              findings ? "" : " (failed)", scan_s);

  // The names and the key must match the fixture: public.person, whose single row has id 1.
  const FollowStart start{node_id(NodeKind::table, std::string("public"), "person"), {{"id", 1}}};
  const auto subject_start = Clock::now();
  auto report = subject_report(runtime, driver, gate, *map, start, Engine::postgres, false, reads_as_user());
  const double subject_s = seconds_since(subject_start);
  std::size_t capped = 0;
  // Shows whether the row count was large enough for the counts to reach their cap; it stays 0
  // when the report failed.
  if (report) capped = std::ranges::count_if(report->tables, [](const ImpactStep& step) { return step.capped; });
  std::printf("subject: %zu tables, %zu capped, %zu not checked, %.2f s%s%s\n", report ? report->tables.size() : 0,
              capped, report ? report->not_checked.size() : 0, subject_s,
              report ? "" : " failed: ", report ? "" : report.error().message.c_str());
  return 0;
}
