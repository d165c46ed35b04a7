// The Redis commands' guards on a recording driver: what is refused before
// anything reaches the driver, in which order, and what the audit log gets.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "records/redis_values.hpp"

namespace pelmar {
namespace {

using namespace commands_test;

// Answers every operation and notes its name.
class RecordingKvDriver : public StubKvDriver {
 public:
  // The list is shared with the fixture, which can read it without reaching into the registry for
  // the driver.
  explicit RecordingKvDriver(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  // Returns the count it was given as the cursor, so a test can see from the reply which page size
  // the command asked for.
  Result<ScanPage> scan_keys(std::string_view, std::uint64_t, std::uint32_t count) override {
    (void)note("scan_keys");
    return ScanPage{{"k"}, count};
  }
  Result<void> set_value(std::string_view, const RedisValueDto&) override { return note("set_value"); }
  Result<void> delete_key(std::string_view) override { return note("delete_key"); }
  Result<void> set_ttl(std::string_view, std::int64_t) override { return note("set_ttl"); }
  Result<void> edit_value(std::string_view, const RedisEdit&) override { return note("edit_value"); }
  // The note tells a call with a lifetime from one without, so a test can check that a null
  // lifetime is treated as missing.
  Result<void> create_key(std::string_view, const RedisValueDto&, std::optional<std::int64_t> ttl) override {
    return note(ttl ? "create_key ttl" : "create_key");
  }
  Result<void> rename_key(std::string_view, std::string_view) override { return note("rename_key"); }
  Result<void> copy_key(std::string_view, std::string_view) override { return note("copy_key"); }
  // Notes the first word and the write flag. front() needs at least one word, which holds because
  // the console check refuses an empty line before the driver is called.
  Result<nlohmann::json> run_command(const std::vector<std::string>& arguments, bool allow_writes) override {
    (void)note("run_command " + arguments.front() + (allow_writes ? " writable" : " read-only"));
    return nlohmann::json("OK");
  }

 private:
  // The mutex is static because several drivers append to one list; a mutex in each driver would
  // not keep them apart. The returned value is a plain success, so each operation that answers
  // with note() succeeds.
  Result<void> note(std::string name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    calls_->push_back(std::move(name));
    return {};
  }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Offers four live Redis connections, one for each mix of read-only and production, and an SQL
// one. The Redis ones note their calls in the same list, so an empty list means that none of them
// was reached.
class RedisCommandsTest : public CommandsFixture {
 protected:
  void SetUp() override {
    ConnectionConfig plain = profile("plain", "Plain", Engine::redis);
    ConnectionConfig read_only = profile("ro", "Read only", Engine::redis);
    read_only.read_only = true;
    ConnectionConfig production = profile("prod", "Shop", Engine::redis);
    production.is_production = true;
    // Starts as a copy of the read-only profile, so it needs an id of its own; otherwise two
    // profiles would share "ro".
    ConnectionConfig both = read_only;
    both.id = "roprod";
    both.is_production = true;
    save_profiles({plain, read_only, production, both, profile("sql", "Sql")});
    // Registered for the owner "main", the window the test calls come from. Under another owner
    // the commands would answer "not connected".
    for (std::string_view id : {"plain", "ro", "prod", "roprod"}) {
      registry->insert_live_connection(scoped_key_for_owner("main", id),
                                       LiveConnection(std::make_unique<RecordingKvDriver>(calls)));
    }
    // The SQL connection is live as well, so its refusals come from the engine and not from a
    // missing connection.
    connect("sql");
  }

  // Set up with the member and not in SetUp, so it exists before the drivers take their share of
  // it. GoogleTest builds a new fixture for each test, so the list starts empty.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

// The whole text of the read-only refusal, because the test compares complete replies.
const std::string kReadOnly =
    "This connection is read-only \u2014 writes are blocked. Turn off \u201cRead-only\u201d in the connection "
    "settings to allow changes.";

// The changes that take a production confirmation, with their arguments.
const std::vector<std::pair<std::string, nlohmann::json>>& confirmed_changes() {
  // The order counts: the production test runs the table from top to bottom and compares the
  // driver's calls with a list in the same order. A new entry needs its call added there.
  static const std::vector<std::pair<std::string, nlohmann::json>> kChanges = {
      {"redis_copy_key", {{"from", "a"}, {"to", "b"}}},
      {"redis_rename_key", {{"from", "a"}, {"to", "b"}}},
      {"redis_create_key", {{"key", "k"}, {"value", {{"type", "string"}, {"value", "v"}}}}},
      {"redis_edit", {{"key", "k"}, {"edit", {{"op", "sadd"}, {"member", "m"}}}}},
      {"redis_command", {{"line", "set k v"}}},
      {"set_redis_ttl", {{"key", "k"}, {"ttlSecs", 5}}},
      {"delete_redis_key", {{"key", "k"}}},
      {"set_redis_value", {{"key", "k"}, {"value", {{"type", "list"}, {"items", {"a"}}}}}},
  };
  return kChanges;
}

// Takes the arguments by value, so the shared table stays as it is. Without `confirm` the field is
// left out altogether, which lets a test tell a missing confirmation from one that is false.
nlohmann::json with(nlohmann::json arguments, std::string_view id, std::optional<bool> confirm = std::nullopt) {
  arguments["id"] = id;
  if (confirm) arguments["confirmProduction"] = *confirm;
  return arguments;
}

// Sends the confirmation with every change, so the refusal on the connection that is also
// production can only come from its being read-only.
TEST_F(RedisCommandsTest, ReadOnlyComesFirstAndNothingIsSent) {
  for (const auto& [name, arguments] : confirmed_changes()) {
    for (std::string_view id : {"ro", "roprod"}) {
      const Reply reply = call(name, with(arguments, id, true));
      EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << name;
      // The console refuses a write while checking the typed command, before it gets to the guard
      // that the other changes use, and so has its own wording.
      const std::string expected =
          name == "redis_command"
              ? error_json(ErrorKind::queryError, "SET changes data, and this connection only allows reads.")
              : error_json(ErrorKind::queryError, kReadOnly);
      EXPECT_EQ(reply.json, expected) << name << " on " << id;
    }
  }
  // A refused change leaves nothing behind: no driver call and no audit entry, since both come
  // after the guards.
  EXPECT_TRUE(calls->empty());
  EXPECT_TRUE(audit->entries().empty());
}

// Runs every change twice without a valid confirmation and then once with it.
TEST_F(RedisCommandsTest, ProductionNeedsConfirmationOfTheseChangesOnly) {
  for (const auto& [name, arguments] : confirmed_changes()) {
    // A missing flag and an explicit false must give the same refusal.
    for (std::optional<bool> confirm : {std::optional<bool>(), std::optional<bool>(false)}) {
      const Reply refused = call(name, with(arguments, "prod", confirm));
      // The detail is the part a program can test for; the message names the connection to the
      // user by its name, Shop, and not by its id.
      const nlohmann::json error = nlohmann::json::parse(refused.json);
      EXPECT_EQ(error.value("detail", ""), "confirm-production") << name;
      EXPECT_EQ(error.value("message", ""), "\u201cShop\u201d is a production connection: confirm this change first.");
    }
  }
  // Checked before the confirmed round, since after it the list could no longer show whether a
  // refused call got through.
  EXPECT_TRUE(calls->empty());
  for (const auto& [name, arguments] : confirmed_changes()) {
    EXPECT_EQ(call(name, with(arguments, "prod", true)).outcome, Reply::Outcome::resolved) << name;
  }
  // One call for each change, in the table's order. The ninth entry would be a change that reached
  // the driver twice or a refused one that got through.
  EXPECT_EQ(*calls, (std::vector<std::string>{"copy_key", "rename_key", "create_key", "edit_value",
                                              "run_command set writable", "set_ttl", "delete_key", "set_value"}));
  // The console's reads ask no confirmation.
  calls->clear();
  EXPECT_EQ(call("redis_command", {{"id", "prod"}, {"line", "get k"}}).json, R"({"class":"read","reply":"OK"})");
  // The note says "writable" although the command only reads, because the flag follows the
  // connection's profile.
  EXPECT_EQ(*calls, (std::vector<std::string>{"run_command get writable"}));
}

// Shows the order inside the console command: the line is judged first and the connection is
// looked up afterwards.
TEST_F(RedisCommandsTest, ConsoleRefusalsComeBeforeTheConnection) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"get \"k", "A quote isn't closed."},
      {"monitor", "MONITOR is not allowed in the console. Pub/sub and MONITOR take over the connection."},
      {"FLUSHALL", "FLUSHALL is not allowed in the console. Emptying a database isn't available from the console."},
      {"select 1",
       "SELECT is not allowed in the console. Switch databases with the database picker: the console runs on the "
       "database it shows."},
      {"", "Type a command, e.g. GET mykey."},
  };
  // With "plain" disconnected, a lookup made too early would show up as "not connected" in place
  // of the expected message.
  registry->remove_live_connection(scoped_key_for_owner("main", "plain"));
  for (std::string_view id : {"plain", "prod"}) {
    for (const auto& [line, message] : refused) {
      // The confirmation is sent along, so on "prod" the missing question can't be what stops the
      // line.
      EXPECT_EQ(call("redis_command", {{"id", id}, {"line", line}, {"confirmProduction", true}}).json,
                error_json(ErrorKind::queryError, message))
          << line;
    }
  }
  EXPECT_TRUE(calls->empty());
  EXPECT_TRUE(audit->entries().empty());
  // The counterpart: a line that passes the check does get to the lookup and fails there. With an
  // unknown id it fails earlier still, at the profile.
  EXPECT_EQ(call("redis_command", {{"id", "plain"}, {"line", "get k"}}).json,
            error_json(ErrorKind::connectionFailed, "not connected"));
  EXPECT_EQ(call("redis_command", {{"id", "nobody"}, {"line", "get k"}}).json,
            error_json(ErrorKind::connectionFailed, "unknown connection"));
}

// The changes are sent without a confirmation and still get this refusal, so they passed the
// profile guards and were stopped by the engine check.
TEST_F(RedisCommandsTest, SqlConnectionsAreRefused) {
  const std::string refusal = error_json(ErrorKind::queryError, "not a Redis connection");
  EXPECT_EQ(call("scan_keys", {{"id", "sql"}, {"pattern", "*"}, {"cursor", 0}}).json, refusal);
  EXPECT_EQ(call("redis_current_db", {{"id", "sql"}}).json, refusal);
  EXPECT_EQ(call("delete_redis_key", {{"id", "sql"}, {"key", "k"}}).json, refusal);
  EXPECT_EQ(call("redis_copy_key", {{"id", "sql"}, {"from", "a"}, {"to", "b"}}).json, refusal);
  EXPECT_EQ(call("redis_command", {{"id", "sql"}, {"line", "get k"}}).json, refusal);
}

// Runs five changes and compares their log entries. Key names must show up in them, values must
// not.
TEST_F(RedisCommandsTest, AuditRecordsNameTheCommandWordsNotTheValues) {
  // "null" is the reply of a command that succeeds and has nothing to return.
  ASSERT_EQ(call("redis_rename_key", {{"id", "plain"}, {"from", "old key"}, {"to", "new"}}).json, "null");
  ASSERT_EQ(
      call("set_redis_value", {{"id", "plain"}, {"key", "k"}, {"value", {{"type", "string"}, {"value", "secret"}}}})
          .json,
      "null");
  // This line and the next differ only in the expiry words, yet the first is recorded as a delete
  // and the second as a write.
  ASSERT_EQ(call("redis_command", {{"id", "plain"}, {"line", "set k secret ex 10"}}).json,
            R"({"class":"write","reply":"OK"})");
  ASSERT_EQ(call("redis_command", {{"id", "plain"}, {"line", "set k secret"}}).json,
            R"({"class":"write","reply":"OK"})");
  ASSERT_EQ(
      call("redis_create_key",
           {{"id", "plain"}, {"key", "n"}, {"value", {{"type", "set"}, {"members", {"m"}}}}, {"ttlSecs", nullptr}})
          .json,
      "null");
  const auto entries = audit->settled_entries();
  // An ASSERT and not an EXPECT, because the loop below uses the index of an entry for the
  // expected list as well.
  ASSERT_EQ(entries.size(), 5u);
  // Each word after the key becomes one question mark: "set k secret ex 10" gives three of them. A
  // name with a space is put in quotes so that it still reads as one word.
  const std::tuple<std::string, AuditClass, std::string> expected[] = {
      {"redis_rename_key", AuditClass::delete_, "RENAME \"old key\""},
      {"set_redis_value", AuditClass::write, "SET k ?"},
      {"redis_command", AuditClass::delete_, "set k ? ? ?"},
      {"redis_command", AuditClass::write, "set k ?"},
      {"redis_create_key", AuditClass::write, "CREATE n"},
  };
  for (std::size_t index = 0; index < entries.size(); ++index) {
    EXPECT_EQ(entries[index].event.action, std::get<0>(expected[index]));
    EXPECT_EQ(entries[index].event.audit_class, std::get<1>(expected[index]));
    EXPECT_EQ(entries[index].event.detail, std::get<2>(expected[index]));
    EXPECT_EQ(entries[index].outcome, AuditOutcome::ok);
  }
  // No " ttl" in the note: the null sent for ttlSecs reached the driver as no lifetime.
  EXPECT_EQ(calls->back(), "create_key");
}

// Covers both ends of an audited change: a driver that fails after the record was opened, and a
// record that can't be opened at all.
TEST_F(RedisCommandsTest, ADriverFailureIsTheReplyAndTheAuditOutcome) {
  ConnectionConfig failing = profile("failing", "Failing", Engine::redis);
  // "plain" is saved again next to the new profile because the last part of the test still needs
  // it.
  save_profiles({profile("plain", "Plain", Engine::redis), failing});
  connect_redis("failing");  // every operation of the stub fails
  const AppError refusal = stub_refusal("edit_value");
  // The driver's error is the reply, without any wrapping, and its message is also the record's
  // error text.
  EXPECT_EQ(call("redis_edit", {{"id", "failing"}, {"key", "k"}, {"edit", {{"op", "zrem"}, {"member", "m"}}}}).json,
            app_error_to_json(refusal).dump());
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event.action, "redis_edit");
  EXPECT_EQ(entries[0].event.detail, "EDIT k");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  EXPECT_EQ(entries[0].error_text, refusal.message);
  // An audit log that can't be written stops the change before the driver.
  audit->refuse_with(AppError::query("audit log unwritable"));
  EXPECT_EQ(call("delete_redis_key", {{"id", "plain"}, {"key", "k"}}).json,
            error_json(ErrorKind::queryError, "audit log unwritable"));
  // "plain" has a recording driver, so the empty list proves that the delete wasn't sent. The
  // failing driver wouldn't have noted anything.
  EXPECT_TRUE(calls->empty());
}

TEST_F(RedisCommandsTest, ArgumentsAreReadStrictly) {
  // Each entry has one thing wrong: a negative or fractional cursor, a fractional lifetime, or a
  // name in the wrong case, "HSET" and "Set" in place of lower case.
  const std::pair<std::string, nlohmann::json> refused[] = {
      {"scan_keys", {{"id", "plain"}, {"pattern", "*"}, {"cursor", -1}}},
      {"scan_keys", {{"id", "plain"}, {"pattern", "*"}, {"cursor", 1.5}}},
      {"redis_create_key",
       {{"id", "plain"}, {"key", "k"}, {"value", {{"type", "string"}, {"value", "v"}}}, {"ttlSecs", 1.5}}},
      {"redis_edit", {{"id", "plain"}, {"key", "k"}, {"edit", {{"op", "HSET"}, {"field", "f"}, {"value", "v"}}}}},
      {"set_redis_value", {{"id", "plain"}, {"key", "k"}, {"value", {{"type", "Set"}, {"members", {}}}}}},
  };
  for (const auto& [name, arguments] : refused) {
    const Reply reply = call(name, arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << name << " " << arguments.dump();
    // Arguments that can't be read are answered with a bare JSON string, unlike the commands' own
    // errors, which are objects with a message.
    EXPECT_TRUE(nlohmann::json::parse(reply.json).is_string()) << reply.json;
  }
  EXPECT_TRUE(calls->empty());
  // The same command with a valid cursor goes through. The 200 is the page size, which the
  // recording driver returns as its cursor.
  EXPECT_EQ(call("scan_keys", {{"id", "plain"}, {"pattern", "*"}, {"cursor", 0}}).json,
            R"({"keys":["k"],"cursor":200})");
}

// The name "a" is both a key and the parent of "a:b", so there is one node for it and its count of
// 2 is the key itself plus one child.
TEST_F(RedisCommandsTest, KeyTreeOfNames) {
  EXPECT_EQ(
      call("build_key_tree", {{"keys", {"a:b", "a"}}}).json,
      R"([{"name":"a","fullKey":"a","children":[{"name":"b","fullKey":"a:b","children":[],"count":1}],"count":2}])");
}

}  // namespace
}  // namespace pelmar
