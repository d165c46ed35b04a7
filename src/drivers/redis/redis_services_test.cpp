// The Redis engine against the test server (tests/services): connecting,
// paged reads of every type, whole-key writes and the value editor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "drivers/redis/redis_calls.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "drivers/redis/redis_connection.hpp"
#include "records/record_io.hpp"
#include "records/redis_values.hpp"
#include "records/server_info.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

std::string env(const char* name) { return test::service_env(name).value_or(""); }

ConnectParams redis_params(const char* port_variable = "PELMAR_REDIS_PORT") {
  ConnectParams params;
  params.engine = Engine::redis;
  params.host = env("PELMAR_REDIS_HOST");
  params.port = static_cast<std::uint16_t>(std::stoi(env(port_variable)));
  params.password = env("PELMAR_REDIS_PASSWORD");
  return params;
}

// Each test gets its own connection and a key prefix made of its name and the process id, so
// programs sharing the server don't meet each other's keys. Keys must be made with key(), or
// TearDown will not find them.
class RedisServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
    auto connected = connect_redis(redis_params());
    // A failed assertion here skips the test body, but TearDown still runs and finds driver_ null.
    ASSERT_TRUE(connected) << connected.error().message;
    driver_ = std::move(*connected);
    prefix_ = std::string("pelmar-test:") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":" +
              std::to_string(::getpid()) + ":";
  }
  void TearDown() override {
    if (!driver_) return;
    std::uint64_t cursor = 0;
    // Deletes while scanning: keys that stay in place during the whole scan are still returned, so
    // the loop reaches them by the time the cursor is 0 again. It covers the database selected at
    // that moment.
    do {
      auto page = driver_->scan_keys(prefix_ + "*", cursor, 1000);
      if (!page) return;
      for (const auto& key : page->keys) (void)driver_->delete_key(key);
      cursor = page->cursor;
    } while (cursor != 0);
  }

  std::string key(std::string_view name) const { return prefix_ + std::string(name); }
  // Runs a console command with writes allowed. On failure it notes the error and returns a JSON
  // null, so the test goes on without reading a missing reply. EXPECT is used because ASSERT can't
  // return from a function with a result.
  nlohmann::json run(std::vector<std::string> arguments) {
    auto reply = driver_->run_command(arguments, true);
    EXPECT_TRUE(reply) << arguments.front() << ": " << reply.error().message;
    return reply ? *reply : nlohmann::json();
  }
  // An unchecked cast that holds because SetUp connects through connect_redis; it gives access to
  // open_selected_connection.
  RedisConnection& connection() { return static_cast<RedisConnection&>(*driver_); }

  std::unique_ptr<KvDriver> driver_;
  std::string prefix_;
};

// ----------------------------------------------------------- connecting --

TEST(RedisConnect, LoginsTlsAndDatabases) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
  {
    ConnectParams params = redis_params();
    // The spaces have to be trimmed before the number is read.
    params.database = " 3 ";
    auto connected = connect_redis(params);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ((*connected)->current_db(), 3);
    const std::string key = "pelmar-test:db3:" + std::to_string(::getpid());
    ASSERT_TRUE((*connected)->set_ttl(key, 0));
    ASSERT_TRUE((*connected)->run_command({"set", key, "three"}, true));
    // A connection without a database of its own can't see the key, which shows that the write
    // went to database 3.
    auto plain = connect_redis(redis_params());
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->get_value(key)->ttl_secs, -2);
    // This test has no fixture to clean up after it, so it deletes its key itself.
    EXPECT_TRUE((*connected)->delete_key(key));
  }
  {
    ConnectParams params = redis_params();
    params.password = "wrong";
    auto connected = connect_redis(params);
    ASSERT_FALSE(connected);
    // The server was reached and answered, so a refused login is a query error and not a failed
    // connection.
    EXPECT_EQ(connected.error().kind, ErrorKind::queryError);
    EXPECT_NE(connected.error().message.find("WRONGPASS"), std::string::npos) << connected.error().message;
  }
  {
    ConnectParams params = redis_params();
    params.database = "-1";
    auto connected = connect_redis(params);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ErrorKind::queryError);
  }
  {  // An ACL user of its own.
    auto admin = connect_redis(redis_params());
    ASSERT_TRUE(admin);
    const std::string user = "pelmar_acl_" + std::to_string(::getpid());
    auto& admin_link = static_cast<RedisConnection&>(**admin);
    // The ACL commands go over a raw link and redis_call, past the console guard that run_command
    // applies.
    auto own = admin_link.open_selected_connection();
    ASSERT_TRUE(own);
    ASSERT_TRUE(redis_call(**own, {"ACL", "SETUSER", user, "on", ">acl-secret", "~*", "+@all"}));
    ConnectParams params = redis_params();
    params.user_name = " " + user + " ";
    params.password = "acl-secret";
    // Checked with EXPECT rather than ASSERT, so that a failure still reaches DELUSER and no user
    // is left on the server.
    auto connected = connect_redis(params);
    EXPECT_TRUE(connected) << connected.error().message;
    if (connected) {
      EXPECT_TRUE((*connected)->ping());
    }
    params.password = "not-it";
    EXPECT_FALSE(connect_redis(params));
    ASSERT_TRUE(redis_call(**own, {"ACL", "DELUSER", user}));
  }
  const std::string ca = env("PELMAR_TLS_CA");
  {  // require: the self-signed certificate isn't verified.
    ConnectParams params = redis_params("PELMAR_REDIS_TLS_PORT");
    params.tls.mode = TlsMode::require;
    auto connected = connect_redis(params);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_TRUE((*connected)->ping());
  }
  {  // verify-ca with its CA file, and verify-full by address.
    // verify_full also compares the host with the names in the certificate, so the certificate
    // must list PELMAR_REDIS_HOST.
    for (TlsMode mode : {TlsMode::verify_ca, TlsMode::verify_full}) {
      ConnectParams params = redis_params("PELMAR_REDIS_TLS_PORT");
      params.tls.mode = mode;
      params.tls.ca_path = ca;
      auto connected = connect_redis(params);
      EXPECT_TRUE(connected) << connected.error().message;
    }
  }
  {  // verify-ca without the CA: the certificate isn't trusted.
    ConnectParams params = redis_params("PELMAR_REDIS_TLS_PORT");
    params.tls.mode = TlsMode::verify_ca;
    auto connected = connect_redis(params);
    ASSERT_FALSE(connected);
    // The handshake fails before any Redis command is answered, hence a failed connection, unlike
    // the wrong password above.
    EXPECT_EQ(connected.error().kind, ErrorKind::connectionFailed);
    EXPECT_NE(connected.error().message.find("certificate verify failed"), std::string::npos)
        << connected.error().message;
  }
  {  // prefer connects in the clear even with a CA set.
    ConnectParams params = redis_params();
    params.tls.mode = TlsMode::prefer;
    params.tls.ca_path = ca;
    EXPECT_TRUE(connect_redis(params));
  }
}

// This server drops a plain client at once (a silent one times out: see
// redis_connect_test.cpp); either way nothing is kept.
TEST(RedisConnect, PlainClientOnTheTlsPortFails) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
  // With a password the client also has a login to send; the broken link has to give the same
  // error kind in both cases, not a refused login.
  for (bool with_password : {false, true}) {
    ConnectParams params = redis_params("PELMAR_REDIS_TLS_PORT");
    if (!with_password) params.password.reset();
    auto connected = connect_redis(params);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ErrorKind::connectionFailed) << connected.error().message;
  }
}

// A TLS link whose server side is gone fails its next writes with an error
// rather than a SIGPIPE that ends the process.
TEST(RedisConnect, WritingToAClosedTlsLinkIsAnError) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_TLS_PORT");
  RedisClientConfig config;
  config.host = env("PELMAR_REDIS_HOST");
  config.port = static_cast<std::uint16_t>(std::stoi(env("PELMAR_REDIS_TLS_PORT")));
  config.password = env("PELMAR_REDIS_PASSWORD");
  config.tls = RedisTlsMaterial{};
  // No CA is given here, and the server's certificate is self-signed, so verification is turned
  // off.
  config.tls->insecure = true;
  auto client = RedisClient::create(config);
  ASSERT_TRUE(client);
  // Two links from one client: the second asks the server to close the first, which then finds its
  // other side gone.
  auto doomed = (*client)->open(std::chrono::seconds(10));
  auto killer = (*client)->open(std::chrono::seconds(10));
  ASSERT_TRUE(doomed && killer);
  auto id = (*doomed)->command({"CLIENT", "ID"});
  ASSERT_TRUE(id);
  ASSERT_TRUE((*killer)->command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}));
  const std::string big(1 << 20, 'x');
  RedisResult<RespValue> outcome = RespValue{};
  // The system may still accept a write before it learns that the other side has closed, so up to
  // five are tried; the loop ends at the first error. A megabyte per value makes it unlikely that
  // a write just sits in a buffer.
  for (int attempt = 0; attempt < 5 && outcome; ++attempt) outcome = (*doomed)->command({"SET", "k", big});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, RedisError::Kind::io);
}

// ------------------------------------------------------------- reading --

TEST_F(RedisServer, ScanPagesThroughOneHundredThousandKeys) {
  constexpr int kKeys = 100000;
  auto own = connection().open_selected_connection();
  ASSERT_TRUE(own);
  // 100 MSET commands of 1000 keys each, instead of 100000 round trips.
  for (int start = 0; start < kKeys; start += 1000) {
    std::vector<std::string> mset{"MSET"};
    for (int index = start; index < start + 1000; ++index) {
      mset.push_back(key("k" + std::to_string(index)));
      mset.push_back("v");
    }
    ASSERT_TRUE(redis_call(**own, mset));
  }
  // SCAN may return a key twice, so distinct names are counted.
  std::set<std::string> seen;
  std::uint64_t cursor = 0;
  int pages = 0;
  do {
    auto page = driver_->scan_keys(prefix_ + "*", cursor, 200);
    ASSERT_TRUE(page) << page.error().message;
    seen.insert(page->keys.begin(), page->keys.end());
    cursor = page->cursor;
    ++pages;
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
  // At 200 keys a page about 500 pages are expected; since COUNT is a hint, the bound is far
  // lower. It shows that the scan was really paged.
  EXPECT_GT(pages, 100);
}

TEST_F(RedisServer, ScanKeepsAKeyNameThatIsNotUtf8AsItsBytes) {
  // The byte 0xFF occurs nowhere in UTF-8, so this name can't be text. It has to come back as the
  // same bytes, or the key could not be addressed again.
  run({"set", key("\xFF"), "v"});
  run({"set", key("text"), "v"});
  std::set<std::string> seen;
  std::uint64_t cursor = 0;
  do {
    auto page = driver_->scan_keys(prefix_ + "*", cursor, 1000);
    ASSERT_TRUE(page) << page.error().message;
    seen.insert(page->keys.begin(), page->keys.end());
    cursor = page->cursor;
  } while (cursor != 0);
  EXPECT_TRUE(seen.contains(key("\xFF")));
  EXPECT_TRUE(seen.contains(key("text")));
}

TEST_F(RedisServer, GetValueOfEveryTypeRoundTripsItsJson) {
  run({"set", key("string"), "hello"});
  ASSERT_TRUE(driver_->set_value(key("binary"), {RedisValueDto::String{"//4A", ValueEncoding::base64}}));
  run({"rpush", key("list"), "a", "b", "c"});
  run({"sadd", key("set"), "m"});
  run({"sadd", key("binset"), "text", "\x80"});
  run({"hset", key("hash"), "f", "v", "g", "w"});
  run({"zadd", key("zset"), "1.5", "a", "+inf", "b"});
  run({"xadd", key("stream"), "1-1", "k", "v"});
  run({"set", key("json"), R"({"a":[1,2]})"});

  // Each tail is the JSON that follows "value":, because the key differs by run and is put in
  // front below with the TTL. A base64 string still has "binary":false: the flag is set for
  // collections, while a string carries its own encoding. The total is likewise null for strings.
  const std::pair<std::string, std::string> cases[] = {
      {"string", R"({"type":"string","value":"hello","encoding":"utf8"},"totalItems":null,"binary":false})"},
      {"binary", R"({"type":"string","value":"//4A","encoding":"base64"},"totalItems":null,"binary":false})"},
      {"list", R"({"type":"list","items":["a","b","c"]},"totalItems":3,"binary":false})"},
      {"set", R"({"type":"set","members":["m"]},"totalItems":1,"binary":false})"},
      {"hash", R"({"type":"hash","fields":[["f","v"],["g","w"]]},"totalItems":2,"binary":false})"},
      {"zset", R"({"type":"zSet","members":[["a",1.5],["b",null]]},"totalItems":2,"binary":false})"},
      {"stream", R"({"type":"stream","entries":[{"id":"1-1","fields":[["k","v"]]}]},"totalItems":1,"binary":false})"},
      {"json", R"({"type":"string","value":"{\"a\":[1,2]}","encoding":"utf8"},"totalItems":null,"binary":false})"},
      {"missing", R"({"type":"string","value":"","encoding":"utf8"},"totalItems":null,"binary":false})"},
  };
  for (const auto& [name, tail] : cases) {
    auto value = driver_->get_value(key(name));
    ASSERT_TRUE(value) << name << ": " << value.error().message;
    const std::string ttl = name == "missing" ? "-2" : "-1";
    nlohmann::json key_text = key(name);
    const std::string json = *record::to_compact_json(*value);
    // Compares the exact text, so the order and names of the fields are part of what is tested. A
    // hash this small is returned in the order it was filled.
    EXPECT_EQ(json, R"({"key":)" + key_text.dump() + R"(,"ttlSecs":)" + ttl + R"(,"value":)" + tail) << name;
    if (name == "zset") continue;  // an infinite score is written as null, which reads back as no number
    auto read_back = record::read_text<RedisKeyValue>(json);
    ASSERT_TRUE(read_back) << name << ": " << read_back.error();
    EXPECT_EQ(*read_back, *value) << name;
  }
  auto binset = driver_->get_value(key("binset"));
  ASSERT_TRUE(binset);
  EXPECT_TRUE(binset->binary);
  const auto& members = std::get<RedisValueDto::Set>(binset->value.value).members;
  // SSCAN promises no order, so the members are compared as a set. Just the member that isn't
  // UTF-8 was encoded; the text one stays as it was.
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), (std::set<std::string>{"text", "gA=="}));
  // A text value read, written back, reads the same.
  auto hash = driver_->get_value(key("hash"));
  ASSERT_TRUE(driver_->set_value(key("copy"), hash->value));
  EXPECT_EQ(driver_->get_value(key("copy"))->value, hash->value);
}

TEST_F(RedisServer, LargeCollectionsShowTheirFirstThousand) {
  auto own = connection().open_selected_connection();
  ASSERT_TRUE(own);
  std::vector<std::string> rpush{"RPUSH", key("list")}, hset{"HSET", key("hash")};
  for (int index = 0; index < 1500; ++index) {
    rpush.push_back(std::to_string(index));
    hset.push_back("f" + std::to_string(index));
    hset.push_back("v");
  }
  ASSERT_TRUE(redis_call(**own, rpush));
  ASSERT_TRUE(redis_call(**own, hset));
  auto list = driver_->get_value(key("list"));
  ASSERT_TRUE(list);
  // The list is cut by LRANGE and the hash by scan_collection, two ways to the same limit;
  // total_items still gives the full 1500.
  EXPECT_EQ(std::get<RedisValueDto::List>(list->value.value).items.size(), 1000u);
  EXPECT_EQ(list->total_items, 1500u);
  auto hash = driver_->get_value(key("hash"));
  ASSERT_TRUE(hash);
  EXPECT_EQ(std::get<RedisValueDto::Hash>(hash->value.value).fields.size(), 1000u);
  EXPECT_EQ(hash->total_items, 1500u);
}

TEST_F(RedisServer, StreamPagesAndStartIds) {
  for (int index = 1; index <= 5; ++index) run({"xadd", key("s"), std::to_string(index) + "-0", "n", "v"});
  std::vector<std::string> ids;
  // Spaces alone count as no start id, so the first page begins at the oldest entry.
  std::optional<std::string> start = "  ";
  // The pages come as 1-0 and 2-0 with next 3-0, then 3-0 and 4-0 with next 5-0, then 5-0 without
  // next. The limit of 10 ends the test if next should stop advancing.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = driver_->stream_range(key("s"), start, 2);
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& entry : page->entries) ids.push_back(entry.id);
    if (!page->next) break;
    start = page->next;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1-0", "2-0", "3-0", "4-0", "5-0"}));
  EXPECT_EQ(driver_->stream_range(key("s"), std::nullopt, 0)->entries.size(), 1u);
  // Five entries fill the page exactly and the sixth asked for doesn't exist, so there is no next;
  // with a count of 4 the fifth entry becomes next.
  EXPECT_FALSE(driver_->stream_range(key("s"), std::nullopt, 5)->next);
  EXPECT_EQ(driver_->stream_range(key("s"), std::nullopt, 4)->next, "5-0");
  // The first two are valid to XRANGE but not as a start id here; the others have an empty part, a
  // second "-" or letters.
  for (std::string bad : {"+", "(1", "-1", "1-", "1-2-3", "abc"}) {
    auto refused = driver_->stream_range(key("s"), bad, 2);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "A stream entry ID looks like 1700000000000-0.");
  }
}

TEST_F(RedisServer, KeyInfoOfStreamsAndMissingKeys) {
  run({"xadd", key("s"), "1-0", "n", "v"});
  auto meta = driver_->key_info(key("s"));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->type, "stream");
  EXPECT_EQ(meta->length, 1);
  ASSERT_TRUE(meta->stream && meta->stream->is_object());
  // Looked up by name, which works because key_info folds a flat XINFO reply into an object.
  EXPECT_EQ(meta->stream->at("length"), 1);
  EXPECT_TRUE(meta->stream->contains("first-entry"));
  EXPECT_TRUE(meta->memory_bytes);
  // A missing key is a result and not an error: readings that fail or answer nil stay null.
  EXPECT_EQ(*record::to_compact_json(*driver_->key_info(key("none"))),
            R"({"type":"none","ttlSecs":-2,"memoryBytes":null,"encoding":null,"length":null,"stream":null})");
}

TEST_F(RedisServer, SelectDbKeepsTheNumberOnlyWhenAccepted) {
  const std::int64_t before = driver_->current_db();
  // A server has 16 databases by default, numbered 0 to 15, so 16 is the first one refused.
  EXPECT_FALSE(driver_->select_db(16));
  EXPECT_EQ(driver_->current_db(), before);
  ASSERT_TRUE(driver_->select_db(2));
  EXPECT_EQ(driver_->current_db(), 2);
  // Goes back so that TearDown scans the database the test began with.
  ASSERT_TRUE(driver_->select_db(before));
  auto version = driver_->server_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->product, "Redis");
}

// ------------------------------------------------------------- writing --

TEST_F(RedisServer, WholeKeyWrites) {
  run({"set", key("s"), "old", "ex", "120"});
  // The new text keeps the time to live; asking for 100 of the 120 seconds leaves room for a slow
  // run.
  ASSERT_TRUE(driver_->set_value(key("s"), {RedisValueDto::String{"new"}}));
  EXPECT_EQ(run({"get", key("s")}), "new");
  EXPECT_GT(run({"ttl", key("s")}).get<int>(), 100);
  // The value's type may differ from the stored one: the key is replaced as a whole.
  ASSERT_TRUE(driver_->set_value(key("s"), {RedisValueDto::Hash{{{"f", "v"}}}}));
  EXPECT_EQ(run({"type", key("s")}), "hash");
  // Neither this refusal nor the next one touches the stored value, which the type check after
  // them confirms.
  EXPECT_EQ(driver_->set_value(key("s"), {RedisValueDto::Stream{}}).error().message,
            "Streams are changed entry by entry (XADD / XDEL), not rewritten.");
  EXPECT_EQ(driver_->set_value(key("s"), {RedisValueDto::String{"%%%", ValueEncoding::base64}}).error().message,
            "The value is marked base64 but isn't valid base64.");
  EXPECT_EQ(run({"type", key("s")}), "hash");
  // Redis has no empty collections, so writing an empty list leaves no key.
  ASSERT_TRUE(driver_->set_value(key("s"), {RedisValueDto::List{}}));
  EXPECT_EQ(run({"exists", key("s")}), 0);

  ASSERT_TRUE(driver_->create_key(key("n"), {RedisValueDto::ZSet{{{"a", 1}, {"b", 2.5}}}}, 30));
  EXPECT_EQ(run({"zscore", key("n"), "b"}), "2.5");
  EXPECT_GT(run({"ttl", key("n")}).get<int>(), 20);
  auto exists = driver_->create_key(key("n"), {RedisValueDto::Set{{"m"}}}, std::nullopt);
  EXPECT_EQ(exists.error().message, "\u201c" + key("n") + "\u201d already exists.");
  EXPECT_EQ(driver_->create_key(key("e"), {RedisValueDto::Stream{{{"1-1", {}}}}}, 0).error().message,
            "A new key needs at least one field, item or member (Redis has no empty collections).");
  // A negative TTL means no expiry, as the -1 below shows.
  ASSERT_TRUE(driver_->create_key(key("x"), {RedisValueDto::Stream{{{"1-1", {{"k", "v"}}}}}}, -5));
  EXPECT_EQ(run({"ttl", key("x")}), -1);
  // The server gives the entry a new id; the one in the value isn't used.
  EXPECT_NE(run({"xrange", key("x"), "-", "+"})[0][0], "1-1");
  EXPECT_EQ(driver_->create_key("", {RedisValueDto::String{"v"}}, 0).error().message, "The key name is empty.");
  // 65537 bytes is one over 64 * 1024.
  EXPECT_EQ(driver_->create_key(std::string(65537, 'k'), {RedisValueDto::String{"v"}}, 0).error().message,
            "The key name is longer than 64 KB.");

  EXPECT_EQ(driver_->rename_key(key("n"), key("x")).error().message,
            "\u201c" + key("x") + "\u201d already exists: nothing was renamed.");
  EXPECT_EQ(driver_->rename_key(key("gone"), key("y")).error().kind, ErrorKind::queryError);
  ASSERT_TRUE(driver_->rename_key(key("n"), key("r")));
  ASSERT_TRUE(driver_->copy_key(key("r"), key("c")));
  // COPY answers 0 both for an existing target and for a missing source, so the message has to
  // name both.
  EXPECT_EQ(
      driver_->copy_key(key("r"), key("c")).error().message,
      "\u201c" + key("c") + "\u201d already exists (or \u201c" + key("r") + "\u201d is gone): nothing was copied.");
  ASSERT_TRUE(driver_->set_ttl(key("c"), 50));
  EXPECT_GT(run({"ttl", key("c")}).get<int>(), 40);
  ASSERT_TRUE(driver_->set_ttl(key("c"), -1));
  EXPECT_EQ(run({"ttl", key("c")}), -1);
  ASSERT_TRUE(driver_->delete_key(key("c")));
  // Deleting a key that is gone succeeds, and so does setting its TTL next.
  ASSERT_TRUE(driver_->delete_key(key("c")));
  ASSERT_TRUE(driver_->set_ttl(key("c"), 5));
}

// One edit: the value before, the change as the front end sends it, and the
// outcome ("" for success, else the error kind) with the value after.
struct EditCase {
  std::vector<std::string> setup;  // a console command, or empty
  std::string_view edit;
  std::string_view outcome;
  std::vector<std::string> check;  // read afterwards
  // A JSON value, so that a text reply "2" and an integer reply 2 are told apart.
  nlohmann::json expected;
};

// Runs each edit on a fresh key and then reads the key through the console, so that a refused edit
// is also shown to have changed nothing.
TEST_F(RedisServer, ValueEditorAppliesOnlyWhatTheUserSaw) {
  const std::string k = key("k");
  // An "expected" that differs from the stored value is a conflict, and null states that the field
  // must not exist yet. On a missing key hset, push, sadd and xadd are conflicts, while setstring
  // creates it. Index -1 is the last list item, so on [a, b] it changes b. lrem takes out the
  // first match alone: [a, b, a] becomes [b, a]. Deleting the last member removes a sorted set,
  // while an emptied stream stays with length 0.
  const EditCase cases[] = {
      {{"set", k, "a", "ex", "100"}, R"({"op":"setstring","value":"b","expected":"a"})", "", {"get", k}, "b"},
      {{"set", k, "a"}, R"({"op":"setstring","value":"b","expected":"z"})", "conflictOnCommit", {"get", k}, "a"},
      {{}, R"({"op":"setstring","value":"//4=","encoding":"base64"})", "", {"strlen", k}, 2},
      {{}, R"({"op":"setstring","value":"%%","encoding":"base64"})", "queryError", {"exists", k}, 0},
      {{"hset", k, "f", "1"}, R"({"op":"hset","field":"f","value":"2","expected":"1"})", "", {"hget", k, "f"}, "2"},
      {{"hset", k, "f", "1"},
       R"({"op":"hset","field":"f","value":"2","expected":null})",
       "conflictOnCommit",
       {"hget", k, "f"},
       "1"},
      {{"hset", k, "f", "1"}, R"({"op":"hset","field":"g","value":"2"})", "", {"hget", k, "g"}, "2"},
      {{}, R"({"op":"hset","field":"g","value":"2"})", "conflictOnCommit", {"exists", k}, 0},
      {{"hset", k, "f", "1"}, R"({"op":"hdel","field":"f","expected":"1"})", "", {"hexists", k, "f"}, 0},
      {{"rpush", k, "a", "b"}, R"({"op":"lset","index":-1,"value":"c","expected":"b"})", "", {"lindex", k, "1"}, "c"},
      {{"rpush", k, "a"}, R"({"op":"lset","index":5,"value":"c","expected":"a"})", "conflictOnCommit", {"llen", k}, 1},
      {{"rpush", k, "a"}, R"({"op":"push","value":"h","head":true})", "", {"lindex", k, "0"}, "h"},
      {{}, R"({"op":"push","value":"h"})", "conflictOnCommit", {"exists", k}, 0},
      {{"rpush", k, "a", "b", "a"}, R"({"op":"lrem","value":"a"})", "", {"lrange", k, "0", "-1"}, {"b", "a"}},
      {{"rpush", k, "a"}, R"({"op":"lrem","value":"x"})", "conflictOnCommit", {"llen", k}, 1},
      {{"sadd", k, "a"}, R"({"op":"sadd","member":"b"})", "", {"scard", k}, 2},
      {{}, R"({"op":"sadd","member":"b"})", "conflictOnCommit", {"exists", k}, 0},
      {{"sadd", k, "a"}, R"({"op":"srem","member":"x"})", "conflictOnCommit", {"scard", k}, 1},
      {{"zadd", k, "1.5", "m"},
       R"({"op":"zadd","member":"m","score":10,"expected":1.5})",
       "",
       {"zscore", k, "m"},
       "10"},
      {{"zadd", k, "1.25", "m"},
       R"({"op":"zadd","member":"m","score":10,"expected":1.5})",
       "conflictOnCommit",
       {"zscore", k, "m"},
       "1.25"},
      {{"zadd", k, "1", "m"}, R"({"op":"zadd","member":"n","score":2})", "", {"zscore", k, "n"}, "2"},
      {{"zadd", k, "1", "m"}, R"({"op":"zrem","member":"m"})", "", {"exists", k}, 0},
      {{"xadd", k, "1-0", "a", "b"}, R"({"op":"xadd","fields":[["c","d"]]})", "", {"xlen", k}, 2},
      {{"xadd", k, "1-0", "a", "b"}, R"({"op":"xadd","fields":[]})", "queryError", {"xlen", k}, 1},
      {{}, R"({"op":"xadd","fields":[["c","d"]]})", "conflictOnCommit", {"exists", k}, 0},
      {{"xadd", k, "1-0", "a", "b"}, R"({"op":"xdel","id":"2-0"})", "conflictOnCommit", {"xlen", k}, 1},
      {{"xadd", k, "1-0", "a", "b"}, R"({"op":"xdel","id":"1-0"})", "", {"xlen", k}, 0},
  };
  for (const EditCase& edit_case : cases) {
    // Succeeds on a missing key too, so the first row needs no special case.
    ASSERT_TRUE(driver_->delete_key(k));
    if (!edit_case.setup.empty()) run(edit_case.setup);
    auto edit = record::read_text<RedisEdit>(edit_case.edit);
    ASSERT_TRUE(edit) << edit_case.edit << ": " << edit.error();
    auto applied = driver_->edit_value(k, *edit);
    EXPECT_EQ(applied ? "" : std::string(error_kind_name(applied.error().kind)), edit_case.outcome)
        << edit_case.edit << (applied ? "" : ": " + applied.error().message);
    EXPECT_EQ(run(edit_case.check), edit_case.expected) << edit_case.edit;
  }
  ASSERT_TRUE(driver_->delete_key(k));
  run({"zadd", k, "1", "m"});
  // Built directly, since JSON has no way to write infinity.
  const RedisEdit infinite{RedisZAddEdit{"m", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(driver_->edit_value(k, infinite).error().message, "A score must be a finite number.");
  // A string edit keeps the time to live.
  run({"set", k, "a", "ex", "100"});
  // Without "expected" the current value isn't compared.
  ASSERT_TRUE(driver_->edit_value(k, *record::read_text<RedisEdit>(R"({"op":"setstring","value":"b"})")));
  EXPECT_GT(run({"ttl", k}).get<int>(), 90);
  ASSERT_TRUE(driver_->delete_key(k));
  auto conflict = driver_->edit_value(k, *record::read_text<RedisEdit>(R"({"op":"push","value":"x"})"));
  EXPECT_EQ(conflict.error().message, "\u201c" + k +
                                          "\u201d changed since it was loaded (someone else edited it). Nothing was "
                                          "written \u2014 reload the key and try again.");
}

TEST_F(RedisServer, ConsoleCommandsRunOnlyWhenTheGuardAccepts) {
  EXPECT_EQ(run({"SET", key("c"), "v"}), "OK");
  EXPECT_EQ(run({"get", key("c")}), "v");
  EXPECT_EQ(run({"get", key("nothing")}), nullptr);
  // Refused although writes are allowed, so this rule doesn't depend on the flag.
  auto refused = driver_->run_command({"monitor"}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "MONITOR is not allowed in the console. Pub/sub and MONITOR take over the connection.");
  EXPECT_EQ(driver_->run_command({"set", key("c"), "w"}, false).error().message,
            "SET changes data, and this connection only allows reads.");
  // The value is still "v", so the refused write didn't reach the server.
  EXPECT_EQ(run({"get", key("c")}), "v");
  // GET without a key passes the guard and is refused by the server, so the error comes back over
  // the shared link.
  auto server_error = driver_->run_command({"get"}, true);
  ASSERT_FALSE(server_error);
  EXPECT_EQ(server_error.error().kind, ErrorKind::queryError);
  // The shared link is still in step after the error.
  EXPECT_TRUE(driver_->ping());
}

}  // namespace
}  // namespace pelmar
