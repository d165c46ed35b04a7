// The fixture of the connection commands' tests against the test servers:
// the commands in a headless app with every state they need, the real
// PostgreSQL engine (wrapped to note the port it was pointed at), profiles
// that reach the test database directly or through the test SSH server,
// and a known-hosts file in a fresh folder. Test support only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/connection_commands.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "connect/engine_setups.hpp"
#include "credentials/memory_store.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "support/service_env.hpp"
#include "tunnel/host_keys.hpp"
#include "tunnel/known_hosts.hpp"
#include "tunnel/tcp_connect.hpp"
#include "tunnel/test_servers.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar::connection_services {

inline std::string env(const char* name) { return test::service_env(name).value_or(""); }
inline std::uint16_t env_port(const char* name) { return static_cast<std::uint16_t>(std::stoi(env(name))); }

inline const Reply kNull = Reply::resolved("null");

inline void expect_reply(const Reply& reply, const Reply& expected) {
  EXPECT_EQ(reply.outcome, expected.outcome) << reply.json;
  EXPECT_EQ(reply.json, expected.json);
}

// The fingerprint of the test SSH server's current host key.
inline std::string server_fingerprint() {
  const std::string file = env("PELMAR_SSH_HOST_KEY_DIR") + "/host_ed25519.pub";
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_file(file.c_str(), &raw) != SSH_OK) return "(unreadable " + file + ")";
  SshKeyPtr key(raw);
  auto fingerprint = public_key_fingerprint(key.get());
  return fingerprint ? *fingerprint : fingerprint.error().message;
}

inline bool port_refused(std::uint16_t port) {
  auto connected = tcp_connect("127.0.0.1", port, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return !connected && connected.error().text == "Connection refused (os error 111)";
}

inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  { UniqueFd gone = tunnel_test::loopback_listener(port); }
  return port;
}

class LiveServices : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_SSH_PORT");
    manage_states(app_.states());
    engines_->set(Engine::postgres, sql_engine_setup([this](const ConnectParams& params) {
                    {
                      std::lock_guard lock(mutex_);
                      ports_seen_.push_back(params.port);
                    }
                    return connect_postgres(params);
                  }));
  }

  // The connection states, also for a second app with more commands.
  void manage_states(StateRegistry& states) {
    states.manage(store_);
    states.manage(std::shared_ptr<CredentialStore>(credentials_));
    states.manage(known_hosts_);
    states.manage(engines_);
    states.manage(registry_);
    states.manage(tunnels_);
    states.manage(sessions_);
    states.manage(running_);
  }

  // The test database straight on its own port.
  ConnectionConfig direct_profile(std::string id) {
    ConnectionConfig config = conn_io_test::profile(std::move(id), "Test database", Engine::postgres);
    config.host = env("PELMAR_PG_HOST");
    config.port = env_port("PELMAR_PG_PORT");
    config.username = env("PELMAR_PG_USER");
    config.database = "postgres";
    credentials_->put(config.id, env("PELMAR_PG_PASSWORD"));
    return config;
  }
  // The test database through the test SSH server.
  ConnectionConfig ssh_profile(std::string id, SshAuthKind auth) {
    ConnectionConfig config = direct_profile(std::move(id));
    config.ssh = SshConfig{};
    config.ssh->host = env("PELMAR_SSH_HOST");
    config.ssh->port = env_port("PELMAR_SSH_PORT");
    config.ssh->username = env("PELMAR_SSH_USER");
    config.ssh->auth = auth;
    if (auth == SshAuthKind::key) config.ssh->key_path = env("PELMAR_SSH_KEY_PASSPHRASE_FILE");
    return config;
  }

  void seed(const std::vector<ConnectionConfig>& list) {
    ASSERT_TRUE(save_connections_file(store_->connections_file(), list));
  }
  Reply call(std::string_view name, std::string_view arguments, std::string_view label = "main") {
    return app_.call(name, arguments, label);
  }
  std::filesystem::path known_hosts_file() const { return folder_ / std::string(kKnownHostsFileName); }
  std::string known_hosts_text() const { return conn_io_test::read_file(known_hosts_file()); }
  std::vector<std::uint16_t> tunnel_ports_seen() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> tunnelled;
    for (std::uint16_t port : ports_seen_) {
      if (port != env_port("PELMAR_PG_PORT")) tunnelled.push_back(port);
    }
    return tunnelled;
  }

  conn_io_test::TestFolder folder_;
  std::shared_ptr<ConnectionStore> store_ = std::make_shared<ConnectionStore>(folder_.path());
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<KnownHostsFile> known_hosts_ = std::make_shared<KnownHostsFile>(known_hosts_file());
  std::shared_ptr<EngineSetups> engines_ = std::make_shared<EngineSetups>();
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TunnelMap> tunnels_ = std::make_shared<TunnelMap>();
  std::shared_ptr<TabSessions> sessions_ = std::make_shared<TabSessions>();
  std::shared_ptr<RunningQueries> running_ = std::make_shared<RunningQueries>();
  std::mutex mutex_;
  std::vector<std::uint16_t> ports_seen_;         // guarded by mutex_: the port of every engine connect
  TestApp app_{connection_lifecycle_commands()};  // last: its tasks stop before the states go
};

}  // namespace pelmar::connection_services
