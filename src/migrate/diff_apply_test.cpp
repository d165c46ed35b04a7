// diff_apply on SQLite through the dispatcher: a token runs once, a failing
// step rolls everything back with the driver's error kept, the audit record
// is written before and completed after, and every refusal before it
// leaves none and runs nothing.
#include "migrate/diff_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "code_objects/object_script.hpp"
#include "commands/test_support.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "migrate/diff_commands.hpp"

namespace pelmar {
namespace {

using commands_test::RecordingAuditLog;

// Each test gets its own folder holding a real SQLite file with one table, keep, plus a saved
// profile and a live connection for the same id, lite. The constructor registers the stores before
// any call, because diff_apply is reached by name through app. Tests can then change the profile
// and the live connection independently.
class DiffApplySqlite : public ::testing::Test {
 protected:
  DiffApplySqlite() {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    // The template argument registers the recorder under the interface type instead of its own
    // class.
    app.states().manage<AuditLog>(audit);
    sqlite_testing::write_fixture(database, "CREATE TABLE keep (id INTEGER);");
    save({});
    connect(false);
  }

  // Rewrites the connections file with this single profile, built afresh each time, so flags set
  // by an earlier call don't carry over. An empty function, as in save({}), leaves the defaults.
  void save(const std::function<void(ConnectionConfig&)>& change) {
    ConnectionConfig lite = conn_io_test::profile("lite", "Shop", Engine::sqlite);
    if (change) change(lite);
    ASSERT_TRUE(save_connections_file(store->connections_file(), {lite}));
  }
  // Uses the same owner and id each time. The refusals test relies on a later call taking the
  // place of the earlier connection.
  void connect(bool read_only) {
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                     LiveConnection(sqlite_testing::connect_driver(database.string(), read_only)));
  }

  // Issues the token directly for owner main, with no diff items and no statement check. That lets
  // a test store text the generator wouldn't emit, or an engine that differs from the live
  // connection's.
  std::string token(std::vector<std::string> statements, SqlEngine engine = SqlEngine::sqlite,
                    ApplyDirection direction = ApplyDirection::migration) {
    std::vector<CheckedStatement> checked;
    for (std::string& text : statements) checked.push_back({std::move(text), false});
    return *issue_apply_token(*results, "main", KeptDiff{{}, "lite", engine}, checked, direction);
  }

  // The label is the calling window, which decides whose tokens the call may spend. It defaults to
  // main, the owner that token() uses.
  Reply apply(const std::string& token_text, std::string_view label = "main", bool confirm = false) {
    return app.call("diff_apply", nlohmann::json{{"token", token_text}, {"confirmProduction", confirm}}.dump(), label);
  }

  // Reads through a new connection of its own, so it sees what was committed to the file and
  // nothing that lives only in the session under test.
  std::vector<std::string> table_names() {
    auto driver = sqlite_testing::connect_driver(database.string());
    auto tables = snapshot_tables(*driver);
    std::vector<std::string> names;
    for (const TableSnap& table : *tables) names.push_back(table.table.name);
    return names;
  }

  // Declared first because database and store are built from its path. Members are destroyed in
  // reverse order, so the folder also outlives them.
  conn_io_test::TestFolder folder;
  std::filesystem::path database = folder.path() / "shop.db";
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();
  TestApp app{migrate_commands()};
};

TEST_F(DiffApplySqlite, RunsOnceAndAuditsBeforeAndAfter) {
  // Issued before the migration token and spent after it, which shows that applying one token
  // leaves another of the same owner usable.
  const std::string down = token({"DROP TABLE keep;"}, SqlEngine::sqlite, ApplyDirection::down);
  const std::string up = token({"CREATE TABLE a (x INTEGER);", "CREATE INDEX a_x ON a (x);"});
  // The token belongs to main, yet a tab of that window may spend it. The refusals test has the
  // opposite case, main-2.
  const Reply applied = apply(up, "tab__main__3");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json;
  const nlohmann::json reply = nlohmann::json::parse(applied.json);
  EXPECT_EQ(reply["statements"], 2);
  EXPECT_EQ(reply["transactional"], true);
  EXPECT_TRUE(reply["elapsedMs"].is_number_unsigned());
  EXPECT_EQ(table_names(), (std::vector<std::string>{"a", "keep"}));
  commands_test::expect_error(apply(up), "queryError", std::string(kTokenGone));

  ASSERT_EQ(apply(down).outcome, Reply::Outcome::resolved);
  EXPECT_EQ(table_names(), (std::vector<std::string>{"a"}));
  // Three calls were made but two entries are expected: the repeated token was refused before the
  // audit.
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].event.action, "diff_apply");
  // The statements are joined with a semicolon and a line break. The first one already ends in a
  // semicolon, hence the double one, and nothing is added after the last.
  EXPECT_EQ(entries[0].event.sql,
            std::optional<std::string>("CREATE TABLE a (x INTEGER);;\nCREATE INDEX a_x ON a (x);"));
  EXPECT_EQ(entries[0].event.detail,
            std::optional<std::string>("schema diff migration: 2 statement(s), one transaction"));
  EXPECT_EQ(entries[1].event.detail,
            std::optional<std::string>("schema diff down script: 1 statement(s), one transaction"));
  EXPECT_EQ(entries[0].outcome, AuditOutcome::ok);
}

TEST_F(DiffApplySqlite, TwoConcurrentAppliesOfOneTokenRunItOnce) {
  const std::string once = token({"CREATE TABLE a (x INTEGER);"});
  // The async policy forces separate threads. With a deferred launch the calls would run one after
  // the other inside get(), and nothing would race.
  auto first = std::async(std::launch::async, [&] { return apply(once); });
  auto second = std::async(std::launch::async, [&] { return apply(once, "tab__main__1"); });
  const std::vector<Reply> replies = {first.get(), second.get()};
  // Either call may win, so the test counts the successes and doesn't name the winner.
  EXPECT_EQ(
      std::ranges::count_if(replies, [](const Reply& reply) { return reply.outcome == Reply::Outcome::resolved; }), 1);
  // Tells a refused loser from one that ran and failed: running CREATE TABLE a twice would also
  // give one success, but would leave two audit entries.
  EXPECT_EQ(audit->settled_entries().size(), 1U);
  EXPECT_EQ(table_names(), (std::vector<std::string>{"a", "keep"}));
}

TEST_F(DiffApplySqlite, FailingStepLeavesTheTargetAsItWas) {
  // Steps 1 and 2 are valid, and step 3 creates a again. The missing a and b afterwards therefore
  // prove a rollback, not just an early stop.
  const std::string failing =
      token({"CREATE TABLE a (x INTEGER);", "CREATE TABLE b (y INTEGER);", "CREATE TABLE a (z INTEGER);"});
  const Reply failed = apply(failing);
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  const nlohmann::json error = nlohmann::json::parse(failed.json);
  EXPECT_EQ(error["message"],
            "Step 3 of 3 failed — everything was rolled back, nothing changed: table a already exists");
  EXPECT_EQ(error["kind"], "queryError");
  EXPECT_EQ(table_names(), (std::vector<std::string>{"keep"}));
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  commands_test::expect_error(apply(failing), "queryError", std::string(kTokenGone));  // used up by the failure
}

TEST_F(DiffApplySqlite, RefusalsRunNothingAndLeaveNoAuditRecord) {
  const std::string production =
      "This is a PRODUCTION connection: the migration needs your explicit confirmation (type the connection's name), "
      "and it wasn't given. Nothing was run.";
  // arrange runs in the loop just before its own apply call, so each case sets up its state there.
  // An empty message means the error only has to mention read-only.
  struct Case {
    const char* name;
    std::function<std::string()> arrange;
    const char* label;
    std::string message;
  };
  const std::string create = "CREATE TABLE a (x INTEGER);";
  const Case cases[] = {
      {"another main window", [&] { return token({create}); }, "main-2", std::string(kTokenGone)},
      {"unknown token", [] { return std::string("00000000-0000-4000-8000-000000000000"); }, "main",
       std::string(kTokenGone)},
      {"engine changed", [&] { return token({create}, SqlEngine::postgres); }, "main",
       "The target connection changed engine since the diff: compare again."},
      {"stored statement fails again", [&] { return token({"DELETE FROM keep;"}); }, "main",
       "A stored statement failed the check again (not a statement the migration generator emits here), so nothing "
       "was run."},
      {"production without confirmation",
       [&] {
         save([](ConnectionConfig& config) { config.is_production = true; });
         return token({create});
       },
       "main", production},
      {"read-only profile",
       [&] {
         // Only the saved profile is read-only here. The live connection is still the writable one
         // from the constructor, so the refusal has to come from the profile.
         save([](ConnectionConfig& config) { config.read_only = true; });
         return token({create});
       },
       "main", ""},
      {"switched to read-only while connected",
       [&] {
         // The reverse of the case before: the profile is reset to writable and the live
         // connection is opened read-only.
         save({});
         connect(true);
         return token({create});
       },
       "main", ""},
  };
  for (const Case& refusal : cases) {
    const Reply reply = apply(refusal.arrange(), refusal.label);
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << refusal.name;
    const nlohmann::json error = nlohmann::json::parse(reply.json);
    if (refusal.message.empty()) {
      EXPECT_NE(error["message"].get<std::string>().find("read-only"), std::string::npos) << refusal.name << error;
    } else {
      EXPECT_EQ(error["message"], refusal.message) << refusal.name;
    }
  }
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(table_names(), (std::vector<std::string>{"keep"}));
  // The same statement goes through once production is confirmed, so the refusals above weren't
  // caused by the statement itself. The last case left a read-only connection, which has to be
  // replaced first.
  save([](ConnectionConfig& config) { config.is_production = true; });
  connect(false);
  EXPECT_EQ(apply(token({create}), "main", true).outcome, Reply::Outcome::resolved);
}

}  // namespace
}  // namespace pelmar
