// A data map of a large PostgreSQL catalog beside pg_dump -s of the same
// database: TABLES tables of 10 columns (the map keeps 2,000), a foreign key
// each, 1,000 views and 1,000 functions, 100 joins in pg_stat_statements and
// 200 history entries. With --columns N (more than 10) each table has N
// columns, the ones past the tenth named after their table, so that no two
// tables share them.
//
// Reports the statements and rows each side makes the server send for one
// run (pg_stat_statements), then RUNS alternating rounds of a cold build
// through load_map (a new cache and a new hidden-column catalog slot, as a
// window's first map of a connection, once on the connection already open
// and once opening one of its own in the time taken, as pg_dump does) and
// of pg_dump -s writing to a file (and of an empty database: its start-up),
// each round followed by a rebuild with nothing changed (the map refreshed on
// the same cache and slot); medians with their ranges. The process's
// resident growth is that of its first map, held in the cache as the window
// holds it, with the peak during that build. Then a cache hit (median of
// 1,000), the map written as the datamap_graph reply's JSON (median of 20)
// and the build without its lineage step.
//
// With --profile on, the server's ten costliest statements of one more cold
// build follow (pg_stat_statements is reset for it).
//
//   tests/services/run_with_services.sh build-release/bench/datamap_build_bench [--tables N] [--runs N]
//       [--columns N] [--profile on|off]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
#include "snapshot_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

struct Options {
  int tables = 10000;
  int runs = 3;
  int columns = 10;
  bool profile = false;  // then the server's costliest statements of one more cold build
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool understood = argc % 2 == 1;
  for (int i = 1; understood && i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--profile" && (argv[i + 1] == std::string_view("on") || argv[i + 1] == std::string_view("off"))) {
      options.profile = argv[i + 1] == std::string_view("on");
    } else if (flag == "--tables" && value > 1) {
      options.tables = value;
    } else if (flag == "--runs" && value > 0) {
      options.runs = value;
    } else if (flag == "--columns" && value >= 10) {
      options.columns = value;
    } else {
      understood = false;
    }
  }
  if (understood) return options;
  std::fprintf(stderr, "usage: %s [--tables N] [--runs N] [--columns N] [--profile on|off]\n", argv[0]);
  return std::nullopt;
}

// In batches of 250 tables (50 of wide ones): one transaction holding every table's lock would exhaust the lock
// table.
std::vector<std::string> fixture(int tables, int columns) {
  std::vector<std::string> batches;
  const auto loop = [](int from, int to, const std::string& body) {
    return "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(to) + " LOOP " + body +
           " END LOOP; END $$";
  };
  const std::string count = std::to_string(tables);
  const int batch = columns > 10 ? 50 : 250;
  const std::string extra = columns > 10 ? "(SELECT string_agg(format(', x%s_%s text', i, k), '') FROM "
                                           "generate_series(11, " +
                                               std::to_string(columns) + ") k)"
                                         : "''";
  for (int from = 0; from < tables; from += batch) {
    batches.push_back(loop(from, std::min(tables, from + batch) - 1,
                           "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int, c1 text, c2 text, "
                           "c3 int, c4 int, c5 text, c6 date, c7 numeric, c8 text%s)', i, " +
                               extra + ");"));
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

ClientRun pg_dump_schema(const PgServer& server, const std::string& database, const std::filesystem::path& file) {
  return run_client({"pg_dump", "-s", "-f", file.string(), "-d", pg_conninfo(server, false, database)}, {});
}

// The maps one round builds: its cache and hidden-column catalog slot live as long as it does.
struct MapSide {
  MapCache cache;
  PolicyCache slot;
  SharedDataMap map;
};

class Builder {
 public:
  Builder(TaskRuntime& runtime, const MapStore& store, std::shared_ptr<SqlDriver> driver,
          const ConnectionConfig& config, const std::vector<HistoryEntry>& history)
      : runtime_(runtime), store_(store), driver_(std::move(driver)), config_(config), history_(history) {}

  // A window's first map of the connection, or with `refresh` the map built again on the same cache and slot.
  ClientRun build(MapSide& side, bool refresh) const { return build_on(driver_, side, refresh); }

  // The same, on a connection of its own opened in the time taken, as pg_dump opens one each run.
  ClientRun build_connecting(const PgServer& server, const std::string& database, MapSide& side) const {
    const auto start = Clock::now();
    std::shared_ptr<SqlDriver> fresh = connect_bench_driver(server, false, database);
    if (!fresh) return {};
    ClientRun run = build_on(fresh, side, false);
    run.elapsed = Clock::now() - start;
    return run;
  }

 private:
  ClientRun build_on(const std::shared_ptr<SqlDriver>& driver, MapSide& side, bool refresh) const {
    const MapLoad load{"main:bench", driver, [this] { return history_; }, &config_, &side.slot, refresh};
    ClientRun run;
    const auto start = Clock::now();
    auto map = load_map(runtime_, side.cache, store_, load);
    run.elapsed = Clock::now() - start;
    if (!map) {
      std::fprintf(stderr, "build: %s\n", map.error().message.c_str());
      return run;
    }
    side.map = std::move(*map);
    run.ok = true;
    return run;
  }

  TaskRuntime& runtime_;
  const MapStore& store_;
  std::shared_ptr<SqlDriver> driver_;
  const ConnectionConfig& config_;
  const std::vector<HistoryEntry>& history_;
};

// The server's costliest statements of one cold build, by execution time.
void print_profile(SqlDriver& counter, const Builder& builder) {
  auto session = counter.open_session();
  if (!session || !catalog_rows(**session, "SELECT pg_stat_statements_reset()")) return;
  MapSide side;
  (void)builder.build(side, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto rows =
      catalog_rows(**session,
                   "SELECT round(total_exec_time)::bigint, calls, rows, left(regexp_replace(query, '\\s+', ' ', "
                   "'g'), 110) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname "
                   "= current_database()) ORDER BY total_exec_time DESC LIMIT 10");
  if (!rows) return;
  std::printf("costliest statements of a cold build (server ms, calls, rows, text):\n");
  for (const ResultRow& row : *rows) {
    std::printf("  %6lld %4lld %7lld  %s\n", static_cast<long long>(json_as_i64(cell_at(row, 0)).value_or(0)),
                static_cast<long long>(json_as_i64(cell_at(row, 1)).value_or(0)),
                static_cast<long long>(json_as_i64(cell_at(row, 2)).value_or(0)),
                text_or_empty(cell_at(row, 3)).c_str());
  }
}

void print_work(const char* side, const std::optional<ServerWork>& work) {
  if (!work) {
    std::printf("%-12s statements and rows unknown (pg_stat_statements unreadable)\n", side);
    return;
  }
  std::printf("%-12s %6lld statements  %9lld rows\n", side, static_cast<long long>(work->statements),
              static_cast<long long>(work->rows));
}

void print_runs(const char* what, const std::vector<ClientRun>& runs, double against_s) {
  const auto [low, high] = range_seconds(runs);
  const double median_s = median_seconds(runs);
  std::printf("%-22s %7.3f s [%.3f-%.3f]  %.2f x pg_dump -s\n", what, median_s, low, high, median_s / against_s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  bound_thread_arenas();  // as the program does
  const PgServer server;
  const auto scratch = ScratchDatabase::create(server, "pelmar_datamap_bench_");
  if (!scratch) return 1;
  std::shared_ptr<SqlDriver> driver = scratch->driver;
  const auto made = Clock::now();
  for (const std::string& batch : fixture(options->tables, options->columns)) {
    if (auto created = driver->execute(batch); !created) {
      std::fprintf(stderr, "fixture: %s\n", created.error().message.c_str());
      return 1;
    }
  }
  (void)driver->execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  for (int i = 0; i < 100; ++i) (void)driver->execute(join_sql(i));
  std::printf("fixture of %d tables made in %.1f s\n", options->tables,
              std::chrono::duration<double>(Clock::now() - made).count());

  std::vector<HistoryEntry> history(200);
  for (int i = 0; i < 200; ++i) {
    history[static_cast<std::size_t>(i)].sql = join_sql(i);
    history[static_cast<std::size_t>(i)].status = "ok";
    history[static_cast<std::size_t>(i)].started_at_ms = i;
  }
  TaskRuntime runtime(2, 2);
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-datamap-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const MapStore store = new_map_store(folder / "maps");
  ConnectionConfig config;
  config.id = "bench";
  config.engine = Engine::postgres;
  config.assistant.redact = {"*ssn*"};
  const Builder builder(runtime, store, driver, config, history);
  auto counter = connect_bench_driver(server, false, scratch->name());
  if (!counter) return 1;

  // The first map: what the server is asked for it, and what holding it costs the process.
  MapSide first;
  const double resident_before = resident_mib();
  reset_peak_rss();
  std::optional<ClientRun> first_build;
  const auto ours = server_work_of(*counter, [&] { first_build = builder.build(first, false); });
  const double peak = peak_rss_mib();
  const double resident_after = resident_mib();
  if (!first_build || !first_build->ok) return 1;
  const auto theirs =
      server_work_of(*counter, [&] { (void)pg_dump_schema(server, scratch->name(), folder / "c.sql"); });
  MapSide again;
  (void)builder.build(again, false);
  const auto rebuilt = server_work_of(*counter, [&] { (void)builder.build(again, true); });

  // What pg_dump pays each run before it reads this catalog: its process, its connection and its own fixed reads.
  const auto empty = ScratchDatabase::create(server, "pelmar_datamap_bench_empty_");
  if (!empty) return 1;

  const std::string load_before = load_averages();
  std::vector<ClientRun> colds, connecting, rebuilds, dumps, empty_dumps;
  for (int round = 0; round < options->runs; ++round) {
    // Alternating which side goes first, so neither always finds the catalog cached.
    const bool ours_first = round % 2 == 0;
    MapSide side;
    MapSide own;
    if (ours_first) {
      colds.push_back(builder.build(side, false));
      connecting.push_back(builder.build_connecting(server, scratch->name(), own));
    }
    dumps.push_back(pg_dump_schema(server, scratch->name(), folder / "dump.sql"));
    empty_dumps.push_back(pg_dump_schema(server, empty->name(), folder / "empty.sql"));
    if (!ours_first) {
      colds.push_back(builder.build(side, false));
      connecting.push_back(builder.build_connecting(server, scratch->name(), own));
    }
    rebuilds.push_back(builder.build(side, true));
  }
  const std::string load_after = load_averages();
  if (!every_round_ran({&colds, &connecting, &rebuilds, &dumps, &empty_dumps})) return 1;

  const DataMap& map = *first.map;
  std::size_t observed = 0;
  for (const Edge& edge : map.edges) {
    observed += std::ranges::count_if(edge.evidence, [](const Evidence& item) {
      return item.kind == EvidenceKind::observed_stats || item.kind == EvidenceKind::observed_history;
    });
  }
  std::printf("%d tables x %d columns; medians [ranges] of %d alternating rounds; load %s -> %s\n", options->tables,
              options->columns, options->runs, load_before.c_str(), load_after.c_str());
  std::printf("map: %zu nodes, %zu links, %zu observed items, truncated: %s, notes: %zu\n", map.nodes.size(),
              map.edges.size(), observed, map.truncated.value_or("no").c_str(), map.notes.size());
  for (const std::string& note : map.notes) std::printf("  note: %s\n", note.c_str());
  print_work("build", ours);
  print_work("rebuild", rebuilt);
  print_work("pg_dump -s", theirs);
  const double dump_s = median_seconds(dumps);
  const auto [dump_low, dump_high] = range_seconds(dumps);
  std::printf("%-22s %7.3f s [%.3f-%.3f]\n", "pg_dump -s", dump_s, dump_low, dump_high);
  std::printf("%-22s %7.3f s (its start-up: a process, a connection, its fixed reads)\n", "pg_dump -s, empty db",
              median_seconds(empty_dumps));
  print_runs("cold build", colds, dump_s);
  print_runs("cold build, connecting", connecting, dump_s);
  print_runs("rebuild, nothing new", rebuilds, dump_s);
  std::printf("first map: resident %+.1f MiB held in the cache (%.1f -> %.1f), peak %+.1f MiB during its build\n",
              resident_after - resident_before, resident_before, resident_after, peak - resident_before);

  std::vector<Clock::duration> hits;
  const MapLoad load{"main:bench", driver, [&] { return history; }, &config, &first.slot, false};
  for (int run = 0; run < 1000; ++run) {
    const auto start = Clock::now();
    auto hit = load_map(runtime, first.cache, store, load);
    hits.push_back(Clock::now() - start);
    if (!hit || *hit != first.map) return 1;
  }
  std::vector<Clock::duration> writes;
  std::size_t bytes = 0;
  for (int run = 0; run < 20; ++run) {
    const auto start = Clock::now();
    auto text = record::to_compact_json(map);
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
  inputs.catalog_slot = &first.slot;
  inputs.engine = Engine::postgres;
  inputs.options.max_objects = 0;
  const auto bare_start = Clock::now();
  const bool bare_built = build_map(runtime, inputs).has_value();
  const auto bare_elapsed = Clock::now() - bare_start;
  std::printf("without lineage %10.1f ms%s (catalog slot kept)\n",
              std::chrono::duration<double, std::milli>(bare_elapsed).count(), bare_built ? "" : " (failed)");
  std::printf("cache hit       %10.4f ms   (median of 1,000)\n", median_of<std::milli>(hits));
  std::printf("graph JSON      %10.1f ms   %zu bytes (median of 20)\n", median_of<std::milli>(writes), bytes);
  if (options->profile) print_profile(*counter, builder);
  runtime.shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
