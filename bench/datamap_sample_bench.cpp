// The data map's sample of one table against the read it runs. A PostgreSQL
// database of TABLES tables of 10 columns, two foreign keys each, the
// connection keeping the default hidden-column patterns; the map and the
// connection's policy model are built by a first `datamap_sample` call
// (timed apart), then CALLS calls go through the command table as the
// window sends them, taking turns in blocks of 50 with the same statement
// sent to one long-lived psql on its standard input, alone and inside the
// read-only transaction the sample opens, each call timed until its answer
// arrived and checked after. p50 and p90 of each side and the ratio of the
// sample to each psql side.
//
//   tests/services/run_with_services.sh build/bench/datamap_sample_bench [--tables N] [--calls N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "conn_io/connection_store.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/datamap_commands.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "dispatch/test_app.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/policy/policy_loading.hpp"
#include "history/history_store.hpp"
#include "library/library_state.hpp"
#include "pg_bench.hpp"
#include "registry/connection_registry.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

constexpr int kBlock = 50;
constexpr const char* kTable = "t10";  // among the 2,000 tables the map keeps at any table count
constexpr std::string_view kMark = "--done--";

struct Options {
  int tables = 2000;
  int calls = 500;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const bool understood = BenchOptions("[--tables N] [--calls N (at least " + std::to_string(kBlock) + ")]")
                              .number("--tables", options.tables, 11)
                              .number("--calls", options.calls, kBlock)
                              .read(argc, argv);
  if (understood) return options;
  return std::nullopt;
}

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
                           "EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, parent_id int, other_id int, "
                           "c1 text, c2 text, c3 int, c4 int, c5 text, c6 date, c7 numeric)', i);"));
  }
  for (int from = 0; from < tables; from += 250) {
    batches.push_back(loop(from, std::min(tables, from + 250) - 1,
                           "EXECUTE format('ALTER TABLE t%s ADD FOREIGN KEY (parent_id) REFERENCES t%s, ADD FOREIGN "
                           "KEY (other_id) REFERENCES t%s', i, (i + 1) % " +
                               count + ", (i + 7) % " + count + ");"));
  }
  batches.push_back(std::string("INSERT INTO ") + kTable +
                    " (id, c1, c3, c6) SELECT g, 'row ' || g, g, date '2026-01-01' + g FROM generate_series(1, 100) g");
  batches.push_back(std::string("ANALYZE ") + kTable);
  return batches;
}

// One psql for every statement, fed on its standard input; an \echo after each marks where its answer ends.
class LongPsql {
 public:
  explicit LongPsql(const std::string& conninfo) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("psql", "psql", "-X", "-At", "-q", "-d", conninfo.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LongPsql() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LongPsql(const LongPsql&) = delete;
  LongPsql& operator=(const LongPsql&) = delete;

  // The answer's text, or nullopt when psql is gone.
  std::optional<std::string> send(const std::string& statements) {
    const std::string request = statements + "\n\\echo " + std::string(kMark) + "\n";
    if (to_ < 0 || ::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    for (;;) {
      if (const auto end = pending_.find(std::string(kMark) + "\n"); end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + kMark.size() + 1);
        return answer;
      }
      char buffer[4096];
      const ssize_t got = ::read(from_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

// The window's set-up of the data-map commands and the policy models it keeps, the connection saved and live in the
// main window.
struct SampleApp {
  explicit SampleApp(const std::filesystem::path& folder)
      : store(std::make_shared<ConnectionStore>(folder)),
        maps(std::make_shared<MapStore>(new_map_store(folder / "maps"))),
        history(std::make_shared<HistoryStore>(folder / kLegacyHistoryFileName)),
        library(std::make_shared<Library>(folder / "library.json", folder / "queries")) {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(cache);
    app.states().manage(maps);
    app.states().manage(history);
    app.states().manage(library);
    app.states().manage(policies);
  }
  std::shared_ptr<ConnectionStore> store;
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<MapCache> cache = std::make_shared<MapCache>();
  std::shared_ptr<MapStore> maps;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<Library> library;
  std::shared_ptr<KeptPolicyCaches> policies = std::make_shared<KeptPolicyCaches>();
  TestApp app{datamap_commands()};
};

struct Percentiles {
  double p50 = 0;
  double p90 = 0;
};

Percentiles percentiles(std::vector<double> millis) {
  std::ranges::sort(millis);
  const auto at = [&](double share) { return millis[static_cast<std::size_t>(share * double(millis.size() - 1))]; };
  return {at(0.5), at(0.9)};
}

// The bench's data folder, removed however the run ends.
struct ScratchFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelmar-sample-bench-" + std::to_string(::getpid()));
  ScratchFolder() { std::filesystem::create_directories(path); }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  const PgServer server;
  const auto scratch = ScratchDatabase::create(server, "pelmar_sample_bench_");
  if (!scratch) return 1;
  const auto made = Clock::now();
  for (const std::string& batch : fixture(options->tables)) {
    if (auto created = scratch->driver->execute(batch); !created) {
      std::fprintf(stderr, "fixture: %s\n", created.error().message.c_str());
      return 1;
    }
  }
  std::printf("fixture of %d tables made in %.1f s\n", options->tables, ms_since(made) / 1000);

  const ScratchFolder folder;
  {
    SampleApp sample(folder.path);
    ConnectionConfig config;
    config.id = "bench";
    config.name = "Bench";
    config.engine = Engine::postgres;
    config.database = scratch->name();
    config.assistant.redact = {"*password*", "*token*", "*secret*", "*ssn*"};
    auto live = connect_bench_driver(server, false, scratch->name());
    if (!live || !save_connections_file(sample.store->connections_file(), {config})) return 1;
    sample.registry->insert_live_connection(scoped_key_for_owner("main", "bench"), LiveConnection(std::move(live)));

    const std::string arguments =
        nlohmann::json{{"id", "bench"}, {"node", node_id(NodeKind::table, std::string("public"), kTable)}}.dump();
    // Each side's answer is checked once it arrived, outside its time.
    const auto ask = [&] { return sample.app.call("datamap_sample", arguments); };
    const auto answers = [&](const Reply& reply) -> bool {
      const auto body = nlohmann::json::parse(reply.json, nullptr, false);
      if (reply.outcome == Reply::Outcome::resolved && body.is_object() && body["rows"].size() == kSampleRows)
        return true;
      std::fprintf(stderr, "datamap_sample: %s\n", reply.json.c_str());
      return false;
    };
    const auto first = Clock::now();
    if (!answers(ask())) return 1;
    std::printf("first call, building the map and the policy model: %.0f ms\n", ms_since(first));

    // The statement the sample reads, as the sample builds it.
    TableInfo table;
    table.schema = "public";
    table.name = kTable;
    const std::string read =
        sample_sql(Engine::postgres, table, {"id", "parent_id", "other_id", "c1", "c2", "c3", "c4", "c5", "c6", "c7"});
    const std::string in_transaction = "BEGIN READ ONLY;\n" + read + ";\nROLLBACK;";
    std::printf("the read: %s\n", read.c_str());
    LongPsql psql(pg_conninfo(server, false, scratch->name()));
    const auto psql_answers = [&](const std::optional<std::string>& answer) {
      const bool five = answer && std::ranges::count(*answer, '\n') == static_cast<long>(kSampleRows);
      if (!five) std::fprintf(stderr, "psql answered: %s\n", answer ? answer->c_str() : "(nothing: it is gone)");
      return five;
    };
    const auto psql_ask = [&](const std::string& statements) {
      return [&psql, statements] { return psql.send(statements); };
    };
    if (!psql_answers(psql.send(read + ";")) || !psql_answers(psql.send(in_transaction))) return 1;

    const std::string load_before = load_averages();
    std::vector<double> ours, alone, wrapped;
    bool answered = true;
    for (int done = 0; answered && done < options->calls; done += kBlock) {
      const auto timed = [&](std::vector<double>& into, const auto& run, const auto& check) {
        for (int i = 0; answered && i < kBlock; ++i) {
          const auto start = Clock::now();
          const auto answer = run();
          into.push_back(ms_since(start));
          answered = check(answer);
        }
      };
      timed(ours, ask, answers);
      timed(alone, psql_ask(read + ";"), psql_answers);
      timed(wrapped, psql_ask(in_transaction), psql_answers);
    }
    if (!answered) return 1;
    const std::string load_after = load_averages();
    const Percentiles sample_ms = percentiles(ours);
    const Percentiles alone_ms = percentiles(alone);
    const Percentiles wrapped_ms = percentiles(wrapped);
    std::printf("%d tables, %d calls a side in blocks of %d; load %s -> %s\n", options->tables, options->calls, kBlock,
                load_before.c_str(), load_after.c_str());
    std::printf("datamap_sample                 p50 %7.3f ms  p90 %7.3f ms\n", sample_ms.p50, sample_ms.p90);
    std::printf("psql, the read                 p50 %7.3f ms  p90 %7.3f ms  sample / it: p50 %.2f x, p90 %.2f x\n",
                alone_ms.p50, alone_ms.p90, sample_ms.p50 / alone_ms.p50, sample_ms.p90 / alone_ms.p90);
    std::printf("psql, read-only transaction    p50 %7.3f ms  p90 %7.3f ms  sample / it: p50 %.2f x, p90 %.2f x\n",
                wrapped_ms.p50, wrapped_ms.p90, sample_ms.p50 / wrapped_ms.p50, sample_ms.p90 / wrapped_ms.p90);
  }
  return 0;
}
