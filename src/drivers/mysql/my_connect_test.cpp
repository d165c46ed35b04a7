// Connection set-up against the test MariaDB: TLS modes, the read-only
// step and the session limits on every pooled connection, and the messages
// of failed connects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_pool.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/server_records.hpp"

namespace pelmar {
namespace {

using my_test::server_params;

class MysqlConnectTest : public ::testing::Test {
 protected:
  // These tests need a live server, so the requirement is checked before each one.
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT"); }
};

// Turns a failed read into a test failure and an empty result, so callers can compare the value
// directly and still see the server's message.
std::optional<std::string> read_only_setting(MysqlConnection& connection) {
  auto value = connection.session_read_only();
  if (!value) {
    ADD_FAILURE() << value.error().message;
    return std::nullopt;
  }
  return *value;
}

// Works like read_only_setting for any query with a single text result, and names the statement
// when it fails.
std::optional<std::string> show(MysqlConnection& connection, std::string_view sql) {
  auto value = connection.query_text(sql);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().message;
    return std::nullopt;
  }
  return *value;
}

// Each mode is tried with a pool of its own, and the connection itself is asked whether it is
// encrypted, so a silent fall back to plain text would show.
TEST_F(MysqlConnectTest, TlsModesReachTheServerAsAsked) {
  struct Case {
    TlsMode mode;
    bool with_ca;
    std::optional<bool> tls;  // none: the connect fails
  };
  // prefer is expected to end up encrypted because the server offers TLS. verify_full appears
  // twice: with the test CA it connects, without it the server's certificate can't be verified and
  // the connect has to fail.
  const std::vector<Case> cases = {
      {TlsMode::disable, false, false}, {TlsMode::prefer, false, true},     {TlsMode::require, false, true},
      {TlsMode::verify_ca, true, true}, {TlsMode::verify_full, true, true}, {TlsMode::verify_full, false, {}},
  };
  for (const Case& c : cases) {
    ConnectParams params = server_params();
    params.tls.mode = c.mode;
    if (c.with_ca) params.tls.ca_path = test::service_env("PELMAR_TLS_CA");
    // A short acquire timeout bounds the waiting in the case that can't connect.
    PoolOptions quick;
    quick.acquire_timeout = std::chrono::milliseconds(3000);
    auto pool = open_mysql_pool(mysql_connect_options(params), false, {}, quick);
    const int mode = static_cast<int>(c.mode);
    if (!c.tls) {
      // Opening the pool already reports the failure, so there is no connection to ask for and the
      // loop moves on.
      ASSERT_FALSE(pool) << mode;
      EXPECT_EQ(pool.error().kind, ErrorKind::connectionFailed) << pool.error().message;
      continue;
    }
    ASSERT_TRUE(pool) << mode << ": " << pool.error().message;
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->uses_tls(), *c.tls) << mode;
  }
}

// Only a connect that verifies nothing may leave the system's trust store unloaded: with the test CA as that store,
// a verifying profile without a CA file of its own reaches the server.
TEST_F(MysqlConnectTest, AVerifyingProfileWithoutACaFileTrustsTheSystemsStore) {
  const std::optional<std::string> ca = test::service_env("PELMAR_TLS_CA");
  ASSERT_TRUE(ca);
  // OpenSSL reads this variable to find its default store. It applies to the whole process, so it
  // is removed again before the assertions on the pool, where a failure would return early and
  // leave it set for later tests.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", ca->c_str(), 1), 0);
  ConnectParams params = server_params();
  params.tls.mode = TlsMode::verify_full;
  PoolOptions quick;
  quick.acquire_timeout = std::chrono::milliseconds(3000);
  auto pool = open_mysql_pool(mysql_connect_options(params), false, {}, quick);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(pool) << pool.error().message;
  auto connection = (*pool)->acquire();
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_TRUE((*connection)->uses_tls());
}

// Reads the settings back from the server over three connections, since limits applied only to the
// first one would go unnoticed with a single acquire.
TEST_F(MysqlConnectTest, EveryPooledConnectionIsReadOnlyWithItsLimits) {
  // Both limits are in milliseconds. The statement limit of 1500 reads back as 1.500000 seconds;
  // the lock limit of 2500 reads back as 3, because those variables hold whole seconds and the
  // value is rounded up.
  SessionDefaults limits{1500, 2500};
  auto pool = open_mysql_pool(mysql_connect_options(server_params()), true, limits);
  ASSERT_TRUE(pool) << pool.error().message;
  std::vector<MyPooledConnection> held;
  for (int index = 0; index < 3; ++index) {
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(read_only_setting(**connection), "on");
    EXPECT_EQ(show(**connection, "SELECT @@SESSION.max_statement_time"), "1.500000");
    EXPECT_EQ(show(**connection, "SELECT @@SESSION.innodb_lock_wait_timeout"), "3");
    EXPECT_EQ(show(**connection, "SELECT @@SESSION.lock_wait_timeout"), "3");
    EXPECT_EQ(show(**connection, "SELECT @@SESSION.time_zone"), "+00:00");
    // Keeping the connections in use forces the pool to supply a different one each round; a
    // returned connection could simply be handed out again.
    held.push_back(std::move(*connection));
  }
  // The counterpart: without the flag a session must report that it is writable, which shows that
  // "on" above came from the pool and not from the server's own default.
  auto writable = open_mysql_pool(mysql_connect_options(server_params()), false, {});
  ASSERT_TRUE(writable) << writable.error().message;
  auto connection = (*writable)->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(read_only_setting(**connection), "off");
}

// The connecting step words these (the connection commands' tests check the
// hints); the engine keeps the server's error and its number.
TEST_F(MysqlConnectTest, FailedConnectsKeepTheServersError) {
  struct Case {
    std::string name;
    ConnectParams params;
    std::string_view message_start;
  };
  // Each case spoils one part of otherwise working parameters, so the message can only come from
  // that part.
  ConnectParams wrong_password = server_params();
  wrong_password.password = "not-the-password";
  ConnectParams no_password = server_params();
  no_password.password = "";
  const std::vector<Case> cases = {
      {"wrong password", wrong_password, "Access denied for user"},
      {"empty password", no_password, "Access denied for user"},
      {"unknown database", server_params("pelmar_no_such_database"), "Unknown database"},
  };
  for (const Case& c : cases) {
    auto connected = connect_mysql(c.params);
    ASSERT_FALSE(connected) << c.name;
    // The db part is set when the server itself answered, unlike the refused connection below,
    // where only the error kind is checked.
    ASSERT_TRUE(connected.error().db) << c.name << ": " << connected.error().message;
    EXPECT_TRUE(connected.error().message.starts_with(c.message_start)) << c.name << ": " << connected.error().message;
  }
  ConnectParams unreachable = server_params();
  // Nothing is expected to listen on this port, so the connect fails before any server can reply.
  unreachable.port = 1;
  auto refused = connect_mysql(unreachable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connectionFailed) << refused.error().message;
}

// Goes through connect_mysql and the driver's interface. The engine stays mysql even though the
// product reported is MariaDB.
TEST_F(MysqlConnectTest, DriverPingsAndReportsItsServer) {
  auto driver = connect_mysql(server_params());
  ASSERT_TRUE(driver) << driver.error().message;
  EXPECT_TRUE((*driver)->ping());
  auto version = (*driver)->server_version();
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->product, "MariaDB");
  EXPECT_EQ((*driver)->engine(), SqlEngine::mysql);
}

}  // namespace
}  // namespace pelmar
