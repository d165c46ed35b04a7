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
// With --builds N, first of all, the map is built N times in this process as
// the window builds it: the main window's first datamap_graph call, then N-1
// refreshes, through the command table with the window's states in place.
// After each, the peak during that build and what the process then holds,
// both over its resident set before the first.
//
// With --keep on, the database stays on the server when the run ends, and a
// later run of the same tables and columns on that server takes it as it is
// (several runs in one run_with_services.sh pay for the fixture once). With
// --commands on (and --builds), each data-map command that reads runs once
// on the window's last map, its time and answer printed.
//
//   tests/services/run_with_services.sh build-release/bench/datamap_build_bench [--tables N] [--runs N]
//       [--columns N] [--profile on|off] [--builds N] [--keep on|off] [--commands on|off]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/build/build_map.hpp"
#include "datamap/build/load_map.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/analysis_commands.hpp"
#include "datamap_cmd/datamap_commands.hpp"
#include "dispatch/task_runtime.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "history/history_store.hpp"
#include "pg_bench.hpp"
#include "records/record_io.hpp"
#include "registry/connection_registry.hpp"
#include "snapshot_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

struct Options {
  int tables = 10000;
  int runs = 3;
  int columns = 10;
  bool profile = false;   // then the server's costliest statements of one more cold build
  int builds = 0;         // the window's builds in one process, before the rest; none without --builds
  bool keep = false;      // the database outlives the run, and a later run takes it
  bool commands = false;  // then each reading data-map command once on the window's map
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const bool understood =
      BenchOptions(
          "[--tables N] [--runs N] [--columns N] [--profile on|off] [--builds N] [--keep on|off] [--commands on|off]")
          .number("--tables", options.tables, 2)
          .number("--runs", options.runs)
          .number("--columns", options.columns, 10)
          .on_off("--profile", options.profile)
          .number("--builds", options.builds)
          .on_off("--keep", options.keep)
          .on_off("--commands", options.commands)
          .read(argc, argv);
  if (understood) return options;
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

// The fixture's database: one of the run's own, dropped when it ends, or
// with --keep one named after the fixture's shape, which an earlier run on
// the same server may have made already.
class FixtureDatabase {
 public:
  static std::unique_ptr<FixtureDatabase> open(const PgServer& server, const Options& options) {
    auto admin = connect_postgres(pg_connect_params(server, false));
    if (!admin) {
      std::fprintf(stderr, "connect: %s\n", admin.error().message.c_str());
      return nullptr;
    }
    const std::string name =
        options.keep ? "pelmar_datamap_bench_" + std::to_string(options.tables) + "x" + std::to_string(options.columns)
                     : "pelmar_datamap_bench_" + std::to_string(::getpid());
    auto database = std::unique_ptr<FixtureDatabase>(new FixtureDatabase(std::move(*admin), name, options.keep));
    database->made_ = options.keep && database->marked_made();
    if (!database->made_ && (!database->admin_->execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)") ||
                             !database->admin_->execute("CREATE DATABASE " + name))) {
      return nullptr;
    }
    auto connected = connect_postgres(pg_connect_params(server, false, name));
    if (!connected) return nullptr;
    database->driver = std::move(*connected);
    return database;
  }
  ~FixtureDatabase() {
    driver.reset();
    if (!keep_) (void)admin_->execute("DROP DATABASE " + name_ + " WITH (FORCE)");
  }
  FixtureDatabase(const FixtureDatabase&) = delete;
  FixtureDatabase& operator=(const FixtureDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Whether a run before this one made the whole fixture.
  bool made() const { return made_; }
  // Only a whole fixture is marked: a run stopped while making it leaves one a later run makes again.
  bool mark_made() {
    return admin_->execute("COMMENT ON DATABASE " + name_ + " IS '" + std::string(kMade) + "'").has_value();
  }

  std::shared_ptr<SqlDriver> driver;

 private:
  static constexpr std::string_view kMade = "the whole fixture";
  FixtureDatabase(std::unique_ptr<SqlDriver> admin, std::string name, bool keep)
      : admin_(std::move(admin)), name_(std::move(name)), keep_(keep) {}
  bool marked_made() {
    auto session = admin_->open_session();
    if (!session) return false;
    auto rows = catalog_rows(
        **session, "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '" + name_ + "'");
    return rows && rows->size() == 1 && text_or_empty(cell_at(rows->front(), 0)) == kMade;
  }

  std::unique_ptr<SqlDriver> admin_;
  std::string name_;
  bool keep_ = false;
  bool made_ = false;
};

std::vector<CommandSpec> map_commands() {
  std::vector<CommandSpec> commands = datamap_commands();
  for (CommandSpec& command : datamap_analysis_commands()) commands.push_back(std::move(command));
  return commands;
}

// The window's set-up of the data-map commands: the connection saved, live in
// the main window, and its history, with the states the window keeps.
struct WindowApp {
  WindowApp(const std::filesystem::path& folder, std::unique_ptr<PostgresDriver> live, const ConnectionConfig& config,
            const std::vector<HistoryEntry>& entries)
      : store(std::make_shared<ConnectionStore>(folder)),
        maps(std::make_shared<MapStore>(new_map_store(folder / "maps"))),
        history(std::make_shared<HistoryStore>(folder / kLegacyHistoryFileName)) {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(cache);
    app.states().manage(maps);
    app.states().manage(history);
    app.states().manage(policies);
    ready = save_connections_file(store->connections_file(), {config}).has_value();
    for (HistoryEntry entry : entries) {
      entry.connection_id = config.id;
      ready = ready && history->add_entry(std::move(entry)).has_value();
    }
    registry->insert_live_connection(scoped_key_for_owner("main", config.id), LiveConnection(std::move(live)));
  }
  std::shared_ptr<ConnectionStore> store;
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<MapCache> cache = std::make_shared<MapCache>();
  std::shared_ptr<MapStore> maps;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<KeptPolicyCaches> policies = std::make_shared<KeptPolicyCaches>();
  TestApp app{map_commands()};
  bool ready = false;
};

// What the allocator has handed out and not had back, in MiB: the resident
// set less what it keeps free for later.
double heap_in_use_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Each data-map command that reads, once, on the window's map as the last
// build left it: its time and whether it answered, with the start of its
// answer. `link` is one of the map's links.
void print_window_commands(TestApp& app, const ConnectionConfig& config, const std::string& link) {
  const std::string t10 = "t:public.t10";
  const nlohmann::json start = {{"table", t10}, {"key", nlohmann::json::array({nlohmann::json::array({"id", 10})})}};
  const std::pair<const char*, nlohmann::json> commands[] = {
      {"datamap_columns", {{"node", t10}}},
      {"datamap_paths", {{"from", t10}, {"to", "t:public.t11"}}},
      {"datamap_impact", {{"node", t10}}},
      {"datamap_touches", {{"node", t10}}},
      {"datamap_sample", {{"node", t10}}},
      {"datamap_subject", {{"start", start}}},
      {"datamap_deletion_plan", {{"start", start}}},
      {"datamap_follow", {{"start", start}, {"options", {{"depth", 1}}}}},
      {"datamap_verify", {{"edge", link}}},
      {"datamap_measure", {{"edge", link}}},
      {"datamap_orphans_sql", {{"edge", link}}},
      {"datamap_promotion_draft", {{"edge", link}}},
      {"datamap_why_duplicates", {{"sql", "SELECT * FROM t10 a JOIN t11 b ON b.id = a.parent_id"}}},
      {"datamap_pii_scan", {{"tables", nlohmann::json::array({t10})}}},
      {"datamap_domain_suggest", nlohmann::json::object()},
      {"datamap_domains", nlohmann::json::object()},
      {"datamap_contracts", nlohmann::json::object()},
      {"datamap_notes", nlohmann::json::object()},
      {"datamap_vfks", nlohmann::json::object()},
      {"datamap_vfk_referencing",
       {{"table", {{"schema", "public"}, {"name", "t10"}, {"kind", "table"}}}, {"row", {{"id", 10}}}}},
  };
  for (const auto& [name, arguments] : commands) {
    nlohmann::json request = arguments;
    request["id"] = config.id;
    const auto began = Clock::now();
    const Reply reply = app.call(name, request.dump());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    const bool resolved = reply.outcome == Reply::Outcome::resolved;
    std::printf("  %-24s %9.1f ms  %s  %.90s\n", name, ms, resolved ? "answered" : "refused ", reply.json.c_str());
  }
}

// The window's map built `builds` times in this process: opened, then
// refreshed. The reply's text is dropped as soon as it is counted, as the
// window hands it on.
bool print_window_builds(const PgServer& server, const std::string& database, const ConnectionConfig& config,
                         const std::vector<HistoryEntry>& history, int builds, bool commands) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-datamap-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  bool answered = true;
  {
    const double before = resident_mib();
    WindowApp window(folder, connect_bench_driver(server, false, database), config, history);
    answered = window.ready;
    std::string link;
    for (int build = 1; answered && build <= builds; ++build) {
      reset_peak_rss();
      const auto start = Clock::now();
      std::size_t bytes = 0;
      {
        const Reply reply =
            window.app.call("datamap_graph", nlohmann::json{{"id", config.id}, {"refresh", build > 1}}.dump());
        answered = reply.outcome == Reply::Outcome::resolved;
        if (!answered) std::fprintf(stderr, "datamap_graph: %s\n", reply.json.c_str());
        bytes = reply.json.size();
        if (answered && commands && build == builds) {
          const nlohmann::json graph = nlohmann::json::parse(reply.json, nullptr, false);
          if (graph.is_object() && graph.contains("edges") && !graph["edges"].empty()) {
            link = graph["edges"].front().value("id", "");
          }
        }
      }
      if (!answered) break;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double peak = peak_rss_mib();
      std::printf(
          "window build %d (%s): %.2f s, %zu bytes of reply, peak %+.1f MiB, then held %+.1f MiB (heap in use %.1f "
          "MiB)\n",
          build, build == 1 ? "opened" : "refreshed", seconds, bytes, peak - before, resident_mib() - before,
          heap_in_use_mib());
    }
    if (answered && commands) {
      std::printf("the data-map commands on the window's map (link %s):\n", link.c_str());
      print_window_commands(window.app, config, link);
    }
  }
  std::filesystem::remove_all(folder);
  return answered;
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
  const auto scratch = FixtureDatabase::open(server, *options);
  if (!scratch) return 1;
  std::shared_ptr<SqlDriver> driver = scratch->driver;
  const auto made = Clock::now();
  if (!scratch->made()) {
    for (const std::string& batch : fixture(options->tables, options->columns)) {
      if (auto created = driver->execute(batch); !created) {
        std::fprintf(stderr, "fixture: %s\n", created.error().message.c_str());
        return 1;
      }
    }
    (void)driver->execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    if (!scratch->mark_made()) return 1;
  }
  for (int i = 0; i < 100; ++i) (void)driver->execute(join_sql(i));
  std::printf("fixture of %d tables %s in %.1f s\n", options->tables,
              scratch->made() ? "kept from a run before" : "made",
              std::chrono::duration<double>(Clock::now() - made).count());

  std::vector<HistoryEntry> history(200);
  for (int i = 0; i < 200; ++i) {
    history[static_cast<std::size_t>(i)].sql = join_sql(i);
    history[static_cast<std::size_t>(i)].status = "ok";
    history[static_cast<std::size_t>(i)].started_at_ms = i;
  }
  ConnectionConfig config;
  config.id = "bench";
  config.name = "Bench";
  config.engine = Engine::postgres;
  config.database = scratch->name();
  config.assistant.redact = {"*ssn*"};
  // First, while nothing else has grown the process.
  if (options->builds > 0 &&
      !print_window_builds(server, scratch->name(), config, history, options->builds, options->commands)) {
    return 1;
  }

  TaskRuntime runtime(2, 2);
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-datamap-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const MapStore store = new_map_store(folder / "maps");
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
