// The link analyses at scale. Five join paths between far tables of a map of
// 2,000 tables and 20,000 links, with their JOIN texts (median of 5; the bar
// is 50 ms), and the check and the measurement of one link whose child table
// holds 10,000,000 rows in a SQLite file (median of 3 each; the bar is 3 s,
// held by the 100,000-row sample), and a follow of depth 4 from one row over
// the same map of tables holding 50 rows each (median of 3; the bar is the
// follow's own 26 s budget).
//
//   build/bench/datamap_analyses_bench [folder for the SQLite file, default /tmp]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/follow.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/link_measure.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

constexpr int kTables = 2000;
constexpr int kLinks = 20000;
constexpr long kChildRows = 10'000'000;

std::string table(int i, const std::optional<std::string>& schema = "public") {
  return node_id(NodeKind::table, schema, "t" + std::to_string(i));
}

// Clusters of 20 tables linked within, and every fifth link to a far cluster.
DataMap large_map(const std::optional<std::string>& schema = "public") {
  DataMap map;
  const EvidenceKind kinds[] = {EvidenceKind::declared_fk, EvidenceKind::user_vfk, EvidenceKind::observed_history};
  for (int i = 0; i < kTables; ++i) {
    map.nodes.push_back({table(i, schema), NodeKind::table, schema, "t" + std::to_string(i), {}, {}, {}, {}});
    map.columns[table(i, schema)] = {"id", "parent_id", "name"};
  }
  for (int l = 0; l < kLinks; ++l) {
    const int from = (l * 7919) % kTables;
    const int to = l % 5 == 0 ? (from + 997) % kTables : (from / 20) * 20 + (l % 20);
    map.edges.push_back({"e" + std::to_string(l),
                         table(from, schema),
                         table(to, schema),
                         {{kinds[l % 3], "", {"parent_id"}, {"id"}, "2026-01-01T00:00:00Z"}}});
  }
  return map;
}

// The table the most links away from `start`, at most six.
std::string farthest_from(const DataMap& map, const std::string& start) {
  std::map<std::string, std::vector<std::string>> next;
  for (const Edge& edge : map.edges) {
    next[edge.from].push_back(edge.to);
    next[edge.to].push_back(edge.from);
  }
  std::map<std::string, int> hops{{start, 0}};
  std::vector<std::string> queue{start};
  std::string far = start;
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::string node = queue[at];
    if (hops[node] == 6) continue;
    for (const std::string& other : next[node]) {
      if (hops.contains(other)) continue;
      hops[other] = hops[node] + 1;
      queue.push_back(other);
      far = other;
    }
  }
  std::printf("far table: %s, %d links away\n", far.c_str(), hops[far]);
  return far;
}

void bench_paths() {
  const DataMap map = large_map();
  const std::string far = farthest_from(map, table(3));
  std::size_t found = 0;
  const double ms =
      median_ms(5, [&] { found = paths_with_joins(Engine::postgres, map, table(3), far, 5, false).size(); });
  std::printf("paths: %zu of 5 between far tables, %d tables, %d links: %.1f ms (bar 50 ms)\n", found, kTables, kLinks,
              ms);
}

// A fresh database file (an empty file is an empty database), or null after saying why.
std::shared_ptr<SqlDriver> empty_sqlite(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::ofstream{file};
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = file.string();
  auto driver = connect_sqlite(params);
  if (!driver) {
    std::fprintf(stderr, "sqlite: %s\n", driver.error().message.c_str());
    return nullptr;
  }
  return std::move(*driver);
}

bool run_all(SqlDriver& driver, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (auto done = driver.execute(sql); !done) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
      return false;
    }
  }
  return true;
}

int bench_link_reads(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "pelmar_analyses_bench.db";
  std::shared_ptr<SqlDriver> shared = empty_sqlite(file);
  if (!shared) return 1;
  const auto seeding = Clock::now();
  if (!run_all(
          *shared,
          {
              std::string("PRAGMA synchronous = OFF"),
              std::string("CREATE TABLE parents (id INTEGER PRIMARY KEY)"),
              std::string("CREATE TABLE kids (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parents(id))"),
              // The childless count looks every parent up among all children, as a key's index serves it.
              std::string("CREATE INDEX kids_parent ON kids (parent_id)"),
              std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) INSERT INTO "
                          "parents SELECT i FROM n"),
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kChildRows) +
                  ") INSERT INTO kids SELECT i, 1 + i % 50000 FROM n",
          }))
    return 1;
  std::printf("seeded %ld child rows in %.1f s\n", kChildRows,
              std::chrono::duration<double>(Clock::now() - seeding).count());

  DataMap map;
  const std::string kids = node_id(NodeKind::table, std::nullopt, "kids");
  const std::string parents = node_id(NodeKind::table, std::nullopt, "parents");
  map.nodes = {{kids, NodeKind::table, {}, "kids", {}, {}, {}, {}},
               {parents, NodeKind::table, {}, "parents", {}, {}, {}, {}}};
  map.columns = {{kids, {"id", "parent_id"}}, {parents, {"id"}}};
  map.edges = {{"e", kids, parents, {{EvidenceKind::user_vfk, "", {"parent_id"}, {"id"}, ""}}}};
  TaskRuntime runtime(2);
  const LinkReads reads{runtime, shared, Engine::sqlite, reads_as_user()};
  std::int64_t checked = 0;
  const double verify_ms = median_ms(3, [&] {
    auto outcome = verify_known_edge(reads, "2026-01-01T00:00:00Z", {}, map, map.edges[0]);
    if (outcome && std::holds_alternative<VerifyOutcome::Confirmed>(outcome->outcome.value))
      checked = std::get<VerifyOutcome::Confirmed>(outcome->outcome.value).checked;
  });
  std::int64_t measured = 0;
  const double measure_ms = median_ms(3, [&] {
    if (auto measure = measure_link(reads, {}, map, "e")) measured = measure->children_checked;
  });
  std::printf("verify: %lld values checked of %ld rows: %.0f ms (bar 3000 ms)\n", static_cast<long long>(checked),
              kChildRows, verify_ms);
  std::printf("measure: %lld children read of %ld rows: %.0f ms (bar 3000 ms)\n", static_cast<long long>(measured),
              kChildRows, measure_ms);
  runtime.shutdown();
  shared.reset();
  std::filesystem::remove(file);
  return 0;
}

// Every row's parent_id is 1, so each child read fills its 50 rows and each parent read takes 50 keys.
int bench_follow(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "pelmar_follow_bench.db";
  std::shared_ptr<SqlDriver> shared = empty_sqlite(file);
  if (!shared) return 1;
  std::vector<std::string> seed{"PRAGMA synchronous = OFF"};
  for (int i = 0; i < kTables; ++i) {
    const std::string name = "t" + std::to_string(i);
    seed.push_back("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT)");
    seed.push_back("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) INSERT INTO " + name +
                   " SELECT i, 1, 'row' FROM n");
  }
  if (!run_all(*shared, seed)) return 1;
  const DataMap map = large_map(std::nullopt);
  TaskRuntime runtime(2);
  const LinkReads reads{runtime, shared, Engine::sqlite, reads_as_user()};
  FollowLimits limits;
  limits.options.depth = 4;
  limits.options.per_table = 50;
  limits.options.include_observed = true;  // every link of the map is walked
  const FollowStart start{table(3, std::nullopt), {{"id", 1}}};
  std::size_t tables = 0;
  std::size_t rows = 0;
  std::string stopped;
  const double ms = median_ms(3, [&] {
    auto result = follow_row(reads, {}, map, start, limits);
    if (!result) {
      stopped = result.error().message;
      return;
    }
    tables = result->tables.size();
    rows = 0;
    for (const FollowedTable& entry : result->tables) rows += entry.rows.size();
    stopped.clear();
    for (const std::string& text : result->stopped) stopped += (stopped.empty() ? "" : "; ") + text;
  });
  std::printf("follow: depth 4, %zu tables and %zu rows read on %d tables and %d links (%s): %.0f ms (bar 26000 ms)\n",
              tables, rows, kTables, kLinks, stopped.c_str(), ms);
  runtime.shutdown();
  shared.reset();
  std::filesystem::remove(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_paths();
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp";
  if (const int failed = bench_follow(folder)) return failed;
  return bench_link_reads(folder);
}
