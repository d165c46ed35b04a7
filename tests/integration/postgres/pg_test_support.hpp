// Shared pieces of the PostgreSQL engine's integration tests: options for
// the test server, a private database per test program, collecting a run's
// events, and a small start-up proxy that plays a connection pooler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"

namespace pelmar::test {

// The test server's options for `database`.
PgConnectOptions pg_test_options(const std::string& database = "postgres");

// A database name of its own for the running test (tests of one program
// may run in parallel processes): the prefix and the test's lower-cased
// name, cut to stay a valid identifier.
std::string per_test_database(const std::string& prefix);

// Drops (forcing its sessions out) and creates a database, then runs the
// set-up statements in it. Fails the calling test on error.
void recreate_pg_database(const std::string& database, const std::vector<std::string>& setup = {});

// A driver on a fresh pool of the database.
std::unique_ptr<PostgresDriver> pg_test_driver(const std::string& database, bool read_only = false);

// What one run sent, and how it ended.
struct RunRecord {
  std::vector<ResultEvent> events;
  Result<void> outcome;

  std::vector<ResultRow> rows() const;
  std::vector<std::string> messages() const;
  std::vector<std::vector<ColumnBrief>> column_sets() const;
  std::optional<ResultEvent::Done> done() const;
};

RunRecord run_collect(SqlSession& session, std::string_view sql, const std::vector<ParamValue>& params = {});

// A TCP proxy in front of the test server that inspects the start-up
// packet, as a connection pooler would.
class StartupProxy {
 public:
  enum class Mode {
    pass,            // forwards everything
    reject_options,  // answers a start-up packet with "options" with a FATAL refusal
    strip_options,   // forwards the start-up packet without "options"
  };

  explicit StartupProxy(Mode mode);
  ~StartupProxy();
  StartupProxy(const StartupProxy&) = delete;
  StartupProxy& operator=(const StartupProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Cuts every forwarded connection, as a network failure would.
  void cut_all();

 private:
  void accept_loop();
  void serve(int client);

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;          // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace pelmar::test
