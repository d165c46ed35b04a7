// The key browser's commands on the test Redis: names that are not UTF-8
// and the production confirmation of every key change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "records/redis_values.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using namespace commands_test;

// Runs the commands against a real server and checks the result over a second connection,
// `server_`, so a fault in a command can't hide itself in the check.
class RedisKeysServices : public CommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
    ConnectionConfig production = profile("prod", "Shop", Engine::redis);
    production.is_production = true;
    save_profiles({profile("plain", "Cache", Engine::redis), production});
    // Each id gets its own driver to the same database, so the two profiles differ in their
    // production flag and not in the keys they see.
    for (std::string_view id : {"plain", "prod"}) {
      ConnectParams params;
      params.engine = Engine::redis;
      params.host = test::service_env("PELMAR_REDIS_HOST").value_or("");
      params.port = static_cast<std::uint16_t>(std::stoi(test::service_env("PELMAR_REDIS_PORT").value_or("0")));
      params.password = test::service_env("PELMAR_REDIS_PASSWORD").value_or("");
      params.database = "5";
      // The full name picks the driver's connect function and not the test helper of the same
      // name, which takes a connection id.
      auto driver = ::pelmar::connect_redis(params);
      ASSERT_TRUE(driver) << driver.error().message;
      // Made in the first round only. It uses the same parameters, so it sees the same keys.
      if (!server_) server_ = ::pelmar::connect_redis(params).value();
      registry->insert_live_connection(scoped_key_for_owner("main", id), LiveConnection(std::move(*driver)));
    }
  }
  void TearDown() override {
    // Null when SetUp ended before a connection was made; then no key was written either.
    if (!server_) return;
    // The result is ignored, as many of these keys were deleted or renamed by the test itself.
    for (const std::string& key : written_) (void)server_->delete_key(key);
  }

  // The key is noted before it is written, so it is cleaned up even if the write is reported as
  // failed.
  void set(const std::string& key, std::string_view value) {
    written_.push_back(key);
    ASSERT_TRUE(server_->run_command({"set", key, std::string(value)}, true));
  }
  // Redis answers a lifetime of -2 for a key that doesn't exist and -1 for one that has no expiry.
  bool exists(const std::string& key) { return server_->get_value(key)->ttl_secs != -2; }

  // Collects all pages of a scan. An empty page doesn't end it, only cursor 0 does, and the names
  // are sorted because a scan returns them in no fixed order.
  std::vector<std::string> scanned(std::string_view id, const std::string& pattern) {
    std::vector<std::string> keys;
    std::uint64_t cursor = 0;
    do {
      const Reply page = call("scan_keys", {{"id", id}, {"pattern", pattern}, {"cursor", cursor}});
      EXPECT_EQ(page.outcome, Reply::Outcome::resolved) << page.json;
      // EXPECT lets the test run on, so the loop has to be left here; an error reply has no keys
      // or cursor to read.
      if (page.outcome != Reply::Outcome::resolved) break;
      const auto json = nlohmann::json::parse(page.json);
      for (const auto& key : json.at("keys")) keys.push_back(key.get<std::string>());
      cursor = json.at("cursor").get<std::uint64_t>();
    } while (cursor != 0);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The process id keeps runs that share a server from seeing or deleting each other's keys.
  const std::string prefix_ = "pelmar-test:keys" + std::to_string(::getpid()) + ":";
  std::unique_ptr<KvDriver> server_;
  std::vector<std::string> written_;
};

TEST_F(RedisKeysServices, ANameThatIsNotTextIsListedEscapedAndReachesItsBytes) {
  // Three bytes after the prefix: ff, fe and one backslash. The first two can't occur in UTF-8.
  const std::string binary = prefix_ + "\xff\xfe\\";
  // The same name as the page sees it, ten characters after the prefix: four for each of the two
  // bytes and two for the backslash.
  const std::string shown = prefix_ + "\\xff\\xfe\\\\";
  set(binary, "raw");
  set(prefix_ + "text", "plain");
  EXPECT_EQ(scanned("plain", prefix_ + "*"), (std::vector<std::string>{shown, prefix_ + "text"}));

  const auto value = nlohmann::json::parse(call("get_redis_value", {{"id", "plain"}, {"key", shown}}).json);
  EXPECT_EQ(value.at("key"), shown);
  EXPECT_EQ(value.at("value").at("value"), "raw");
  EXPECT_EQ(call("redis_key_info", {{"id", "plain"}, {"key", shown}}).outcome, Reply::Outcome::resolved);
  // The new name ends in the four characters \x00, which must arrive at the server as one zero
  // byte.
  EXPECT_EQ(call("redis_rename_key", {{"id", "plain"}, {"from", shown}, {"to", shown + "\\x00"}}).json, "null");
  // The rename made a key that set() doesn't know of. The zero byte is built with a count because
  // a plain literal would end at it.
  written_.push_back(binary + std::string(1, '\0'));
  EXPECT_TRUE(exists(binary + std::string(1, '\0')));
  EXPECT_EQ(call("delete_redis_key", {{"id", "plain"}, {"key", shown + "\\x00"}}).json, "null");
  EXPECT_FALSE(exists(binary + std::string(1, '\0')));
  EXPECT_EQ(scanned("plain", prefix_ + "*"), (std::vector<std::string>{prefix_ + "text"}));

  // A backslash the escaping never writes reaches nothing.
  const Reply stray = call("delete_redis_key", {{"id", "plain"}, {"key", prefix_ + "te\\xt"}});
  EXPECT_EQ(stray.json,
            error_json(ErrorKind::queryError,
                       "A backslash in a key name must be written \\\\ (or \\xNN for a byte that isn't text)."));
  EXPECT_TRUE(exists(prefix_ + "text"));
}

TEST_F(RedisKeysServices, EveryKeyChangeOnProductionWaitsForTheConfirmation) {
  const std::string key = prefix_ + "guarded";
  set(key, "v");
  // Each of these would leave a mark if it ran: a lifetime, another name, another value or no key
  // at all.
  const std::pair<std::string, nlohmann::json> changes[] = {
      {"set_redis_ttl", {{"key", key}, {"ttlSecs", 100}}},
      {"redis_rename_key", {{"from", key}, {"to", key + ":new"}}},
      {"redis_edit", {{"key", key}, {"edit", {{"op", "setstring"}, {"value", "w"}, {"expected", "v"}}}}},
      {"set_redis_value", {{"key", key}, {"value", {{"type", "string"}, {"value", "w"}}}}},
      {"delete_redis_key", {{"key", key}}},
  };
  for (const auto& [name, arguments] : changes) {
    nlohmann::json refused = arguments;
    refused["id"] = "prod";
    const auto error = nlohmann::json::parse(call(name, refused).json);
    EXPECT_EQ(error.value("detail", ""), "confirm-production") << name;
  }
  // Read over the separate connection after all refusals: still there, without an expiry and with
  // its first value.
  auto untouched = server_->get_value(key);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->ttl_secs, -1);
  EXPECT_EQ(untouched->value, RedisValueDto{RedisValueDto::String{"v"}});

  nlohmann::json confirmed = {{"id", "prod"}, {"key", key}, {"ttlSecs", 100}, {"confirmProduction", true}};
  EXPECT_EQ(call("set_redis_ttl", confirmed).json, "null");
  // Above 0 and not equal to 100, since the lifetime has been running since it was set.
  EXPECT_GT(server_->get_value(key)->ttl_secs, 0);
  EXPECT_EQ(call("delete_redis_key", {{"id", "prod"}, {"key", key}, {"confirmProduction", true}}).json, "null");
  EXPECT_FALSE(exists(key));
}

}  // namespace
}  // namespace pelmar
