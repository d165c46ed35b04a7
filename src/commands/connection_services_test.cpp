// The connection commands against the test servers: PostgreSQL reached
// directly and through the test SSH server, with the real PostgreSQL engine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/connection_commands.hpp"
#include "commands/connection_services_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "tunnel/test_servers.hpp"

namespace pelmar {
namespace {

using connection_services::closed_port;
using connection_services::env;
using connection_services::env_port;
using connection_services::expect_reply;
using connection_services::kNull;
using connection_services::LiveServices;
using connection_services::port_refused;
using connection_services::server_fingerprint;

// The password for the database login is already stored by ssh_profile, under the profile's id;
// the SSH password goes in separately, under the id plus ".ssh". A connect through the tunnel
// needs both.
TEST_F(LiveServices, ConnectThroughSshRemembersTheHostKeyOnceAndDisconnectClosesTheTunnel) {
  seed({ssh_profile("pg-ssh", SshAuthKind::password)});
  credentials_->put("pg-ssh.ssh", env("PELMAR_SSH_PASSWORD"));
  expect_reply(call("connect", R"({"id":"pg-ssh"})"), Reply::resolved("\"sql\""));
  const std::string remembered = known_hosts_text();
  EXPECT_EQ(remembered, "{\n  \"127.0.0.1:" + env("PELMAR_SSH_PORT") + "\": \"" + server_fingerprint() + "\"\n}");
  const auto port = tunnels_->local_port("main:pg-ssh");
  ASSERT_TRUE(port.has_value());

  auto connection = registry_->get_live_connection("main:pg-ssh");
  ASSERT_NE(connection, nullptr);
  auto session = connection->sql()->open_session();
  ASSERT_TRUE(session) << session.error().message;
  // The client was pointed at the tunnel's local port, so the server itself is asked which port it
  // listens on. An answer equal to PELMAR_PG_PORT shows the statement came out at the test
  // database.
  auto page = collect_results(**session, "select current_setting('port')");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.at(0).at(0), env("PELMAR_PG_PORT"));
  // The session goes before the reference to the connection that opened it, and both before the
  // next connect, so the test itself holds nothing of the old connection while it is replaced.
  session->reset();
  connection.reset();

  // Connecting again under a key that is already live must succeed and leave the known-hosts file
  // byte for byte as it was, not add a second entry.
  expect_reply(call("connect", R"({"id":"pg-ssh"})"), Reply::resolved("\"sql\""));
  EXPECT_EQ(known_hosts_text(), remembered);
  expect_reply(call("ping_connection", R"({"id":"pg-ssh"})"), kNull);
  // Read while still connected, because after disconnect the map has no port for this key. Both
  // this port and the first one must refuse below, so a tunnel left over from the replaced
  // connection would be noticed too.
  const auto replaced_port = tunnels_->local_port("main:pg-ssh");
  expect_reply(call("disconnect", R"({"id":"pg-ssh"})"), kNull);
  EXPECT_FALSE(tunnels_->local_port("main:pg-ssh").has_value());
  EXPECT_TRUE(port_refused(*port));
  EXPECT_TRUE(port_refused(*replaced_port));
  expect_reply(call("ping_connection", R"({"id":"pg-ssh"})"),
               Reply::rejected_error(AppError::connection_failed("not connected")));
}

// Nothing is seeded: the profile and both secrets travel in the arguments, with the key's
// passphrase as sshSecret. Afterwards neither the registry nor the tunnel map may hold an entry
// for the id.
TEST_F(LiveServices, TestConnectionThroughAPassphraseKeyFilesNothing) {
  const ConnectionConfig config = ssh_profile("pg-key", SshAuthKind::key);
  // Doubled braces are fmt's escape for literal ones, and the profile goes in as bare JSON, giving
  // {"config":{…},"password":"…","sshSecret":"…"}.
  const std::string arguments =
      fmt::format(R"({{"config":{},"password":"{}","sshSecret":"{}"}})", *record::to_compact_json(config),
                  env("PELMAR_PG_PASSWORD"), env("PELMAR_SSH_KEY_PASSPHRASE"));
  expect_reply(call("test_connection", arguments), kNull);
  EXPECT_EQ(registry_->get_live_connection("main:pg-key"), nullptr);
  EXPECT_FALSE(tunnels_->local_port("main:pg-key").has_value());
  EXPECT_NE(known_hosts_text().find(server_fingerprint()), std::string::npos);  // remembered even when testing
}

TEST_F(LiveServices, SshAndDatabaseLogInFailuresLeaveNothingBehind) {
  ConnectionConfig wrong_database_password = ssh_profile("pg-pw", SshAuthKind::password);
  seed({ssh_profile("pg-ssh", SshAuthKind::password), wrong_database_password});
  credentials_->put("pg-ssh.ssh", "not-the-ssh-password");
  expect_reply(call("connect", R"({"id":"pg-ssh"})"),
               Reply::rejected_error(AppError::tunnel_failed("SSH authentication failed")));
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));  // a first-seen key is kept only on success

  // This must come after ssh_profile, which stored the right database password under the same id.
  // With the SSH password correct, the tunnel opens and the failure comes from the database
  // log-in.
  credentials_->put("pg-pw", "not-the-db-password");
  credentials_->put("pg-pw.ssh", env("PELMAR_SSH_PASSWORD"));
  const Reply refused = call("connect", R"({"id":"pg-pw"})");
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_NE(refused.json.find("\"message\":\"Login failed — check the username and password.\""), std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find("\"kind\":\"connectionFailed\""), std::string::npos) << refused.json;
  // The engine notes a port at each connect. The first profile failed at SSH and never got that
  // far, so the one port here belongs to pg-pw; a retried log-in would make it two.
  ASSERT_EQ(tunnel_ports_seen().size(), 1u);
  EXPECT_TRUE(port_refused(tunnel_ports_seen()[0]));  // the engine failed: its tunnel is closed
  EXPECT_EQ(registry_->get_live_connection("main:pg-pw"), nullptr);
  EXPECT_FALSE(tunnels_->local_port("main:pg-pw").has_value());
  // Here the SSH log-in itself worked, yet the host key is still not written: the database log-in
  // has to succeed as well.
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
}

TEST_F(LiveServices, UnreachableServersAnswerWithTheProbeMessages) {
  ConnectionConfig refused = direct_profile("closed");
  // The port was bound a moment ago and released, so nothing should be listening there and the
  // connect is refused at once instead of timing out.
  refused.port = closed_port();
  ConnectionConfig unknown = direct_profile("unknown");
  // The .invalid top-level domain is reserved and does not resolve, so this fails at name lookup.
  // The resolver's wording differs between systems, which is why just parts of the reply are
  // checked below.
  unknown.host = "pelmar-no-such-host.invalid";
  unknown.port = 5432;
  seed({refused, unknown});
  AppError refusal = AppError::connection_failed(
      fmt::format("Can't reach the server at 127.0.0.1:{} — check the host and port, and that the server is running.",
                  *refused.port));
  refusal.detail = "Connection refused (os error 111)";
  expect_reply(call("connect", R"({"id":"closed"})"), Reply::rejected_error(refusal));
  const Reply unknown_reply = call("connect", R"({"id":"unknown"})");
  EXPECT_EQ(unknown_reply.outcome, Reply::Outcome::rejected);
  EXPECT_NE(unknown_reply.json.find("Can't reach the server at pelmar-no-such-host.invalid:5432"), std::string::npos)
      << unknown_reply.json;
  EXPECT_NE(unknown_reply.json.find("\"kind\":\"connectionFailed\""), std::string::npos) << unknown_reply.json;
}

TEST_F(LiveServices, AnUnknownDatabaseGetsItsHint) {
  ConnectionConfig config = direct_profile("nodb");
  config.database = "pelmar_connect_no_such_database";
  seed({config});
  const Reply reply = call("connect", R"({"id":"nodb"})");
  EXPECT_NE(reply.json.find("That database doesn't exist, or this user can't access it — check the database name."),
            std::string::npos)
      << reply.json;
}

// The SSH connection drops under a running statement: the statement fails
// instead of hanging, the health check fails, and disconnect still cleans up.
TEST_F(LiveServices, ATunnelDroppingMidQueryFailsCleanly) {
  // The relay stands between the app and the SSH server, so the test can cut the link without
  // stopping either. Only the port is changed below; the host stays as ssh_profile set it.
  tunnel_test::TcpRelay relay(env("PELMAR_SSH_HOST"), env_port("PELMAR_SSH_PORT"));
  ConnectionConfig config = ssh_profile("pg-relay", SshAuthKind::password);
  config.ssh->port = relay.port();
  seed({config});
  credentials_->put("pg-relay.ssh", env("PELMAR_SSH_PASSWORD"));
  expect_reply(call("connect", R"({"id":"pg-relay"})"), Reply::resolved("\"sql\""));
  auto connection = registry_->get_live_connection("main:pg-relay");
  ASSERT_NE(connection, nullptr);
  auto session = connection->sql()->open_session();
  ASSERT_TRUE(session) << session.error().message;
  // The task uses the session by reference. The session is declared earlier and so destroyed
  // later, and the future's destructor waits for the task, so an early exit from the test can't
  // leave it with a dead session.
  auto running = std::async(std::launch::async, [&] { return collect_results(**session, "select pg_sleep(60)"); });
  // Gives the statement time to reach the server, so the cut falls while it runs and not before it
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  relay.sever();
  // Thirty seconds is half of the statement's sixty, so a result in time can't be the sleep ending
  // by itself.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto failed = running.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::connectionFailed) << failed.error().message;
  session->reset();
  connection.reset();

  const Reply ping = call("ping_connection", R"({"id":"pg-relay"})");
  EXPECT_EQ(ping.outcome, Reply::Outcome::rejected) << ping.json;
  expect_reply(call("disconnect", R"({"id":"pg-relay"})"), kNull);
  EXPECT_EQ(registry_->get_live_connection("main:pg-relay"), nullptr);
  EXPECT_FALSE(tunnels_->local_port("main:pg-relay").has_value());
}

}  // namespace
}  // namespace pelmar
