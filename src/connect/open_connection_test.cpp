/*
 * Runs open_connection against real loopback sockets and stub drivers, with no database involved.
 * RecordingEngines keeps the parameters each set-up receives, so a test can check both which
 * address reached the engine and, by an empty list, that the engine was never started. Listeners
 * stand in for reachable servers and a just-closed port for an unreachable one. The expected
 * messages are compared in full, so a change of wording in the connect path must be made here too.
 */
#include "connect/open_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "drivers/mod/driver_stubs.hpp"
#include "tunnel/test_servers.hpp"

namespace pelmar {
namespace {

using tunnel_test::loopback_listener;

// Engine set-ups that record the parameters they were handed.
struct RecordingEngines {
  // The set-ups capture this, so the object must stay where it was built and outlive its calls.
  // MySQL gets no set-up, and AnEngineWithoutSetUpIsRefused depends on that.
  RecordingEngines() {
    for (Engine engine : {Engine::postgres, Engine::sqlite, Engine::mssql}) {
      setups.set(engine, sql_engine_setup([this](const ConnectParams& params) -> Result<std::unique_ptr<SqlDriver>> {
                   // Recorded before the failure is returned, so a set-up that fails still counts
                   // as called. The Redis set-up below doesn't look at failure.
                   seen.push_back(params);
                   if (failure) return fail(*failure);
                   return std::unique_ptr<SqlDriver>(std::make_unique<StubSqlDriver>());
                 }));
    }
    setups.set(Engine::redis, kv_engine_setup([this](const ConnectParams& params) -> Result<std::unique_ptr<KvDriver>> {
                 seen.push_back(params);
                 return std::unique_ptr<KvDriver>(std::make_unique<StubKvDriver>());
               }));
  }
  EngineSetups setups;
  std::vector<ConnectParams> seen;
  std::optional<AppError> failure;
};

ConnectionConfig profile(Engine engine, std::optional<std::string> host, std::optional<std::uint16_t> port) {
  ConnectionConfig config;
  config.id = "c1";
  config.name = "Main";
  config.engine = engine;
  config.host = std::move(host);
  config.port = port;
  return config;
}

// Lets a listener obtain a port, then closes it at the end of the inner scope. The number is
// returned after that, so a connect to it is refused as long as nothing else takes the port in
// between.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  { UniqueFd gone = loopback_listener(port); }
  return port;
}

void expect_error(const Result<OpenedConnection>& opened, ErrorKind kind, const std::string& message) {
  // Guards the error() calls below, which need a failed result. A failing ASSERT leaves this
  // helper only; the calling test carries on.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, kind);
  EXPECT_EQ(opened.error().message, message);
}

TEST(OpenConnection, HandsTheEngineTheProbedAddress) {
  RecordingEngines engines;
  std::uint16_t port = 0;
  // Has to stay in scope until the last open_connection call, because the probe needs a listening
  // socket. Nothing accepts the connections: the kernel completes them into the queue.
  UniqueFd listener = loopback_listener(port);
  ConnectionConfig config = profile(Engine::postgres, "localhost", port);
  config.database = "shop";
  auto opened = open_connection(engines.setups, config, std::string("pw"), std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_NE(opened->connection.sql(), nullptr);
  EXPECT_FALSE(opened->tunnel.has_value());
  ASSERT_EQ(engines.seen.size(), 1u);
  EXPECT_EQ(engines.seen[0].host, "localhost");
  EXPECT_EQ(engines.seen[0].port, port);
  EXPECT_EQ(engines.seen[0].database, "shop");
  EXPECT_EQ(engines.seen[0].password, "pw");

  auto redis = open_connection(engines.setups, profile(Engine::redis, std::nullopt, port), std::nullopt, std::nullopt,
                               std::nullopt);
  ASSERT_TRUE(redis) << redis.error().message;
  EXPECT_NE(redis->connection.redis(), nullptr);
  // Index 1, since the PostgreSQL call above already recorded one entry. The profile had no host,
  // so this is the default.
  EXPECT_EQ(engines.seen[1].host, "127.0.0.1");
}

TEST(OpenConnection, DefaultsToTheLoopbackAddressAndTheEnginesPort) {
  RecordingEngines engines;
  auto opened = open_connection(engines.setups, profile(Engine::postgres, std::nullopt, std::nullopt), std::nullopt,
                                std::nullopt, std::nullopt);
  // The outcome depends on the machine, so both are accepted, and either one shows the default
  // address: in the recorded parameters or in the error text. The default_port checks at the end
  // run only when nothing answers.
  if (opened) {  // something listens on 5432 here
    EXPECT_EQ(engines.seen[0].host, "127.0.0.1");
    EXPECT_EQ(engines.seen[0].port, 5432);
    return;
  }
  EXPECT_EQ(opened.error().message,
            "Can't reach the server at 127.0.0.1:5432 — check the host and port, and that the server is running.");
  EXPECT_EQ(default_port(Engine::mysql), 3306);
  EXPECT_EQ(default_port(Engine::sqlite), 0);
  EXPECT_EQ(default_port(Engine::redis), 6379);
  EXPECT_EQ(default_port(Engine::mssql), 1433);
}

TEST(OpenConnection, ARefusedPortFailsBeforeTheEngineStarts) {
  RecordingEngines engines;
  const std::uint16_t port = closed_port();
  auto opened = open_connection(engines.setups, profile(Engine::postgres, "127.0.0.1", port), std::nullopt,
                                std::nullopt, std::nullopt);
  expect_error(opened, ErrorKind::connectionFailed,
               "Can't reach the server at 127.0.0.1:" + std::to_string(port) +
                   " — check the host and port, and that the server is running.");
  // 111 is ECONNREFUSED on Linux, so this text is tied to that platform.
  EXPECT_EQ(opened.error().detail, "Connection refused (os error 111)");
  EXPECT_TRUE(engines.seen.empty());
}

TEST(OpenConnection, SqliteOpensNoTunnelAndRunsNoProbe) {
  RecordingEngines engines;
  ConnectionConfig config = profile(Engine::sqlite, std::nullopt, std::nullopt);
  config.database = "/data/app.db";
  // The .invalid top-level domain is reserved and doesn't resolve, so an attempt to open this
  // tunnel would fail the test.
  config.ssh =
      SshConfig{"pelmar-no-such-host.invalid", 22, "me", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto opened = open_connection(engines.setups, config, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->tunnel.has_value());
  EXPECT_EQ(engines.seen[0].database, "/data/app.db");
  EXPECT_EQ(engines.seen[0].port, 0);
}

// A tunnel's error is already the user's text; an engine's is the client's
// own, worded once here by the hint table with the client's text as detail.
TEST(OpenConnection, TunnelErrorsComeBackUnchangedAndEngineErrorsHinted) {
  RecordingEngines engines;
  ConnectionConfig config = profile(Engine::postgres, "db", 5432);
  // The SSH server's port is closed, so the call ends in the tunnel step. The database host "db"
  // is only the tunnel's target and needn't exist. The bare text shows that the probe's "Can't
  // reach the server" wording wasn't applied.
  config.ssh = SshConfig{"127.0.0.1", closed_port(), "me", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  expect_error(open_connection(engines.setups, config, std::nullopt, std::nullopt, std::nullopt),
               ErrorKind::tunnelFailed, "Connection refused (os error 111)");

  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  // A text the hint table knows: the kind changes from queryError to connectionFailed, and the
  // client's words move into the detail.
  engines.failure = AppError::query("password authentication failed for user \"app\"");
  const auto opened = open_connection(engines.setups, profile(Engine::postgres, "127.0.0.1", port), std::nullopt,
                                      std::nullopt, std::nullopt);
  expect_error(opened, ErrorKind::connectionFailed, "Login failed — check the username and password.");
  EXPECT_EQ(opened.error().detail, "password authentication failed for user \"app\"");

  // A text without a hint keeps both its kind and its message.
  engines.failure = AppError::query("the server sent an odd greeting");
  expect_error(open_connection(engines.setups, profile(Engine::postgres, "127.0.0.1", port), std::nullopt, std::nullopt,
                               std::nullopt),
               ErrorKind::queryError, "the server sent an odd greeting");
}

TEST(OpenConnection, AnEngineWithoutSetUpIsRefused) {
  RecordingEngines engines;
  std::uint16_t port = 0;
  // Needed although no engine answers: the probe runs before the set-up is looked up, and on a
  // closed port its error would come back instead.
  UniqueFd listener = loopback_listener(port);
  expect_error(open_connection(engines.setups, profile(Engine::mysql, "127.0.0.1", port), std::nullopt, std::nullopt,
                               std::nullopt),
               ErrorKind::connectionFailed, "Connecting to MySQL isn't available in this build.");
}

TEST(OpenConnection, AnEnginesResolverPicksTheAddress) {
  RecordingEngines engines;
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  std::vector<bool> tunnelled;
  // The profile has no port, so the resolver is given SQL Server's default 1433. It answers with
  // the listener's address, without which the probe would have to look up the instance name as a
  // host.
  engines.setups.set_address_resolver(Engine::mssql, [&](const ServerAddress& given, bool through) {
    tunnelled.push_back(through);
    EXPECT_EQ(given.host, "PC\\SQLEXPRESS");
    EXPECT_EQ(given.port, 1433);
    return Result<ServerAddress>(ServerAddress{"127.0.0.1", port});
  });
  auto opened = open_connection(engines.setups, profile(Engine::mssql, "PC\\SQLEXPRESS", std::nullopt), std::nullopt,
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  // One element, so the resolver ran exactly once, and it was told that no tunnel follows.
  EXPECT_EQ(tunnelled, std::vector<bool>{false});
  EXPECT_EQ(engines.seen[0].port, port);
}

// A full accept queue leaves further connects unanswered.
TEST(OpenConnection, ASilentServerTimesOutAfterFiveSeconds) {
  RecordingEngines engines;
  std::uint16_t port = 0;
  UniqueFd listener = loopback_listener(port);
  // Calling listen again on a listening socket changes its backlog, here to the smallest queue.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> filling;
  // Stops at the first connect that gets no answer within 200 ms, which means the queue is full.
  // The earlier sockets are kept in filling, so they stay open during the real attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto connected = tcp_connect("127.0.0.1", port, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (!connected) break;
    filling.push_back(std::move(*connected));
  }
  // Uses the default probe limit, so this test really waits about 5 seconds.
  expect_error(open_connection(engines.setups, profile(Engine::postgres, "127.0.0.1", port), std::nullopt, std::nullopt,
                               std::nullopt),
               ErrorKind::timeout,
               "No response from 127.0.0.1:" + std::to_string(port) +
                   " within 5s — check the host and port, and that the server is reachable.");
  EXPECT_TRUE(engines.seen.empty());
}

}  // namespace
}  // namespace pelmar
