// Connection set-up against the test server: TLS modes, start-up
// parameters, session limits, the read-only start with its fallback behind
// a pooler, and failures.
#include "drivers/postgres/pg_connect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "connect/engine_setups.hpp"
#include "pg_test_support.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using test::pg_test_options;
using test::StartupProxy;

// An SQL NULL and a failed query both come back as nullopt, but the failed query also records a
// test failure, so a comparison with nullopt cannot pass unnoticed after an error.
std::optional<std::string> show(PostgresConnection& connection, std::string_view sql) {
  auto value = connection.query_text(sql);
  if (!value) {
    ADD_FAILURE() << value.error().message;
    return std::nullopt;
  }
  return *value;
}

class PgConnectTest : public testing::Test {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT"); }
};

TEST_F(PgConnectTest, TlsModesReachTheServerAsAsked) {
  struct Case {
    const char* sslmode;
    bool with_ca;
    std::optional<std::string> ssl;  // none: the connect fails
  };
  // The two verify-full rows differ only in the CA file, so that file alone decides between "t"
  // and a failed connect. The prefer and require rows expect encryption without being given one.
  const std::vector<Case> cases = {
      {"disable", false, "f"},  {"prefer", false, "t"},     {"require", false, "t"},
      {"verify-ca", true, "t"}, {"verify-full", true, "t"}, {"verify-full", false, std::nullopt},
  };
  for (const Case& c : cases) {
    PgConnectOptions options = pg_test_options();
    options.sslmode = c.sslmode;
    if (c.with_ca) options.sslrootcert = test::service_env("PELMAR_TLS_CA");
    auto pool = open_postgres_pool(options, {}, PgReadOnlyStart::Off);
    // The failure must already show when the pool is opened, not at the first acquire. The loop
    // then moves on, because a failed result holds no pool to dereference.
    if (!c.ssl) {
      ASSERT_FALSE(pool) << c.sslmode;
      EXPECT_EQ(pool.error().kind, ErrorKind::connectionFailed) << pool.error().message;
      continue;
    }
    ASSERT_TRUE(pool) << c.sslmode << ": " << pool.error().message;
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    // Filtering on pg_backend_pid() picks this session's own row, so other connections to the
    // server cannot affect the answer. The boolean arrives as text, "t" or "f".
    EXPECT_EQ(show(**connection, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), c.ssl) << c.sslmode;
  }
}

TEST_F(PgConnectTest, ServerSeesTheApplicationNameAndSessionLimits) {
  // Both limits are given in milliseconds, while SHOW prints the largest unit that divides evenly:
  // 5000 reads back as "5s", but 250 stays "250ms".
  auto pool = open_postgres_pool(pg_test_options(), {"SET statement_timeout = 5000", "SET lock_timeout = 250"},
                                 PgReadOnlyStart::Off);
  ASSERT_TRUE(pool) << pool.error().message;
  // Every new connection passes the hook, not only the first.
  std::vector<PgPooledConnection> held;
  for (int index = 0; index < 3; ++index) {
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(show(**connection, "SHOW statement_timeout"), "5s");
    EXPECT_EQ(show(**connection, "SHOW lock_timeout"), "250ms");
    EXPECT_EQ(show(**connection, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
              "Pelmar");
    // While a connection is held the pool cannot hand it out again, so the three rounds reach
    // three separate server sessions.
    held.push_back(std::move(*connection));
  }
}

TEST_F(PgConnectTest, ReadOnlyStartsWithTheStartupOptionOrFallsBack) {
  struct Case {
    const char* name;
    std::optional<StartupProxy::Mode> proxy;
    // False does not mean a writable session: default_transaction_read_only must be on in every
    // row, and this value only tells whether the start-up option achieved it.
    bool startup_read_only;
  };
  const std::vector<Case> cases = {
      {"server takes the option", std::nullopt, true},
      {"pooler refuses the option", StartupProxy::Mode::reject_options, false},
      {"pooler drops the option", StartupProxy::Mode::strip_options, false},
  };
  for (const Case& c : cases) {
    // Declared before the pool and the held connections, the proxy is destroyed after them, so it
    // outlives the traffic that runs through it. It stays empty for the direct case.
    std::optional<StartupProxy> proxy;
    PgConnectOptions options = pg_test_options();
    if (c.proxy) {
      proxy.emplace(*c.proxy);
      options.port = proxy->port();
    }
    // The session statement goes along to show that the fallback keeps it as well as the read-only
    // setting.
    auto opened = open_postgres_pool_for(options, {"SET statement_timeout = 5000"}, true);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    EXPECT_EQ(opened->startup_read_only, c.startup_read_only) << c.name;
    std::vector<PgPooledConnection> held;
    for (int index = 0; index < 2; ++index) {
      auto connection = opened->pool->acquire();
      ASSERT_TRUE(connection) << c.name;
      EXPECT_EQ(show(**connection, "SHOW default_transaction_read_only"), "on") << c.name;
      EXPECT_EQ(show(**connection, "SHOW statement_timeout"), "5s") << c.name;
      // PostgreSQL refuses CREATE in a read-only transaction even for a temporary table. If the
      // statement did get through, the table would vanish with its session.
      auto write = (*connection)->exec("CREATE TEMP TABLE pgcore_refused (a int)");
      ASSERT_FALSE(write) << c.name;
      ASSERT_TRUE(write.error().db) << c.name;
      // 25006 is the SQLSTATE for a write in a read-only transaction, which rules out a failure
      // for another reason, such as syntax or missing rights.
      EXPECT_EQ(write.error().db->code, "25006") << c.name;
      held.push_back(std::move(*connection));
    }
  }
}

TEST_F(PgConnectTest, RefusedLoginIsReportedWithoutFallback) {
  PgConnectOptions options = pg_test_options();
  options.password = "wrong";
  // Read-only is requested so that the path with a fallback is the one tested; the server's
  // password message must still come through.
  auto opened = open_postgres_pool_for(options, {}, true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::queryError);
  EXPECT_NE(opened.error().message.find("password authentication failed"), std::string::npos) << opened.error().message;
}

TEST_F(PgConnectTest, NoPasswordNeverBorrowsTheEnvironmentsOne) {
  PgConnectOptions options = pg_test_options();
  // The right password waits in the environment; it must not be taken.
  ::setenv("PGPASSWORD", options.password.c_str(), 1);
  // Cleared only after setenv has copied it; the other way round, the environment would hold an
  // empty password. libpq reads PGPASSWORD when it is given none.
  options.password.clear();
  auto pool = open_postgres_pool(options, {}, PgReadOnlyStart::Off);
  ::unsetenv("PGPASSWORD");
  // Asserted only after the variable is removed, since a failed ASSERT leaves the test at once and
  // would leave the password set for later tests.
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message.find("password"), std::string::npos) << pool.error().message;
}

TEST_F(PgConnectTest, FailuresAreTimeoutsOrConnectionFailures) {
  // A session statement the server refuses rejects every new connection:
  // the open ends with the pool's time-out.
  PoolOptions quick;
  // The refused statement uses up the whole acquire time-out, so a short one keeps the test quick.
  quick.acquire_timeout = std::chrono::milliseconds(600);
  auto refused_hook =
      open_postgres_pool(pg_test_options(), {"SET statement_timeout = 'soon'"}, PgReadOnlyStart::Off, quick);
  ASSERT_FALSE(refused_hook);
  // The caller sees the time-out, not the server's complaint about the value 'soon'.
  EXPECT_EQ(refused_hook.error().kind, ErrorKind::timeout);
  EXPECT_EQ(refused_hook.error().message, "database connection timed out");

  PgConnectOptions closed_port = pg_test_options();
  closed_port.port = 1;
  auto refused_port = open_postgres_pool(closed_port, {}, PgReadOnlyStart::Off);
  ASSERT_FALSE(refused_port);
  // Unlike the refused session statement, a refused port is reported as a connection failure with
  // the system's reason, not as a time-out.
  EXPECT_EQ(refused_port.error().kind, ErrorKind::connectionFailed);
  EXPECT_NE(refused_port.error().message.find("Connection refused"), std::string::npos) << refused_port.error().message;
}

// Carries the test server's address and login over to the driver-level parameters. The database
// and TLS mode are fixed here, and prefer needs no CA file.
ConnectParams test_params() {
  const PgConnectOptions options = pg_test_options();
  ConnectParams params;
  params.host = options.host;
  params.port = options.port;
  params.user_name = options.user;
  params.password = options.password;
  params.database = "postgres";
  params.tls.mode = TlsMode::prefer;
  return params;
}

TEST_F(PgConnectTest, ConnectPostgresOpensTheDriverWithItsReadOnlyStart) {
  struct Case {
    const char* name;
    std::optional<StartupProxy::Mode> proxy;
    bool startup_read_only;
  };
  const std::vector<Case> cases = {{"direct", std::nullopt, true},
                                   {"behind a refusing pooler", StartupProxy::Mode::reject_options, false}};
  for (const Case& c : cases) {
    std::optional<StartupProxy> proxy;
    ConnectParams params = test_params();
    params.read_only = true;
    params.session_defaults.statement_timeout_ms = 5000;
    // Zero means no limit in PostgreSQL and is shown without a unit, hence "0" next to "5s" in the
    // expected row.
    params.session_defaults.lock_timeout_ms = 0;
    if (c.proxy) {
      proxy.emplace(*c.proxy);
      params.port = proxy->port();
    }
    auto driver = connect_postgres(params);
    ASSERT_TRUE(driver) << c.name << ": " << driver.error().message;
    // The read-only details are read from the concrete driver; the cast pointer only borrows it,
    // and the result keeps ownership.
    auto* postgres = dynamic_cast<PostgresDriver*>(driver->get());
    ASSERT_NE(postgres, nullptr);
    EXPECT_EQ(postgres->startup_read_only(), c.startup_read_only) << c.name;
    // Set in both cases, so it does not depend on whether the start-up option was accepted.
    EXPECT_TRUE(postgres->read_only_flag()->ever_read_only.load());
    EXPECT_TRUE((*driver)->read_only_error()) << c.name;
    auto session = (*driver)->open_session();
    ASSERT_TRUE(session);
    auto shown = test::run_collect(**session,
                                   "SELECT current_setting('default_transaction_read_only'), "
                                   "current_setting('statement_timeout'), current_setting('lock_timeout')");
    ASSERT_TRUE(shown.outcome) << shown.outcome.error().message;
    EXPECT_EQ(shown.rows(), (std::vector<ResultRow>{{"on", "5s", "0"}})) << c.name;
  }
}

TEST_F(PgConnectTest, ConnectFailuresCarryHints) {
  EngineSetups engines;
  engines.set(Engine::postgres, sql_engine_setup(&connect_postgres));
  ConnectParams wrong_password = test_params();
  wrong_password.password = "wrong";
  auto refused = engines.set_up(wrong_password);
  ASSERT_FALSE(refused);
  // The same refusal is a queryError when the pool is opened directly. Through set_up it becomes a
  // connection failure with a hint as its message, and the server's text moves to the detail.
  EXPECT_EQ(refused.error().kind, ErrorKind::connectionFailed);
  EXPECT_EQ(refused.error().message, "Login failed — check the username and password.");
  ASSERT_TRUE(refused.error().detail);
  EXPECT_NE(refused.error().detail->find("password authentication failed"), std::string::npos);

  ConnectParams missing_ca = test_params();
  missing_ca.tls.mode = TlsMode::verify_full;
  missing_ca.tls.ca_path = "/nonexistent/pgcore-ca.pem";
  auto unreadable = engines.set_up(missing_ca);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::connectionFailed);
  // The message must name the CA path, so the user can tell which file could not be used.
  EXPECT_NE(unreadable.error().message.find("/nonexistent/pgcore-ca.pem"), std::string::npos)
      << unreadable.error().message;
}

}  // namespace
}  // namespace pelmar
