// The schema snapshot of a large SQLite file beside sqlite3's .schema:
// TABLES tables of 20 columns (a key, a foreign key to the table before, an
// index and a check each) and VIEWS views. Rounds alternate between the two
// sides; medians are reported with the machine's load.
//
// Each Pelmar run opens the file, reads the tables and the code objects and
// writes the snapshot file's text (kept in memory); sqlite3 prints every
// object's text to /dev/null. After the timed rounds one more snapshot counts the
// statements Pelmar prepares, apart from those the engine runs of its own for
// each row a table-valued pragma joins.
//
//   build/bench/schema_snapshot_sqlite_bench [--tables N] [--views N] [--runs N] [--text FILE]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "code_objects/object_script.hpp"
#include "diff/snapshot_file.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "records/schema_records.hpp"
#include "snapshot_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

std::unique_ptr<SqlDriver> open_file(const std::string& path) {
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = path;
  auto driver = connect_sqlite(params);
  if (!driver) std::fprintf(stderr, "open %s: %s\n", path.c_str(), driver.error().message.c_str());
  return driver ? std::move(*driver) : nullptr;
}

struct StatementCounts {
  long ours = 0;
  long engines = 0;  // "PRAGMA name='argument'": a table-valued pragma's own, one per row it is joined to
};

StatementCounts& statement_counts() {
  static StatementCounts counts;
  return counts;
}

int count_statement(unsigned, void*, void*, void* sql) {
  const std::string_view text(static_cast<const char*>(sql));
  const bool engines =
      text.starts_with("--") || (text.starts_with("PRAGMA ") && text.find('=') != std::string_view::npos);
  ++(engines ? statement_counts().engines : statement_counts().ours);
  return 0;
}

// Registered for every connection opened from then on.
int trace_statements(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
  return SQLITE_OK;
}

std::vector<std::string> fixture(const SnapshotBenchOptions& options) {
  std::vector<std::string> statements{"BEGIN"};
  for (int at = 0; at < options.tables; ++at) {
    const std::string name = "t" + std::to_string(at);
    const std::string key = at == 0 ? "" : " REFERENCES t" + std::to_string(at - 1) + " (id)";
    statements.push_back("CREATE TABLE " + name + " (id integer PRIMARY KEY, parent_id integer" + key +
                         ", name text NOT NULL, code varchar(20), amount numeric(12,2) DEFAULT 0, qty integer CHECK "
                         "(qty >= 0), born date, at timestamp DEFAULT CURRENT_TIMESTAMP, flag boolean DEFAULT 0, "
                         "note text, c11 integer, c12 bigint, c13 text, c14 text, c15 numeric, c16 real, c17 text, "
                         "c18 text, c19 blob, c20 smallint)");
    statements.push_back("CREATE INDEX " + name + "_name ON " + name + " (name, code)");
  }
  for (int at = 0; at < options.views; ++at) {
    statements.push_back("CREATE VIEW v" + std::to_string(at) + " AS SELECT id, name, amount FROM t" +
                         std::to_string(at % options.tables) + " WHERE qty > 0");
  }
  statements.push_back("COMMIT");
  return statements;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SnapshotBenchOptions> options = parse_snapshot_bench_options(argc, argv);
  if (!options) return 2;
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-snapshot-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "schema.db").string();
  // Made by sqlite3 itself from a script, so the file is one the engine's own tool wrote.
  {
    std::ofstream script(folder / "fixture.sql");
    for (const std::string& statement : fixture(*options)) script << statement << ";\n";
  }
  if (!run_client({"sqlite3", path}, {}, (folder / "fixture.sql").string()).ok) {
    std::filesystem::remove_all(folder);
    return 1;
  }
  TaskRuntime runtime(2, 2);
  std::size_t bytes = 0;
  const auto snapshot = [&] {
    return timed_snapshot(
        runtime, SqlEngine::sqlite, path, [&] { return open_file(path); }, bytes, options->text);
  };
  const std::string load_before = load_averages();
  std::vector<ClientRun> snapshots, dumps;
  // sqlite3 itself, not through a shell, its output thrown away as Pelmar's text is kept in memory; its end
  // waited for at once, as no peak is printed here.
  const auto dump = [&] { return run_client({"sqlite3", path, ".schema"}, {}, "", false); };
  for (int round = 0; round < options->runs; ++round) {
    // Alternating which side goes first, so neither always finds the file cached.
    if (round % 2 == 0) snapshots.push_back(snapshot());
    dumps.push_back(dump());
    if (round % 2 != 0) snapshots.push_back(snapshot());
  }
  const std::string load_after = load_averages();
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_statements));
  const ClientRun counted = snapshot();
  sqlite3_reset_auto_extension();
  runtime.shutdown();
  std::filesystem::remove_all(folder);
  if (!every_round_ran({&snapshots, &dumps}) || !counted.ok) return 1;
  print_setting(*options, load_before, load_after);
  print_snapshot_ratio(snapshots, bytes, "sqlite3 .schema", dumps);
  std::printf("statements per snapshot: pelmar %ld (the engine's own for table-valued pragmas: %ld)\n",
              statement_counts().ours, statement_counts().engines);
  return 0;
}
