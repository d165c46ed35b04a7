// Redis connections through the connection commands against the test
// servers: straight, over TLS and through the test SSH server's tunnel.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/connection_services_support.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "records/redis_values.hpp"

namespace pelmar {
namespace {

using connection_services::env;
using connection_services::env_port;

// The fixture adds Redis to the shared live-service setup. The tests work on the state it fills:
// credentials under the profile id, and the registry's connection under "main:" plus that id.
class RedisLiveServices : public connection_services::LiveServices {
 protected:
  void SetUp() override {
    LiveServices::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it must be
    // checked here before engines_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
    engines_->set(Engine::redis, kv_engine_setup(&connect_redis));
  }

  // Besides building the profile, this files its password under the id, so a test needs to seed
  // only the profile itself.
  ConnectionConfig redis_profile(std::string id) {
    ConnectionConfig config = conn_io_test::profile(std::move(id), "Cache", Engine::redis);
    config.host = env("PELMAR_REDIS_HOST");
    config.port = env_port("PELMAR_REDIS_PORT");
    config.database = "4";
    credentials_->put(config.id, env("PELMAR_REDIS_PASSWORD"));
    return config;
  }
  KvDriver* live_redis(std::string_view id) {
    live_ = registry_->get_live_connection("main:" + std::string(id));
    return live_ ? live_->redis() : nullptr;
  }

  // Keeps the handle that live_redis took the raw driver pointer from. The tunnel test resets it
  // once it is done with the driver and before it disconnects.
  ConnectionRegistry::Handle live_;
};

TEST_F(RedisLiveServices, ConnectsThroughTheSshTunnelOnItsDatabase) {
  ConnectionConfig config = redis_profile("redis-ssh");
  config.ssh = SshConfig{};
  config.ssh->host = env("PELMAR_SSH_HOST");
  config.ssh->port = env_port("PELMAR_SSH_PORT");
  config.ssh->username = env("PELMAR_SSH_USER");
  config.ssh->auth = SshAuthKind::password;
  seed({config});
  // The SSH password has an entry of its own, the profile id with ".ssh" added, beside the Redis
  // password that redis_profile put under "redis-ssh".
  credentials_->put("redis-ssh.ssh", env("PELMAR_SSH_PASSWORD"));
  const Reply reply = call("connect", R"({"id":"redis-ssh"})");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  ASSERT_TRUE(tunnels_->local_port("main:redis-ssh").has_value());
  KvDriver* driver = live_redis("redis-ssh");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->current_db(), 4);
  // The process id keeps test runs that share one server from writing each other's key.
  const std::string key = "pelmar-test:tunnel:" + std::to_string(::getpid());
  ASSERT_TRUE(driver->run_command({"set", key, "through"}, true));
  EXPECT_EQ(driver->get_value(key)->value, RedisValueDto{RedisValueDto::String{"through"}});
  EXPECT_TRUE(driver->delete_key(key));
  live_.reset();
  EXPECT_EQ(call("disconnect", R"({"id":"redis-ssh"})").json, "null");
}

TEST_F(RedisLiveServices, TestConnectionWordsFailures) {
  ConnectionConfig config = redis_profile("redis-test");
  // The profile goes in as a bare JSON object and the password as a string. Doubled braces are
  // fmt's escape for literal ones.
  auto test_with = [&](const ConnectionConfig& profile, std::string_view password) {
    return call("test_connection",
                fmt::format(R"({{"config":{},"password":"{}"}})", *record::to_compact_json(profile), password));
  };
  EXPECT_EQ(test_with(config, env("PELMAR_REDIS_PASSWORD")).json, "null");
  const Reply wrong = test_with(config, "wrong");
  EXPECT_NE(wrong.json.find("WRONGPASS"), std::string::npos) << wrong.json;

  config.port = env_port("PELMAR_REDIS_TLS_PORT");
  config.tls = TlsConfig{};
  config.tls->mode = TlsMode::verify_ca;
  // verify_ca without a CA path must fail with the trust message; the same profile passes once
  // ca_path is set, which pins the failure on the missing CA.
  const Reply untrusted = test_with(config, env("PELMAR_REDIS_PASSWORD"));
  EXPECT_NE(untrusted.json.find("isn't trusted"), std::string::npos) << untrusted.json;
  config.tls->ca_path = env("PELMAR_TLS_CA");
  EXPECT_EQ(test_with(config, env("PELMAR_REDIS_PASSWORD")).json, "null");
  // Plain Redis spoken to the TLS port must be rejected, but the wording is left open here.
  config.tls->mode = TlsMode::disable;
  const Reply plain_on_tls = test_with(config, env("PELMAR_REDIS_PASSWORD"));
  EXPECT_EQ(plain_on_tls.outcome, Reply::Outcome::rejected) << plain_on_tls.json;
}

}  // namespace
}  // namespace pelmar
