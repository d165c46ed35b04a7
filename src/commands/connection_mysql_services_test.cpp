// The connection commands with the real MySQL engine against the test
// MariaDB, directly, with TLS and through the test SSH server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/connection_commands.hpp"
#include "commands/connection_services_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "records/query_records.hpp"

namespace pelmar {
namespace {

using connection_services::env;
using connection_services::env_port;
using connection_services::expect_reply;
using connection_services::kNull;

// Adds the real MySQL driver and profiles for the test MariaDB to the shared live fixture.
class LiveMariaDb : public connection_services::LiveServices {
 protected:
  void SetUp() override {
    LiveServices::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    engines_->set(Engine::mysql, sql_engine_setup([](const ConnectParams& params) { return connect_mysql(params); }));
  }

  // Also stores the password under the profile's id, where connect looks for it; a test that wants
  // a wrong one must overwrite it after this call.
  ConnectionConfig maria_profile(std::string id) {
    ConnectionConfig config = conn_io_test::profile(std::move(id), "Test MariaDB", Engine::mysql);
    config.host = env("PELMAR_MY_HOST");
    config.port = env_port("PELMAR_MY_PORT");
    config.username = env("PELMAR_MY_USER");
    config.database = "mysql";
    credentials_->put(config.id, env("PELMAR_MY_PASSWORD"));
    return config;
  }
  // The same server reached through SSH. The SSH password is a second secret, filed under the id
  // plus .ssh.
  ConnectionConfig maria_ssh_profile(std::string id) {
    ConnectionConfig config = maria_profile(std::move(id));
    config.ssh = SshConfig{};
    config.ssh->host = env("PELMAR_SSH_HOST");
    config.ssh->port = env_port("PELMAR_SSH_PORT");
    config.ssh->username = env("PELMAR_SSH_USER");
    config.ssh->auth = SshAuthKind::password;
    credentials_->put(config.id + ".ssh", env("PELMAR_SSH_PASSWORD"));
    return config;
  }

  // Runs a statement on a new session of the filed connection and returns the first cell as JSON
  // text. A failure returns its message instead, so a failed comparison shows the cause. The
  // statement must yield at least one row, or at() throws.
  std::string query_one(const std::string& key, std::string_view sql) {
    auto connection = registry_->get_live_connection(key);
    if (connection == nullptr) return "(not connected)";
    auto session = connection->sql()->open_session();
    if (!session) return session.error().message;
    auto page = collect_results(**session, sql);
    if (!page) return page.error().message;
    return page->rows.at(0).at(0).dump();
  }
};

// Takes one profile through the whole lifecycle over SSH, then opens a second one directly with
// TLS and a verified certificate authority.
TEST_F(LiveMariaDb, ConnectPingReconnectAndDisconnectThroughTheTunnel) {
  ConnectionConfig tls = maria_profile("my-tls");
  tls.tls = TlsConfig{};
  tls.tls->mode = TlsMode::verify_ca;
  tls.tls->ca_path = env("PELMAR_TLS_CA");
  seed({maria_ssh_profile("my-ssh"), tls});

  expect_reply(call("connect", R"({"id":"my-ssh"})"), Reply::resolved("\"sql\""));
  EXPECT_TRUE(tunnels_->local_port("main:my-ssh").has_value());
  // The client dials the tunnel's local port, but the server reports the port it listens on
  // itself, which shows the query reached the MariaDB behind the tunnel. A JSON number has no
  // quotes, so it equals the plain text.
  EXPECT_EQ(query_one("main:my-ssh", "SELECT @@port"), env("PELMAR_MY_PORT"));
  expect_reply(call("ping_connection", R"({"id":"my-ssh"})"), kNull);
  // Reconnect has to replace the tunnel along with the connection; the ping after it shows that
  // the new pair works.
  expect_reply(call("reconnect", R"({"id":"my-ssh"})"), Reply::resolved("\"sql\""));
  expect_reply(call("ping_connection", R"({"id":"my-ssh"})"), kNull);
  expect_reply(call("disconnect", R"({"id":"my-ssh"})"), kNull);
  EXPECT_FALSE(tunnels_->local_port("main:my-ssh").has_value());
  expect_reply(call("ping_connection", R"({"id":"my-ssh"})"),
               Reply::rejected_error(AppError::connection_failed("not connected")));

  expect_reply(call("connect", R"({"id":"my-tls"})"), Reply::resolved("\"sql\""));
  // Asks the server whether this session is encrypted: without TLS its cipher value is empty.
  EXPECT_NE(query_one("main:my-tls",
                      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                      "WHERE VARIABLE_NAME = 'Ssl_cipher'"),
            "\"\"");
  expect_reply(call("disconnect", R"({"id":"my-tls"})"), kNull);
}

// Checks that a successful test leaves the registry empty, then that two real server errors, a
// wrong password and a missing database, come back with readable hints.
TEST_F(LiveMariaDb, TestConnectionFilesNothingAndFailuresGetTheirHints) {
  const ConnectionConfig config = maria_profile("my-test");
  const std::string arguments =
      fmt::format(R"({{"config":{},"password":"{}"}})", *record::to_compact_json(config), env("PELMAR_MY_PASSWORD"));
  expect_reply(call("test_connection", arguments), kNull);
  EXPECT_EQ(registry_->get_live_connection("main:my-test"), nullptr);

  ConnectionConfig wrong_password = maria_profile("my-pw");
  ConnectionConfig unknown_database = maria_profile("my-db");
  unknown_database.database = "pelmar_no_such_database";
  seed({wrong_password, unknown_database});
  // Replaces the correct password that maria_profile stored for this id.
  credentials_->put("my-pw", "not-the-password");
  const Reply refused = call("connect", R"({"id":"my-pw"})");
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_NE(refused.json.find("\"message\":\"Login failed — check the username and password.\""), std::string::npos)
      << refused.json;
  // The credentials are right here, so the login succeeds as far as the password goes and the
  // database name is what fails.
  const Reply missing = call("connect", R"({"id":"my-db"})");
  EXPECT_NE(missing.json.find("That database doesn't exist, or this user can't access it — check the database name."),
            std::string::npos)
      << missing.json;
  EXPECT_EQ(registry_->get_live_connection("main:my-pw"), nullptr);
}

}  // namespace
}  // namespace pelmar
