// What the PostgreSQL benchmarks share: their options, the table they
// stream, the connection to the test server and psql's run of the same
// statement as the yardstick.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"

namespace pelmar::bench {

enum class Shape { narrow, wide };

struct PgBenchOptions {
  Shape shape = Shape::narrow;
  std::uint64_t rows = 1'000'000;
  bool tls = false;
  int runs = 1;    // rounds of Pelmar and the client, interleaved; the medians are reported
  int repeat = 0;  // run_query_bench: then this many capped runs on one connection, the resident set after each
};

inline constexpr std::string_view kPgBenchUsage = "[--shape narrow|wide] [--rows N] [--tls on|off] [--runs N]";

// The PostgreSQL benchmarks' own options, beside those of the bench that reads them.
inline BenchOptions& with_pg_bench_options(BenchOptions& reader, PgBenchOptions& options) {
  return reader.choice("--shape", options.shape, {{"narrow", Shape::narrow}, {"wide", Shape::wide}})
      .number("--rows", options.rows, std::uint64_t{1})
      .on_off("--tls", options.tls)
      .number("--runs", options.runs);
}

inline std::optional<PgBenchOptions> parse_pg_bench_options(int argc, char** argv) {
  PgBenchOptions options;
  BenchOptions reader(std::string(kPgBenchUsage) + " [--repeat N]");
  if (!with_pg_bench_options(reader, options).number("--repeat", options.repeat).read(argc, argv)) return std::nullopt;
  return options;
}

// The PostgreSQL test server of tests/services (source its env.sh).
struct PgServer {
  std::string host = env_or("PELMAR_PG_HOST", "127.0.0.1");
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env_required("PELMAR_PG_PORT")));
  std::string user = env_or("PELMAR_PG_USER", "postgres");
  std::string password = env_or("PELMAR_PG_PASSWORD", "");
};

// `require` rather than a verifying mode: the test server's certificate is
// self-signed, and psql gets the same mode.
inline TlsMode tls_mode(bool tls) { return tls ? TlsMode::require : TlsMode::disable; }

inline ConnectParams pg_connect_params(const PgServer& server, bool tls, std::string_view database = "postgres") {
  ConnectParams params;
  params.engine = Engine::postgres;
  params.host = server.host;
  params.port = server.port;
  params.user_name = server.user;
  params.password = server.password;
  params.database = std::string(database);
  params.tls.mode = tls_mode(tls);
  return params;
}

// A driver on a new connection to the test server; none, with the reason on standard error, when it fails.
inline std::unique_ptr<PostgresDriver> connect_bench_driver(const PgServer& server, bool tls,
                                                            std::string_view database = "postgres") {
  auto opened = open_postgres_pool_for(pg_connect_options(pg_connect_params(server, tls, database)), {}, false);
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message.c_str());
    return nullptr;
  }
  return std::make_unique<PostgresDriver>(opened->pool, new_read_only_flag(false), false);
}

// A database of its own on the test server, named after the process, and a
// driver on it; dropped when the value goes, whichever way the bench ends.
class ScratchDatabase {
 public:
  static std::unique_ptr<ScratchDatabase> create(const PgServer& server, std::string_view prefix) {
    auto admin = connect_postgres(pg_connect_params(server, false));
    if (!admin) {
      std::fprintf(stderr, "connect: %s\n", admin.error().message.c_str());
      return nullptr;
    }
    const std::string name = std::string(prefix) + std::to_string(::getpid());
    if (!(*admin)->execute("CREATE DATABASE " + name)) return nullptr;
    auto connected = connect_postgres(pg_connect_params(server, false, name));
    auto scratch = std::unique_ptr<ScratchDatabase>(new ScratchDatabase(std::move(*admin), name));
    if (!connected) return nullptr;
    scratch->driver = std::move(*connected);
    return scratch;
  }
  ~ScratchDatabase() {
    driver.reset();
    (void)admin_->execute("DROP DATABASE " + name_ + " WITH (FORCE)");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }

  std::shared_ptr<SqlDriver> driver;

 private:
  ScratchDatabase(std::unique_ptr<SqlDriver> admin, std::string name)
      : admin_(std::move(admin)), name_(std::move(name)) {}
  std::unique_ptr<SqlDriver> admin_;
  std::string name_;
};

// One set of the wide row's ten types; the row holds it twice.
inline std::string wide_columns(int set) {
  const std::string n = std::to_string(set);
  return "g::integer AS int_" + n + ", g::bigint * 1000003 AS big_" + n + ", (g * 1.2345)::numeric(18,4) AS num_" + n +
         ", rpad('text of row ' || g, 50, '.') AS text_" + n +
         ", timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS at_" + n + ", md5((g + " + n +
         ")::text)::uuid AS uuid_" + n +
         ", jsonb_build_object('id', g, 'name', 'item ' || g, 'even', g % 2 = 0) AS doc_" + n + ", g % 2 = 0 AS flag_" +
         n + ", g * 0.5::float8 AS ratio_" + n + ", decode(lpad(to_hex(g), 8, '0'), 'hex') AS bytes_" + n;
}

inline std::string bench_table_name(Shape shape) {
  return std::string("pelmar_bench_") + (shape == Shape::wide ? "wide_" : "narrow_") + std::to_string(::getpid());
}

inline std::string create_table_sql(const std::string& table, Shape shape, std::uint64_t rows) {
  const std::string columns =
      shape == Shape::wide ? wide_columns(1) + ", " + wide_columns(2) : "g::integer AS id, 'row ' || g AS label";
  return "CREATE UNLOGGED TABLE " + table + " AS SELECT " + columns + " FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

using PsqlRun = ClientRun;

// The libpq connection string psql and pg_dump get: the same server, database and sslmode as Pelmar's side.
inline std::string pg_conninfo(const PgServer& server, bool tls, std::string_view database = "postgres") {
  return "host=" + server.host + " port=" + std::to_string(server.port) + " user=" + server.user +
         " dbname=" + std::string(database) + " sslmode=" + std::string(pg_ssl_mode(tls_mode(tls))) + " password='" +
         server.password + "'";
}

// psql on `sql` with its output thrown away; its peak memory is that of the
// child alone. `extra` goes before `-c` (output format, variables).
inline PsqlRun run_psql(const PgServer& server, bool tls, const std::string& sql, const std::vector<std::string>& extra,
                        std::string_view database = "postgres") {
  std::vector<std::string> words{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", pg_conninfo(server, tls, database)};
  words.insert(words.end(), extra.begin(), extra.end());
  words.insert(words.end(), {"-c", sql});
  return run_client(words, {});
}

// The table a run streams, made by psql (in `database`) and dropped when the run ends.
class BenchTable {
 public:
  BenchTable(const PgServer& server, bool tls, Shape shape, std::uint64_t rows, std::string_view database = "postgres")
      : server_(server), tls_(tls), name_(bench_table_name(shape)), database_(database) {
    created_ = run_psql(server_, tls_, create_table_sql(name_, shape, rows), {}, database_).ok;
    // The first scan of a new table sets its rows' hint bits, about 8 % of a read of it; the side that reads
    // first in a round would pay it alone.
    settled_ = created_ && run_psql(server_, tls_, "VACUUM " + name_, {}, database_).ok;
  }
  BenchTable(const BenchTable&) = delete;
  BenchTable& operator=(const BenchTable&) = delete;
  ~BenchTable() {
    if (created_) run_psql(server_, tls_, "DROP TABLE IF EXISTS " + name_, {}, database_);
  }
  bool created() const { return settled_; }
  std::string select_sql() const { return "SELECT * FROM " + name_; }
  const std::string& name() const { return name_; }

 private:
  PgServer server_;
  bool tls_;
  std::string name_;
  std::string database_;
  bool created_ = false;
  bool settled_ = false;
};

// psql's fastest text output, unaligned and tuples only, fetching in
// batches as the window does so that its memory stays bounded.
inline PsqlRun run_psql_at(const PgServer& server, bool tls, const std::string& sql) {
  return run_psql(server, tls, sql, {"-At", "-v", "FETCH_COUNT=10000"});
}

// What the server counted in the counting connection's database
// (pg_stat_statements): the statements run and the rows they returned.
struct ServerWork {
  std::int64_t statements = 0;
  std::int64_t rows = 0;
};

inline std::optional<ServerWork> server_work_counted(SqlDriver& counter) {
  auto session = counter.open_session();
  if (!session) return std::nullopt;
  auto counted = catalog_rows(**session,
                              "SELECT coalesce(sum(calls), 0)::bigint, coalesce(sum(rows), 0)::bigint FROM "
                              "pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = "
                              "current_database())");
  if (!counted || counted->empty()) return std::nullopt;
  const auto statements = json_as_i64(cell_at(counted->front(), 0));
  const auto rows = json_as_i64(cell_at(counted->front(), 1));
  if (!statements || !rows) return std::nullopt;
  return ServerWork{*statements, *rows};
}

// What `work` makes the server do in that database, less what one count
// itself costs; the rollbacks that end reads arrive from a task of their
// own, so they are waited for.
template <class Work>
std::optional<ServerWork> server_work_of(SqlDriver& counter, Work&& work) {
  const auto first = server_work_counted(counter);
  const auto second = server_work_counted(counter);
  work();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto third = server_work_counted(counter);
  if (!first || !second || !third) return std::nullopt;
  return ServerWork{(third->statements - second->statements) - (second->statements - first->statements),
                    (third->rows - second->rows) - (second->rows - first->rows)};
}

}  // namespace pelmar::bench
