// The roles commands through the dispatcher, on the scripted engine: the
// profile and connection lookups, the engine gate before any session opens,
// the reply shapes, and the rollback after every read.
#include "roles/roles_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/test_support.hpp"

namespace pelmar {
namespace {

using commands_test::error_json;
using conn_io_test::profile;

// One FakeEngine stands behind the SQL connections made by connect, so its statement log and
// session count cover a whole test. Profiles are saved up front, while a connection exists only
// after a test adds it.
class RolesCommandsFixture : public ::testing::Test {
 protected:
  RolesCommandsFixture() {
    app.states().manage(store);
    app.states().manage(registry);
    EXPECT_TRUE(save_connections_file(store->connections_file(),
                                      {profile("pg", "P"), profile("my", "M", Engine::mysql),
                                       profile("lite", "L", Engine::sqlite), profile("kv", "R", Engine::redis)}));
  }

  // Registers under the owner "main", the window that call speaks for; under another owner the
  // commands would answer "not connected".
  void connect(std::string_view id, SqlEngine kind) {
    registry->insert_live_connection(scoped_key_for_owner("main", id),
                                     LiveConnection(std::make_unique<FakeSqlDriver>(engine, kind)));
  }

  // The label is that of a tab belonging to the window "main", so the lookup reaches the
  // connections registered for that owner.
  Reply call(std::string_view name, const nlohmann::json& arguments) {
    return app.call(name, arguments.dump(), "tab__main__1");
  }

  // The reply can arrive before the rollback is logged, so this polls instead of checking once. It
  // gives up after 2000 waits of 5 ms, about 10 seconds.
  bool wait_for_rollback() {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const auto seen = engine->statements();
      if (std::find(seen.begin(), seen.end(), "ROLLBACK") != seen.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Declared before store, whose initializer uses its path; members are built in this order and
  // destroyed in reverse.
  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  TestApp app{roles_commands()};
};

TEST_F(RolesCommandsFixture, RefusesBeforeOpeningASession) {
  connect("lite", SqlEngine::sqlite);
  // The saved profile of pg-kv is not a Redis one, but its live connection has no SQL driver. The
  // Redis note expected below thus comes from the driver check and not from the profile's engine.
  registry->insert_live_connection(scoped_key_for_owner("main", "pg-kv"),
                                   LiveConnection(std::make_unique<StubKvDriver>()));
  // Here ghost is saved but never connected, while nope is neither, which separates "not
  // connected" from "unknown connection".
  EXPECT_TRUE(save_connections_file(
      store->connections_file(), {profile("pg-kv", "P"), profile("lite", "L", Engine::sqlite), profile("ghost", "G")}));
  const std::string sqlite_note = error_json(
      ErrorKind::queryError, "SQLite has no users, roles or grants: whoever can open the file can do everything.");
  const std::string redis_note = error_json(
      ErrorKind::queryError, "Redis access is set with ACLs (ACL LIST in the console); there are no table grants.");
  const nlohmann::json table = {{"name", "t"}, {"kind", "table"}};
  struct Case {
    const char* command;
    nlohmann::json arguments;
    std::string expected;
  };
  // The three reads are tried on SQLite because each must pass the same gate; the remaining
  // refusals need just one command.
  const Case cases[] = {
      {"roles_principals", {{"id", "lite"}}, sqlite_note},
      {"roles_object_grants", {{"id", "lite"}, {"table", table}}, sqlite_note},
      {"roles_principal_grants", {{"id", "lite"}, {"principal", "x"}}, sqlite_note},
      {"roles_principals", {{"id", "pg-kv"}}, redis_note},
      {"roles_principals", {{"id", "ghost"}}, error_json(ErrorKind::connectionFailed, "not connected")},
      {"roles_principals", {{"id", "nope"}}, error_json(ErrorKind::connectionFailed, "unknown connection")},
  };
  for (const Case& refusal : cases) {
    const Reply reply = call(refusal.command, refusal.arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << refusal.command;
    EXPECT_EQ(reply.json, refusal.expected) << refusal.command << " " << refusal.arguments.dump();
  }
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(RolesCommandsFixture, ReadsInAReadOnlyTransactionAndRollsBackAfterAFailure) {
  connect("my", SqlEngine::mysql);
  // The other catalog queries get no scripted answer and yield no rows, hence the empty principal
  // list below.
  engine->answer("SELECT DATABASE()", value_answer("shop"));
  const Reply principals = call("roles_principals", {{"id", "my"}});
  ASSERT_EQ(principals.outcome, Reply::Outcome::resolved) << principals.json;
  EXPECT_EQ(principals.json, "[]");

  // The name is looked up after the catalog has been read, so this failure happens inside an open
  // transaction.
  const Reply missing = call("roles_principal_grants", {{"id", "my"}, {"principal", "zed"}});
  EXPECT_EQ(missing.json, error_json(ErrorKind::queryError, "no role or user named zed"));
  EXPECT_TRUE(wait_for_rollback());
  const auto seen = engine->statements();
  ASSERT_FALSE(seen.empty());
  // The transaction must open before the first catalog query, even before SELECT DATABASE().
  EXPECT_EQ(seen.front(), "START TRANSACTION READ ONLY");

  // A null schema means the table is named without a database, and the reply shows it as plain
  // "t".
  const nlohmann::json table = {{"schema", nullptr}, {"name", "t"}, {"kind", "table"}};
  const Reply grants = call("roles_object_grants", {{"id", "my"}, {"table", table}});
  ASSERT_EQ(grants.outcome, Reply::Outcome::resolved) << grants.json;
  const nlohmann::json body = nlohmann::json::parse(grants.json);
  EXPECT_EQ(body["table"], "t");
  EXPECT_EQ(body["rows"], nlohmann::json::array());
  // The name in the note is the scripted answer to SELECT DATABASE(), which shows that the value
  // travels from the session to the reply.
  EXPECT_EQ(body["notes"].back(), "Grants are read from information_schema as this account sees them (database shop).");
}

// Nothing is connected in this test, so a script that needed a live connection would fail with
// "not connected".
TEST_F(RolesCommandsFixture, ScriptNeedsOnlyTheSavedProfile) {
  const nlohmann::json request = {{"action", "grant"},
                                  {"privileges", {"select"}},
                                  {"table", {{"schema", "s"}, {"name", "t"}, {"kind", "table"}}},
                                  {"principal", "r"}};
  const Reply script = call("roles_script", {{"id", "pg"}, {"request", request}});
  ASSERT_EQ(script.outcome, Reply::Outcome::resolved) << script.json;
  // Compares just the end, since comment lines precede the statement. The leading line break
  // proves that GRANT starts a line of its own, and "select" comes out in upper case.
  EXPECT_TRUE(
      nlohmann::json::parse(script.json).get<std::string>().ends_with("\nGRANT SELECT ON \"s\".\"t\" TO \"r\";\n"));

  EXPECT_EQ(call("roles_script", {{"id", "nope"}, {"request", request}}).json,
            error_json(ErrorKind::connectionFailed, "unknown connection"));
  // Without the principal the request can't be decoded, so the dispatcher rejects it before
  // roles_script runs.
  nlohmann::json partial = request;
  partial.erase("principal");
  const Reply refused = call("roles_script", {{"id", "pg"}, {"request", partial}});
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_NE(refused.json.find("invalid args `request` for command `roles_script`"), std::string::npos) << refused.json;
  EXPECT_EQ(engine->sessions_opened(), 0);
}

}  // namespace
}  // namespace pelmar
