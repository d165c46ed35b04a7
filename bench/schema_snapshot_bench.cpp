// The schema snapshot of a large PostgreSQL catalog beside pg_dump -s, and
// the schema diff of two such databases beside two dumps and diff. The
// fixture: TABLES tables of 20 columns (a key, a foreign key to the table
// before, an index, a check and a comment each) and VIEWS views; the second
// database changes a column of one table in a hundred. Rounds alternate
// between the two sides; medians are reported, with the statements each
// side sends for one snapshot (counted by pg_stat_statements) and the
// machine's load.
//
// Each Pelmar run connects, reads the tables and the code objects and
// writes the snapshot file's text (kept in memory); each diff run reads both
// databases and builds the change plan. pg_dump writes to a temporary file.
//
//   tests/services/run_with_services.sh build/bench/schema_snapshot_bench [--tables N] [--views N] [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "code_objects/object_script.hpp"
#include "diff/schema_diff.hpp"
#include "diff/snapshot_file.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "records/schema_records.hpp"
#include "snapshot_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

// In batches of 250 tables: one transaction holding every table's lock would exhaust the lock table.
std::vector<std::string> fixture(const SnapshotBenchOptions& options, bool changed) {
  std::vector<std::string> batches{"CREATE EXTENSION IF NOT EXISTS pg_stat_statements"};
  const auto loop = [](int from, int to, const std::string& body) {
    return "DO $$ BEGIN FOR i IN " + std::to_string(from) + ".." + std::to_string(to) + " LOOP " + body +
           " END LOOP; END $$";
  };
  // One table in a hundred has a wider amount in the changed database.
  const std::string amount =
      changed ? "CASE WHEN i % 100 = 7 THEN 'numeric(14,2)' ELSE 'numeric(12,2)' END" : "'numeric(12,2)'";
  for (int from = 0; from < options.tables; from += 250) {
    const int to = std::min(options.tables, from + 250) - 1;
    batches.push_back(loop(
        from, to,
        "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int, name text NOT NULL, code varchar(20), "
        "amount %s DEFAULT 0, qty int CHECK (qty >= 0), born date, at timestamptz DEFAULT now(), flag boolean "
        "DEFAULT false, note text, c11 int, c12 bigint, c13 text, c14 text, c15 numeric, c16 real, c17 uuid, c18 "
        "jsonb, c19 bytea, c20 smallint)', i, " +
            amount +
            "); EXECUTE format('CREATE INDEX t%s_name ON t%s (name, code)', i, i); EXECUTE format('COMMENT ON TABLE "
            "t%s IS ''table %s''', i, i);"));
  }
  for (int from = 1; from < options.tables; from += 250) {
    batches.push_back(loop(from, std::min(options.tables, from + 250) - 1,
                           "EXECUTE format('ALTER TABLE t%s ADD FOREIGN KEY (parent_id) REFERENCES t%s', i, i - 1);"));
  }
  for (int from = 0; from < options.views; from += 250) {
    batches.push_back(loop(from, std::min(options.views, from + 250) - 1,
                           "EXECUTE format('CREATE VIEW v%s AS SELECT id, name, amount FROM t%s WHERE qty > 0', i, "
                           "i % " +
                               std::to_string(options.tables) + ");"));
  }
  return batches;
}

std::unique_ptr<SqlDriver> connect_to(const PgServer& server, const std::string& database) {
  ConnectParams params = pg_connect_params(server, false);
  params.database = database;
  auto driver = connect_postgres(params);
  if (!driver) {
    std::fprintf(stderr, "connect to %s: %s\n", database.c_str(), driver.error().message.c_str());
    return nullptr;
  }
  return std::move(*driver);
}

std::optional<SchemaRead> read_side(TaskRuntime& runtime, const PgServer& server, const std::string& database) {
  auto driver = connect_to(server, database);
  if (!driver) return std::nullopt;
  auto schema = snapshot_schema(runtime, *driver);
  if (!schema) {
    std::fprintf(stderr, "snapshot: %s\n", schema.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*schema);
}

// Both sides read as diff_schema reads them, then compared.
ClientRun pelmar_diff(TaskRuntime& runtime, const PgServer& server, const std::string& from_database,
                      const std::string& to_database, std::size_t& items) {
  ClientRun run;
  const auto start = Clock::now();
  auto from = read_side(runtime, server, from_database);
  auto to = read_side(runtime, server, to_database);
  if (!from || !to) return run;
  DiffOptions options;
  options.source_objects = std::move(from->objects);
  options.target_objects = std::move(to->objects);
  options.include_drops = true;
  items = diff_schemas(from->tables, to->tables, options).items.size();
  run.elapsed = Clock::now() - start;
  run.ok = true;
  return run;
}

ClientRun pg_dump_schema(const PgServer& server, const std::string& database, const std::filesystem::path& file) {
  return run_client({"pg_dump", "-s", "-f", file.string(), "-d", pg_conninfo(server, false, database)}, {});
}

// Two dumps and diff, whose exit status 1 only says the files differ.
ClientRun dumps_and_diff(const PgServer& server, const std::string& a, const std::string& b,
                         const std::filesystem::path& folder) {
  ClientRun run;
  const auto start = Clock::now();
  if (!pg_dump_schema(server, a, folder / "a.sql").ok || !pg_dump_schema(server, b, folder / "b.sql").ok) return run;
  const std::string command =
      "diff '" + (folder / "a.sql").string() + "' '" + (folder / "b.sql").string() + "'; test $? -le 1";
  if (!run_client({"sh", "-c", command}, {}).ok) return run;
  run.elapsed = Clock::now() - start;
  run.ok = true;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SnapshotBenchOptions> options = parse_snapshot_bench_options(argc, argv);
  if (!options) return 2;
  const PgServer server;
  auto admin = connect_postgres(pg_connect_params(server, false));
  if (!admin) {
    std::fprintf(stderr, "connect: %s\n", admin.error().message.c_str());
    return 1;
  }
  const std::string suffix = std::to_string(::getpid());
  const std::string first = "pelmar_snapshot_bench_a_" + suffix;
  const std::string second = "pelmar_snapshot_bench_b_" + suffix;
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-snapshot-bench-" + suffix);
  std::filesystem::create_directories(folder);
  const auto clean_up = [&] {
    for (const std::string& name : {first, second}) (void)(*admin)->execute("DROP DATABASE IF EXISTS " + name);
    std::filesystem::remove_all(folder);
  };
  for (const auto& [database, changed] : {std::pair{first, false}, std::pair{second, true}}) {
    if (!(*admin)->execute("CREATE DATABASE " + database)) return 1;
    auto driver = connect_to(server, database);
    if (!driver) return clean_up(), 1;
    for (const std::string& batch : fixture(*options, changed)) {
      if (auto done = driver->execute(batch); !done) {
        std::fprintf(stderr, "fixture: %s\n", done.error().message.c_str());
        return clean_up(), 1;
      }
    }
    (void)driver->execute("VACUUM ANALYZE");
  }

  TaskRuntime runtime(2, 2);
  std::size_t bytes = 0;
  std::size_t items = 0;
  const auto snapshot = [&] {
    return timed_snapshot(
        runtime, SqlEngine::postgres, first, [&] { return connect_to(server, first); }, bytes, options->text);
  };
  auto counter = connect_to(server, first);
  if (!counter) return clean_up(), 1;
  const auto ours = server_work_of(*counter, [&] { (void)snapshot(); });
  const auto theirs = server_work_of(*counter, [&] { (void)pg_dump_schema(server, first, folder / "count.sql"); });

  const std::string load_before = load_averages();
  std::vector<ClientRun> snapshots, dumps, diffs, dump_diffs;
  for (int round = 0; round < options->runs; ++round) {
    // Alternating which side goes first, so neither always finds the catalog cached.
    const bool ours_first = round % 2 == 0;
    if (ours_first) snapshots.push_back(snapshot());
    dumps.push_back(pg_dump_schema(server, first, folder / "dump.sql"));
    if (!ours_first) snapshots.push_back(snapshot());
    if (ours_first) diffs.push_back(pelmar_diff(runtime, server, first, second, items));
    dump_diffs.push_back(dumps_and_diff(server, first, second, folder));
    if (!ours_first) diffs.push_back(pelmar_diff(runtime, server, first, second, items));
  }
  const std::string load_after = load_averages();
  runtime.shutdown();
  clean_up();
  if (!every_round_ran({&snapshots, &dumps, &diffs, &dump_diffs})) return 1;
  const double diff_s = median_seconds(diffs);
  const double dump_diff_s = median_seconds(dump_diffs);
  print_setting(*options, load_before, load_after);
  std::printf("statements per snapshot: pelmar %lld, pg_dump -s %lld\n",
              static_cast<long long>(ours ? ours->statements : -1),
              static_cast<long long>(theirs ? theirs->statements : -1));
  print_snapshot_ratio(snapshots, bytes, "pg_dump -s", dumps);
  std::printf("diff      pelmar %7.3f s (%zu plan items)  2 x pg_dump -s + diff %7.3f s  ratio %.2f\n", diff_s, items,
              dump_diff_s, diff_s / dump_diff_s);
  return 0;
}
