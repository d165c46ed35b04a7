// The schema snapshot of a large MariaDB database beside mariadb-dump
// --no-data: TABLES tables of 20 columns (a key, a foreign key to the table
// before, an index, a check and a comment each), VIEWS views and ROUTINES
// functions, procedures, events and triggers each (which mariadb-dump is
// asked for too). Rounds
// alternate between the two sides; medians are reported, with the
// statements each side sends for one snapshot (the server's Questions) and
// the machine's load.
//
// Each Pelmar run connects, reads the tables and the code objects and
// writes the snapshot file's text (kept in memory); mariadb-dump writes to a
// temporary file.
//
//   tests/services/run_with_services.sh build/bench/schema_snapshot_mariadb_bench [--tables N] [--views N] [--runs N]
//   [--routines N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "code_objects/object_script.hpp"
#include "diff/snapshot_file.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "my_bench.hpp"
#include "records/schema_records.hpp"
#include "snapshot_bench.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

std::vector<std::string> fixture(const SnapshotBenchOptions& options) {
  std::vector<std::string> statements;
  for (int at = 0; at < options.tables; ++at) {
    const std::string name = "t" + std::to_string(at);
    const std::string key = at == 0 ? ""
                                    : ", CONSTRAINT " + name + "_up FOREIGN KEY (parent_id) REFERENCES t" +
                                          std::to_string(at - 1) + " (id)";
    statements.push_back(
        "CREATE TABLE " + name +
        " (id int PRIMARY KEY, parent_id int, name varchar(100) NOT NULL, code varchar(20), amount decimal(12,2) "
        "DEFAULT 0, qty int CHECK (qty >= 0), born date, at timestamp NULL DEFAULT CURRENT_TIMESTAMP, flag boolean "
        "DEFAULT false, note text, c11 int, c12 bigint, c13 text, c14 text, c15 decimal(20,4), c16 float, c17 "
        "char(36), c18 json, c19 blob, c20 smallint, KEY " +
        name + "_name (name, code)" + key + ") COMMENT 'table " + name + "'");
  }
  for (int at = 0; at < options.views; ++at) {
    statements.push_back("CREATE VIEW v" + std::to_string(at) + " AS SELECT id, name, amount FROM t" +
                         std::to_string(at % options.tables) + " WHERE qty > 0");
  }
  for (int at = 0; at < options.routines; ++at) {
    const std::string n = std::to_string(at);
    const std::string table = "t" + std::to_string(at % options.tables);
    statements.push_back("CREATE FUNCTION f" + n + "(x int) RETURNS int DETERMINISTIC RETURN x + " + n);
    statements.push_back("CREATE PROCEDURE p" + n + "(IN x int) MODIFIES SQL DATA UPDATE " + table +
                         " SET qty = x WHERE id = " + n);
    statements.push_back("CREATE EVENT e" + n + " ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO " +
                         "DELETE FROM " + table + " WHERE qty < 0");
    statements.push_back("CREATE TRIGGER g" + n + " BEFORE INSERT ON " + table +
                         " FOR EACH ROW SET NEW.qty = " + "GREATEST(NEW.qty, 0)");
  }
  return statements;
}

// The statements the server has been sent by every session.
std::optional<std::int64_t> questions(SqlDriver& counter) {
  auto session = counter.open_session();
  if (!session) return std::nullopt;
  auto rows = catalog_rows(**session, "SHOW GLOBAL STATUS LIKE 'Questions'");
  if (!rows || rows->empty()) return std::nullopt;
  const auto& cell = rows->front().at(1);
  return cell.is_string() ? std::stoll(cell.get<std::string>()) : json_as_i64(cell);
}

// What `work` sends, less what one count itself sends.
template <class Work>
std::optional<std::int64_t> statements_of(SqlDriver& counter, Work&& work) {
  const auto first = questions(counter);
  const auto second = questions(counter);
  work();
  const auto third = questions(counter);
  if (!first || !second || !third) return std::nullopt;
  return (*third - *second) - (*second - *first);
}

ClientRun mariadb_dump(const MyServer& server, const std::string& database, const std::filesystem::path& file) {
  return run_client({"sh", "-c",
                     "mariadb-dump " + server.options() + " --no-data --triggers --routines --events " + database +
                         " > '" + file.string() + "'"},
                    {"MYSQL_PWD=" + server.password});
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SnapshotBenchOptions> options = parse_snapshot_bench_options(argc, argv);
  if (!options) return 2;
  const MyServer server;
  auto admin = server.open_driver("");
  if (!admin) return 1;
  const std::string suffix = std::to_string(::getpid());
  const std::string database = "pelmar_snapshot_bench_" + suffix;
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-snapshot-bench-" + suffix);
  std::filesystem::create_directories(folder);
  const auto clean_up = [&] {
    (void)admin->execute("DROP DATABASE IF EXISTS " + database);
    std::filesystem::remove_all(folder);
  };
  if (!admin->execute("CREATE DATABASE " + database)) return 1;
  {
    auto driver = server.open_driver(database);
    if (!driver) return clean_up(), 1;
    for (const std::string& statement : fixture(*options)) {
      if (auto done = driver->execute(statement); !done) {
        std::fprintf(stderr, "fixture: %s\n", done.error().message.c_str());
        return clean_up(), 1;
      }
    }
  }

  TaskRuntime runtime(2, 2);
  std::size_t bytes = 0;
  const auto snapshot = [&] {
    return timed_snapshot(
        runtime, SqlEngine::mysql, database, [&] { return server.open_driver(database); }, bytes, options->text);
  };
  const auto ours = statements_of(*admin, [&] { (void)snapshot(); });
  const auto theirs = statements_of(*admin, [&] { (void)mariadb_dump(server, database, folder / "count.sql"); });

  const std::string load_before = load_averages();
  std::vector<ClientRun> snapshots, dumps;
  for (int round = 0; round < options->runs; ++round) {
    // Alternating which side goes first, so neither always finds the catalog cached.
    if (round % 2 == 0) snapshots.push_back(snapshot());
    dumps.push_back(mariadb_dump(server, database, folder / "dump.sql"));
    if (round % 2 != 0) snapshots.push_back(snapshot());
  }
  const std::string load_after = load_averages();
  runtime.shutdown();
  clean_up();
  if (!every_round_ran({&snapshots, &dumps})) return 1;
  print_setting(*options, load_before, load_after);
  std::printf("%d functions, procedures, events and triggers each (mariadb-dump with --triggers --routines --events)\n",
              options->routines);
  std::printf("statements per snapshot: pelmar %lld, mariadb-dump --no-data %lld\n",
              static_cast<long long>(ours.value_or(-1)), static_cast<long long>(theirs.value_or(-1)));
  print_snapshot_ratio(snapshots, bytes, "mariadb-dump --no-data", dumps);
  return 0;
}
