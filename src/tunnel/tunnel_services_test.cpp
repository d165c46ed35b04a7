// The tunnel against the test SSH server: logging in, the host-key verdicts,
// forwarding to PostgreSQL and to a local echo server, and what happens when
// the SSH connection drops or goes silent.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/service_env.hpp"
#include "tunnel/host_keys.hpp"
#include "tunnel/pg_test_client.hpp"
#include "tunnel/tcp_connect.hpp"
#include "tunnel/test_servers.hpp"
#include "tunnel/tunnel.hpp"

namespace pelmar {
namespace {

using test::service_env;
using tunnel_test::connect_test_postgres;
using tunnel_test::EchoServer;
using tunnel_test::single_value;
using tunnel_test::TcpRelay;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) { return service_env(name).value_or(""); }
// Needs its variable to be set: env answers an empty string otherwise, and std::stoi throws on
// that.
std::uint16_t env_port(const char* name) { return static_cast<std::uint16_t>(std::stoi(env(name))); }

// Computes the expected fingerprint from the server's public key file, independently of any
// connection. It uses EXPECT because gtest's ASSERT macros need a void function; an unreadable
// file gives an empty string.
std::string host_key_fingerprint() {
  const std::string file = env("PELMAR_SSH_HOST_KEY_DIR") + "/host_ed25519.pub";
  ssh_key raw = nullptr;
  EXPECT_EQ(ssh_pki_import_pubkey_file(file.c_str(), &raw), SSH_OK) << file;
  SshKeyPtr key(raw);
  return key ? public_key_fingerprint(key.get()).value() : std::string();
}

// The count includes the "." and ".." entries and the descriptor opened for the listing itself.
// These are the same at each call, so two counts can be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (folder != nullptr && ::readdir(folder) != nullptr) ++count;
  if (folder != nullptr) ::closedir(folder);
  return count;
}

// Connects to the local end and answers whether the tunnel closed the
// connection at once (without forwarding anything).
bool closed_at_once(std::uint16_t port) {
  auto local = tcp_connect("127.0.0.1", port, Clock::now() + std::chrono::seconds(5));
  if (!local) return false;
  timeval limit{5, 0};
  ::setsockopt(local->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte = 0;
  // Zero means an orderly close with no data before it. A byte received, a reset or the 5 s
  // timeout all give false, so a hanging connection doesn't pass for a closed one.
  return ::recv(local->get(), &byte, 1, 0) == 0;
}

class TunnelServices : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_SSH_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
  }

  // Builds a request for the test server and PostgreSQL behind it. Tests change single fields
  // afterwards, such as ssh_port to go through a relay or target_port to reach the echo server.
  TunnelRequest request(TunnelAuth auth, std::optional<std::string> remembered = std::nullopt) const {
    return TunnelRequest{
        std::move(auth),        std::move(remembered), env("PELMAR_SSH_HOST"),    env_port("PELMAR_SSH_PORT"),
        env("PELMAR_SSH_USER"), env("PELMAR_PG_HOST"), env_port("PELMAR_PG_PORT")};
  }
  PasswordAuth password() const { return PasswordAuth{env("PELMAR_SSH_PASSWORD")}; }

  // The ASSERT ends only this helper, not the calling test, and keeps error() from being read on a
  // tunnel that did open.
  static void expect_tunnel_error(const Result<TunnelHandle>& opened, const std::string& message) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::tunnelFailed);
    EXPECT_EQ(opened.error().message, message);
    EXPECT_EQ(opened.error().detail, std::nullopt);
  }

  // A PostgreSQL session through the tunnel that names the server's port.
  static void expect_postgres_through(const TunnelHandle& tunnel) {
    auto conn = connect_test_postgres("127.0.0.1", tunnel.local_port());
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // The port is reported by the server itself, so a match shows that the session really ended at
    // the target and not at some other listener on the local port.
    EXPECT_EQ(single_value(conn.get(), "select inet_server_port()"), env("PELMAR_PG_PORT"));
  }
};

TEST_F(TunnelServices, EachLogInMethodReachesPostgres) {
  const std::vector<std::pair<std::string, TunnelAuth>> methods{
      {"password", password()},
      {"key", KeyAuth{env("PELMAR_SSH_KEY"), std::nullopt}},
      {"key with passphrase", KeyAuth{env("PELMAR_SSH_KEY_PASSPHRASE_FILE"), env("PELMAR_SSH_KEY_PASSPHRASE")}},
  };
  // The trace adds the method's name to a failure, which would otherwise look the same for all
  // three.
  for (const auto& [name, auth] : methods) {
    SCOPED_TRACE(name);
    auto tunnel = open_tunnel(request(auth));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    expect_postgres_through(*tunnel);
  }
}

TEST_F(TunnelServices, AFirstSeenKeyIsReportedAndAMatchingOneIsNot) {
  const std::string fingerprint = host_key_fingerprint();
  // Stops here if the helper could not read the key, before an empty value is compared with
  // anything.
  ASSERT_EQ(fingerprint.size(), 43u);
  auto first = open_tunnel(request(password()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->new_host_key(), fingerprint);
  auto again = open_tunnel(request(password(), fingerprint));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->new_host_key(), std::nullopt);
  // The first handle is still alive, so both listeners are bound at once and must have different
  // ports.
  EXPECT_NE(first->local_port(), again->local_port());
}

TEST_F(TunnelServices, AChangedKeyIsRefusedWhateverTheLogIn) {
  // Has the length of a real fingerprint, so the refusal comes from the content and not from the
  // size.
  const std::string remembered(43, 'Q');
  const std::string message = changed_host_key_message(env("PELMAR_SSH_HOST"), env_port("PELMAR_SSH_PORT"),
                                                       HostKeyChanged{remembered, host_key_fingerprint()});
  expect_tunnel_error(open_tunnel(request(password(), remembered)), message);
  // Agent log-in has an error message of its own (see LogInFailuresAreTunnelErrors). Getting the
  // host-key message instead shows that the key is checked before the log-in method matters.
  expect_tunnel_error(open_tunnel(request(AgentAuth{}, remembered)), message);
}

TEST_F(TunnelServices, LogInFailuresAreTunnelErrors) {
  expect_tunnel_error(open_tunnel(request(PasswordAuth{"not-the-password"})), "SSH authentication failed");
  expect_tunnel_error(open_tunnel(request(AgentAuth{})),
                      "SSH agent authentication isn't supported on this platform yet — use a key file.");
  const std::string locked = env("PELMAR_SSH_KEY_PASSPHRASE_FILE");
  auto opened = open_tunnel(request(KeyAuth{locked, std::nullopt}));
  ASSERT_FALSE(opened);
  // Only the beginning is compared, because the reason after the colon isn't fixed by this test.
  EXPECT_TRUE(opened.error().message.starts_with("Can't load the SSH key " + locked + ": ")) << opened.error().message;
}

TEST_F(TunnelServices, UnreachableSshServersFailWithinTheLimits) {
  TunnelRequest unknown = request(password());
  // The .invalid top-level domain is reserved and doesn't resolve, so this attempt fails at the
  // name lookup.
  unknown.ssh_host = "pelmar-no-such-host.invalid";
  auto opened = open_tunnel(unknown);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::tunnelFailed);

  // A server that accepts the connection but never speaks.
  std::uint16_t silent_port = 0;
  // The listener has to stay in scope. The kernel completes the TCP connection from the backlog
  // although nobody accepts it, so open_tunnel gets past connecting and waits in the handshake.
  UniqueFd silent = tunnel_test::loopback_listener(silent_port);
  TunnelRequest mute = request(password());
  mute.ssh_port = silent_port;
  TunnelOptions options;
  // Replaces the default of 20 s to keep the test short.
  options.handshake_timeout = std::chrono::seconds(1);
  opened = open_tunnel(mute, options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::tunnelFailed);
  EXPECT_FALSE(opened.error().message.empty());
}

TEST_F(TunnelServices, DroppingTheHandleFreesThePortAndLeavesNothingBehind) {
  // Taken before the tunnel exists, as the baseline for the check at the end.
  const std::size_t before = open_descriptors();
  std::uint16_t port = 0;
  {
    auto tunnel = open_tunnel(request(password()));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    port = tunnel->local_port();
    expect_postgres_through(*tunnel);
  }
  // The handle was dropped at the end of the block, so the port must already refuse connections
  // without any waiting.
  auto refused = tcp_connect("127.0.0.1", port, Clock::now() + std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Connection refused (os error 111)");
  // The session ends on the forwarding thread once its last conversation did.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (open_descriptors() > before && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Equality, not just "no more than before": a lower count would mean that something else's
  // descriptor was closed.
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TunnelServices, ConversationsRunSideBySideAndKeepHalfClosesAndEveryByte) {
  EchoServer echo;
  TunnelRequest wanted = request(password());
  wanted.target_host = "127.0.0.1";
  wanted.target_port = echo.port();
  auto tunnel = open_tunnel(wanted);
  ASSERT_TRUE(tunnel) << tunnel.error().message;

  std::string payload(1 << 20, '\0');
  // The term index / 251 shifts the pattern as it goes on, so it doesn't simply repeat every 256
  // bytes: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cast. A lost or misplaced
  // block therefore shows up in the comparison.
  for (std::size_t index = 0; index < payload.size(); ++index)
    payload[index] = static_cast<char>(index * 7 + index / 251);
  auto talk = [&](std::string& echoed) {
    auto local = tcp_connect("127.0.0.1", tunnel->local_port(), Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(local) << local.error().text;
    // Sending runs on its own thread while this one reads. With 1 MiB echoed back, sending
    // everything first could fill the buffers in both directions and stall.
    std::thread writer([&] {
      EXPECT_TRUE(tunnel_test::send_all(local->get(), payload));
      ::shutdown(local->get(), SHUT_WR);  // the rest of the echo must still arrive
    });
    std::vector<char> buffer(8192);
    for (;;) {
      const ssize_t count = ::recv(local->get(), buffer.data(), buffer.size(), 0);
      // Zero is the end of the echo after the half-close and a negative count is an error. Both
      // end the loop, and the comparison with payload tells them apart.
      if (count <= 0) break;
      echoed.append(buffer.data(), static_cast<std::size_t>(count));
    }
    // The writer uses local and payload by reference, so it must finish before this scope ends.
    writer.join();
  };
  std::string first;
  std::string second;
  // One conversation runs here and the other on the test's own thread, so they overlap on the same
  // tunnel.
  std::thread other([&] { talk(second); });
  talk(first);
  other.join();
  // Comparing inside EXPECT_TRUE keeps the 1 MiB strings out of the failure output; the size is
  // printed instead.
  EXPECT_TRUE(first == payload) << "first conversation: " << first.size() << " bytes";
  EXPECT_TRUE(second == payload) << "second conversation: " << second.size() << " bytes";
}

TEST_F(TunnelServices, ARefusedChannelClosesThatConnectionOnly) {
  // Gets a port that was just free: the listener below is closed again at the end of its block, so
  // connecting to the port is refused.
  std::uint16_t closed_port = 0;
  { tunnel_test::loopback_listener(closed_port); }
  TunnelRequest wanted = request(password());
  wanted.target_host = "127.0.0.1";
  wanted.target_port = closed_port;
  auto tunnel = open_tunnel(wanted);
  // Opening succeeds although the target refuses connections, since the target is contacted only
  // when a local connection is forwarded.
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  EXPECT_TRUE(closed_at_once(tunnel->local_port()));
  EXPECT_TRUE(closed_at_once(tunnel->local_port()));  // the listener is still up
}

// Through a relay that drops the SSH connection mid-query: the query fails
// at once instead of hanging, and later connections are closed at once.
TEST_F(TunnelServices, ADroppedSshConnectionFailsTheRunningQuery) {
  TcpRelay relay(env("PELMAR_SSH_HOST"), env_port("PELMAR_SSH_PORT"));
  TunnelRequest wanted = request(password());
  wanted.ssh_port = relay.port();
  auto tunnel = open_tunnel(wanted);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  auto conn = connect_test_postgres("127.0.0.1", tunnel->local_port());
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // PQsendQuery returns without waiting for the result, which lets the relay be cut while the
  // query is still running.
  ASSERT_EQ(PQsendQuery(conn.get(), "select pg_sleep(60)"), 1);
  relay.sever();
  tunnel_test::PgResult result(PQgetResult(conn.get()));
  // PQresultStatus reports a fatal error for a null result, so this holds whether or not libpq has
  // a result to hand back.
  EXPECT_NE(PQresultStatus(result.get()), PGRES_TUPLES_OK);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
  EXPECT_TRUE(closed_at_once(tunnel->local_port()));
}

// Through a relay that goes silent: unanswered keep-alives end the session,
// which fails the query; an idle but healthy session is kept.
TEST_F(TunnelServices, KeepAlivesEndASilentSessionButKeepAHealthyOne) {
  TunnelOptions options;
  options.keepalive_interval = std::chrono::milliseconds(200);
  // Two seconds of silence: a busy machine running other tests beside this one can keep sshd from answering for
  // longer than three short intervals.
  options.keepalive_max_unanswered = 10;
  TcpRelay relay(env("PELMAR_SSH_HOST"), env_port("PELMAR_SSH_PORT"));
  TunnelRequest wanted = request(password());
  wanted.ssh_port = relay.port();
  auto tunnel = open_tunnel(wanted, options);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  auto conn = connect_test_postgres("127.0.0.1", tunnel->local_port());
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // ten intervals, all answered
  EXPECT_EQ(single_value(conn.get(), "select 1"), "1") << PQerrorMessage(conn.get());

  // Unlike sever, this closes nothing, so no end of stream reaches the tunnel and it has to notice
  // the silence through its keep-alives.
  relay.freeze();
  EXPECT_EQ(single_value(conn.get(), "select 2"), std::nullopt);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
}

}  // namespace
}  // namespace pelmar
