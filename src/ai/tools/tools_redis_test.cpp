// The Redis tools through the tool-call entry, on the test Redis (plain
// and TLS): a long cursor walk, every value type, masking for the model
// but not the panel, and the key and server facts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "ai/tools/tool_call.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "records/redis_values.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace tools_redis_test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRedacted = "‹redacted›";

std::string env(const char* name) { return test::service_env(name).value_or(""); }

ConnectParams redis_params(const char* port_variable) {
  ConnectParams params;
  params.engine = Engine::redis;
  params.host = env("PELMAR_REDIS_HOST");
  params.port = static_cast<std::uint16_t>(std::stoi(env(port_variable)));
  params.password = env("PELMAR_REDIS_PASSWORD");
  if (std::string_view(port_variable) == "PELMAR_REDIS_TLS_PORT") params.tls.mode = TlsMode::require;
  return params;
}

class RedisTools : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
    auto connected = connect_redis(redis_params(GetParam()));
    ASSERT_TRUE(connected) << connected.error().message;
    context_.kv = std::shared_ptr<KvDriver>(std::move(*connected));
    context_.connection.id = "r1";
    context_.connection.name = "Cache";
    context_.connection.engine = Engine::redis;
    prefix_ = "pelmar-tools:" + std::to_string(::getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    std::ranges::replace(prefix_, '/', '-');
  }
  void TearDown() override {
    if (!context_.kv) return;
    std::uint64_t cursor = 0;
    do {
      auto page = context_.kv->scan_keys(prefix_ + "*", cursor, 1000);
      if (!page) return;
      for (const auto& key : page->keys) (void)context_.kv->delete_key(key);
      cursor = page->cursor;
    } while (cursor != 0);
  }

  void run(std::vector<std::string> arguments) {
    auto reply = context_.kv->run_command(arguments, true);
    ASSERT_TRUE(reply) << arguments.front() << ": " << reply.error().message;
  }
  ToolCallResult call(std::string_view name, const Json& arguments) {
    ToolCallResult result = call_assistant_tool(context_, name, arguments);
    EXPECT_FALSE(result.is_error) << name << ": " << result.text;
    return result;
  }

  ToolContext context_;
  std::string prefix_;
};

TEST_P(RedisTools, WalksAHundredThousandKeysByCursor) {
  constexpr int kKeys = 100000;
  constexpr int kBatch = 400;  // the console guard takes at most 1000 arguments
  for (int batch = 0; batch < kKeys / kBatch; ++batch) {
    std::vector<std::string> command{"MSET"};
    for (int index = batch * kBatch; index < (batch + 1) * kBatch; ++index) {
      command.push_back(prefix_ + std::to_string(index));
      command.emplace_back("v");
    }
    run(std::move(command));
  }
  std::set<std::string> seen;
  std::uint64_t cursor = 0;
  int pages = 0;
  do {
    const ToolCallResult page =
        call("redis_scan", Json{{"pattern", prefix_ + "*"}, {"cursor", cursor}, {"count", 5000}});
    const Json text = Json::parse(page.text);
    for (const Json& key : text["keys"]) seen.insert(key.get<std::string>());
    EXPECT_EQ(page.ui["kind"], "keys");
    EXPECT_EQ(page.ui["pattern"], prefix_ + "*");
    EXPECT_EQ(page.ui["keys"], text["keys"]);
    cursor = text["nextCursor"].get<std::uint64_t>();
    ++pages;
  } while (cursor != 0 && pages < 10000);
  EXPECT_EQ(cursor, 0U);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
}

TEST_P(RedisTools, EveryTypeMaskedForTheModelNotThePanel) {
  run({"SET", prefix_ + "string", "42"});
  run({"HSET", prefix_ + "hash", "f", "v"});
  run({"RPUSH", prefix_ + "list", "a", "b"});
  run({"SADD", prefix_ + "set", "m"});
  run({"ZADD", prefix_ + "zset", "1.5", "m"});
  run({"XADD", prefix_ + "stream", "1-1", "f", "first"});
  run({"XADD", prefix_ + "stream", "2-1", "f", "last"});
  run({"SET", prefix_ + "user:token", "abc"});
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  const Case cases[] = {{"string", "string"}, {"hash", "hash"}, {"list", "list"},
                        {"set", "set"},       {"zset", "zSet"}, {"stream", "stream"}};
  for (const DataMode mode : {DataMode::full, DataMode::schema_and_numbers}) {
    context_.connection.assistant.data_mode = mode;
    context_.connection.assistant.allow = {"*:set"};
    for (const Case& test_case : cases) {
      const std::string key = prefix_ + std::string(test_case.key);
      const ToolCallResult result = call("redis_get", Json{{"key", key}});
      const Json model = Json::parse(result.text);
      EXPECT_EQ(result.ui["kind"], "value");
      EXPECT_EQ(result.ui["entry"]["key"], key);
      EXPECT_EQ(result.ui["entry"]["value"]["type"], test_case.type) << result.ui.dump();
      const bool masked = mode == DataMode::schema_and_numbers && test_case.key != "set";
      EXPECT_EQ(model["value"] == kRedacted, masked) << result.text;
      EXPECT_EQ(model.contains("note"), masked) << result.text;
      if (!masked) {
        EXPECT_EQ(model["value"], result.ui["entry"]["value"]);
      }
    }
  }
  context_.connection.assistant.data_mode = DataMode::full;
  const ToolCallResult token = call("redis_get", Json{{"key", prefix_ + "user:token"}});
  EXPECT_EQ(token.text.find("abc"), std::string::npos) << token.text;
  const Json model = Json::parse(token.text);
  std::vector<std::string> members;
  for (const auto& [name, value] : model.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"binary", "key", "note", "totalItems", "ttlSecs", "value"}));
  EXPECT_EQ(model["note"], "‹redacted›: this key's value is masked by the user's redaction policy.");
  EXPECT_EQ(token.ui["entry"]["value"]["value"], "abc") << token.ui.dump();
}

TEST_P(RedisTools, AMissingKeyIsSaidNotToExistNotShownAsAnEmptyString) {
  run({"SET", prefix_ + "empty", ""});
  const ToolCallResult empty = call("redis_get", Json{{"key", prefix_ + "empty"}});
  EXPECT_EQ(Json::parse(empty.text)["ttlSecs"], -1) << empty.text;
  const ToolCallResult missing = call("redis_get", Json{{"key", prefix_ + "missing"}});
  EXPECT_EQ(missing.text, "The key \"" + prefix_ + "missing\" does not exist.");
  EXPECT_EQ(missing.ui, (Json{{"kind", "summary"}, {"text", missing.text}}));
}

TEST_P(RedisTools, KeyAndServerFacts) {
  run({"XADD", prefix_ + "stream", "1-1", "f", "first-secret"});
  run({"XADD", prefix_ + "stream", "2-1", "f", "last-secret"});
  const ToolCallResult stream = call("redis_info", Json{{"key", prefix_ + "stream"}});
  EXPECT_EQ(stream.text.find("secret"), std::string::npos) << stream.text;
  const Json info = Json::parse(stream.text);
  EXPECT_EQ(info["key"], prefix_ + "stream");
  EXPECT_EQ(info["info"]["type"], "stream");
  EXPECT_EQ(info["info"]["stream"]["length"], 2) << stream.text;
  EXPECT_FALSE(info["info"]["stream"].contains("first-entry"));
  EXPECT_FALSE(info["info"]["stream"].contains("last-entry"));
  EXPECT_EQ(stream.ui, (Json{{"kind", "summary"}, {"text", stream.text}}));

  for (const Json& arguments : {Json::object(), Json{{"key", ""}}, Json{{"key", 5}}}) {
    const ToolCallResult server = call("redis_info", arguments);
    const Json facts = Json::parse(server.text);
    EXPECT_EQ(facts["currentDb"], 0);
    EXPECT_TRUE(facts["keysInCurrentDb"].is_number()) << server.text;
    ASSERT_FALSE(facts["keyspace"].empty()) << server.text;
    for (const Json& line : facts["keyspace"]) EXPECT_TRUE(line.get<std::string>().starts_with("db")) << line;
    EXPECT_NE(facts["usedMemory"], "?");
    EXPECT_FALSE(facts["usedMemory"].get<std::string>().ends_with("\r"));
  }
}

TEST_P(RedisTools, BadArgumentsSendNothing) {
  struct Case {
    std::string_view name;
    Json arguments;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"redis_scan", Json{{"count", -1}}, "invalid arguments: "},
      {"redis_scan", Json{{"count", 5000000000}}, "invalid arguments: "},
      {"redis_scan", Json{{"cursor", "0"}}, "invalid arguments: "},
      {"redis_get", Json::object(), "invalid arguments: missing field `key`"},
      {"run_query", Json{{"sql", "SELECT 1"}}, "unknown tool for a Redis connection: run_query"},
  };
  for (const Case& test_case : cases) {
    const ToolCallResult result = call_assistant_tool(context_, test_case.name, test_case.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.text.starts_with(test_case.message_start)) << result.text;
  }
  // A count that fits 32 bits is read, and asks for at most 1000 keys.
  EXPECT_FALSE(call_assistant_tool(context_, "redis_scan", Json{{"count", 1000000000}}).is_error);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RedisTools, ::testing::Values("PELMAR_REDIS_PORT", "PELMAR_REDIS_TLS_PORT"));

}  // namespace
}  // namespace tools_redis_test
}  // namespace pelmar
