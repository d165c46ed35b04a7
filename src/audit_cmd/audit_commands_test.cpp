/*
 * Runs the audit commands through a TestApp, JSON in and JSON out, over a chained log in a test
 * folder with a set clock, a keyring in memory and a fake SQL engine. The fixture shares these
 * objects between the app and the test, so a test can add records directly, break a file or lock
 * the keyring and then see what a command answers. Many expectations rest on the clock's start in
 * May 2024, which names the month file 2024-05.jsonl, and on pages coming newest first. The page
 * limits and the commands with no log open are tested without the fixture.
 */
#include "audit_cmd/audit_commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/audit_key.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "audit_cmd/audit_query.hpp"
#include "commands/test_support.hpp"
#include "credentials/memory_store.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;
using Json = nlohmann::json;

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table = commands_test::all_commands();
  for (CommandSpec& spec : audit_commands()) table.push_back(std::move(spec));
  return table;
}

// A key missing from the error reads as an empty string, so it fails the comparison with the reply
// printed instead of throwing.
void expect_error(const Reply& reply, std::string_view kind, std::string_view message) {
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
  const Json error = Json::parse(reply.json);
  EXPECT_EQ(error.value("kind", ""), kind) << reply.json;
  EXPECT_EQ(error.value("message", ""), message) << reply.json;
}

// The query commands and the audit commands over one chained log, as the
// window composes them.
class AuditCommandsTest : public ::testing::Test {
 protected:
  AuditCommandsTest() {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(sessions);
    app.states().manage(running);
    app.states().manage(grants);
    // States are found by the type they are managed as: audit_verify looks up CredentialStore, so
    // the memory keyring goes in as that. The log goes in twice, once as AuditLog and once as the
    // ChainedAuditLog that the audit commands ask for.
    app.states().manage<CredentialStore>(keyring);
    app.states().manage<AuditLog>(log);
    app.states().manage(log);
    EXPECT_TRUE(save_connections_file(store->connections_file(), {commands_test::profile("c1", "Orders")}));
    registry->insert_live_connection(scoped_key_for_owner("main", "c1"),
                                     LiveConnection(std::make_unique<FakeSqlDriver>(engine, SqlEngine::postgres)));
  }

  fs::path folder() const { return data / "audit"; }
  Reply call(std::string_view name, const Json& arguments = Json::object()) { return app.call(name, arguments.dump()); }
  Reply run(std::string_view query_id, std::string_view sql) {
    return call("run_query", {{"id", "c1"}, {"sql", sql}, {"queryId", query_id}, {"tabId", "t1"}});
  }
  // Waits for the run's record to reach the log and the head to follow it.
  Json wait_for_records(std::size_t count) {
    // Up to 2000 tries with pauses of 5 ms, so about ten seconds of waiting. After that the last
    // page is returned as it is, and the caller's own expectations show what is missing.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      Json page = Json::parse(call("audit_query").json);
      if (page["total"] == count && fs::exists(folder() / "head.json")) return page;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return Json::parse(call("audit_query").json);
  }
  // ASSERT_TRUE leaves only this helper: the failure is noted, but the calling test runs on.
  void add_record(AuditEvent event) { ASSERT_TRUE(record_ok(*log, std::move(event))); }

  // The order of these members matters. The log is opened in data's folder and its key callback
  // uses keyring and folder(), so both come before it; app, declared last, is destroyed first.
  TestFolder data;
  TestClock clock{utc(2024y / May / 17, 8h)};
  // The key is made in the keyring at the first record, as the window does.
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<ChainedAuditLog> log = open_audit_log(
      data.path(),
      {clock.clock(), {}, {}, kHeadConfirmPause, [this] { return load_or_make_audit_key(*keyring, folder()); }});
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(data.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TabSessions> sessions = std::make_shared<TabSessions>();
  std::shared_ptr<RunningQueries> running = std::make_shared<RunningQueries>();
  std::shared_ptr<SaveGrants> grants = std::make_shared<SaveGrants>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  TestApp app{command_table()};
};

TEST_F(AuditCommandsTest, RunQueryIsRecordedOnTheChain) {
  engine->answer("update t set a = 1", FakeAnswer{{ResultEvent{ResultEvent::Done{0, 3}}}});
  // The command answers with the query id alone, so the record has to be waited for.
  EXPECT_EQ(run("q1", "update t set a = 1").json, "\"q1\"");
  const Json page = wait_for_records(1);
  const Json& record = page["records"][0];
  EXPECT_EQ(record["action"], "run_query");
  EXPECT_EQ(record["class"], "write");
  EXPECT_EQ(record["connectionId"], "c1");
  EXPECT_EQ(record["name"], "Orders");
  EXPECT_EQ(record["engine"], "postgres");
  EXPECT_EQ(record["rows"], 3);
  EXPECT_EQ(record["outcome"], "ok");
  EXPECT_EQ(record["seq"], 1);
  const Reply verified = call("audit_verify");
  EXPECT_EQ(Json::parse(verified.json)["ok"], true) << verified.json;
}

TEST_F(AuditCommandsTest, AuditedCommandsRefuseWhileTheLogCantBeWritten) {
  // A plain file in the folder's place makes every write beneath it fail with "Not a directory",
  // also for root, whom permission bits wouldn't stop.
  write_bytes(folder(), "a file where the folder belongs");
  const std::string message =
      "Pelmar couldn't write its audit log (Not a directory), so this wasn't run. Check the "
      "permissions of " +
      folder().string() + " or turn the audit log off in Settings \u2192 Safety.";
  expect_error(run("q1", "update t set a = 1"), "queryError", message);
  expect_error(call("kill_server_session", {{"id", "c1"}, {"sessionId", "42"}}), "queryError", message);
  EXPECT_TRUE(engine->statements().empty());
}

TEST_F(AuditCommandsTest, SettingsChangesAreRecordedBeforeTheyTakeEffect) {
  EXPECT_EQ(call("audit_settings").json,
            R"({"enabled":true,"includeReads":false,"includeAgentReads":true,"retentionDays":365})");
  // One day outside either bound. The range is checked before anything is written, hence no folder
  // afterwards.
  for (int days : {29, 3651}) {
    expect_error(call("set_audit_settings", {{"settings", {{"retentionDays", days}}}}), "queryError",
                 "Keep the audit log for 30 to 3650 days.");
  }
  EXPECT_FALSE(fs::exists(folder()));
  // Fields left out take their defaults, so an empty object equals the current settings and
  // returns early.
  EXPECT_EQ(call("set_audit_settings", {{"settings", Json::object()}}).json, call("audit_settings").json);
  EXPECT_FALSE(fs::exists(folder())) << "unchanged settings write nothing";

  EXPECT_EQ(call("set_audit_settings", {{"settings", {{"enabled", false}}}}).json,
            R"({"enabled":false,"includeReads":false,"includeAgentReads":true,"retentionDays":365})");
  const Json page = Json::parse(call("audit_query").json);
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["records"][0]["action"], "audit_settings");
  EXPECT_EQ(page["records"][0]["class"], "audit");
  EXPECT_EQ(page["records"][0]["detail"],
            "enabled true\u2192false, includeReads false\u2192false, includeAgentReads true\u2192true, "
            "retentionDays 365\u2192365");
  EXPECT_EQ(call("audit_settings").json,
            R"({"enabled":false,"includeReads":false,"includeAgentReads":true,"retentionDays":365})");
  // Both bounds are accepted, and each step is a change (365 to 30, then 30 to 3650), so two
  // records join the first: 3 in all.
  for (int days : {30, 3650}) {
    const Reply accepted = call("set_audit_settings", {{"settings", {{"enabled", false}, {"retentionDays", days}}}});
    EXPECT_EQ(accepted.outcome, Reply::Outcome::resolved) << accepted.json;
  }
  EXPECT_EQ(Json::parse(call("audit_query").json)["total"], 3) << "each change is recorded, the log on or off";

  // Turning it back on while nothing can be written: the log stays off.
  fs::create_directory(folder() / "2024-05.jsonl.tmp");
  fs::rename(folder() / "2024-05.jsonl", folder() / "2024-05.jsonl.tmp" / "moved");
  // The month file's name now belongs to a folder with the old file inside, so appending fails
  // while settings.json can still be written. That reaches the branch that sets the settings back.
  fs::rename(folder() / "2024-05.jsonl.tmp", folder() / "2024-05.jsonl");
  const Reply refused = call("set_audit_settings", {{"settings", Json::object()}});
  expect_error(refused, "internal",
               "couldn't write the audit log: " + (folder() / "2024-05.jsonl").string() +
                   ": Is a directory; the settings stay as they were");
  EXPECT_EQ(Json::parse(call("audit_settings").json)["enabled"], false);
  // A string where a boolean belongs is refused while the arguments are decoded, before
  // set_audit_settings runs.
  const Reply bad = call("set_audit_settings", {{"settings", {{"enabled", "yes"}}}});
  EXPECT_EQ(bad.outcome, Reply::Outcome::rejected);
  EXPECT_NE(bad.json.find("invalid args `settings` for command `set_audit_settings`"), std::string::npos) << bad.json;
}

// Runs `change` in a child process that can't write the audit folder (the
// folder read-only, and the child not root); answers the error message.
std::string message_from_read_only_child(const fs::path& data_dir, const fs::path& audit_folder,
                                         const std::function<std::string()>& change) {
  fs::permissions(data_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(audit_folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Root ignores permission bits, so a child running as root gives up that user first. If it
    // can't, it exits without a message and the caller's check of the text fails.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    const std::string message = change();
    const bool sent = ::write(pipe_ends[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char buffer[4096];
  // Reads to the end of the pipe, which comes only once every write end is closed; that is why the
  // parent has closed its own above.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::permissions(audit_folder, fs::perms::owner_write, fs::perm_options::add);
  return message;
}

// A change that can't be kept, or whose record can't be written, leaves the
// settings as they were and no ok record; the error names the file.
TEST_F(AuditCommandsTest, SettingsChangeOnAReadOnlyOrFullFolderLeavesNoOkRecord) {
  add_record(write_event());
  const fs::path month = folder() / "2024-05.jsonl";
  const AuditSettings wanted{true, false, true, 401};

  const std::string read_only = message_from_read_only_child(data.path(), folder(), [&] {
    auto saved = save_audit_settings(*log, AuditActor::gui(), wanted);
    return saved ? std::string("saved") : saved.error().message;
  });
  EXPECT_TRUE(
      read_only.starts_with("couldn't save the audit settings to " + (folder() / "settings.json").string() + ": "))
      << read_only;

  // A link planted for the month file is never written through (to a full device here).
  fs::rename(month, folder() / "kept");
  // The link is refused when the file is opened: "Too many levels of symbolic links" is the text
  // of ELOOP, which open gives for a link under O_NOFOLLOW. Had the link been followed, writing to
  // /dev/full would have failed with "No space left on device".
  fs::create_symlink("/dev/full", month);
  auto full = save_audit_settings(*log, AuditActor::gui(), wanted);
  // remove takes away the link, not what it points to. The real month file is back before the
  // ASSERT, which could end the test.
  fs::remove(month);
  fs::rename(folder() / "kept", month);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "couldn't write the audit log: " + month.string() +
                                      ": Too many levels of symbolic links; the settings stay as they were");

  // No settings file existed before the change, so setting back means deleting the one just
  // written.
  EXPECT_FALSE(fs::exists(folder() / "settings.json")) << "the defaults stand";
  // The read-only child's log holds the files its parent opened: it may
  // record the refused change, never an ok one.
  const Json page = Json::parse(call("audit_query").json);
  EXPECT_EQ(page["records"].back()["action"], "run_query");
  for (const Json& record : page["records"]) {
    if (record["action"] == "audit_settings") {
      EXPECT_EQ(record["outcome"], "error") << record.dump();
    }
  }
}

TEST_F(AuditCommandsTest, ShorterRetentionSweepsAtTheNextRecord) {
  add_record(write_event());
  // February's last day is 78 days before the clock's 17 May: inside the default 365 days, outside
  // the 30 set next.
  write_bytes(folder() / "2024-02.jsonl", "");
  ASSERT_EQ(call("set_audit_settings", {{"settings", {{"retentionDays", 30}}}}).outcome, Reply::Outcome::resolved);
  EXPECT_TRUE(fs::exists(folder() / "2024-02.jsonl")) << "the change itself doesn't sweep";
  add_record(write_event());
  EXPECT_FALSE(fs::exists(folder() / "2024-02.jsonl"));
  // From oldest to newest the log holds the first write, the settings change, the sweep and the
  // second write, so the sweep is second from the top.
  const Json page = Json::parse(call("audit_query").json);
  EXPECT_EQ(page["records"][1]["detail"], "removed 2024-02.jsonl by retention (30 days)");
}

TEST_F(AuditCommandsTest, QueryFiltersAndPagesNewestFirst) {
  // Three records to tell the filters apart: 1 is a guarded GUI write in May, 2 an agent's read
  // outside production on 1 June, 3 another agent's write on c2 at the same time.
  AuditEvent guarded = write_event("apply");
  guarded.actor = AuditActor::gui_guarded();
  guarded.sql = "UPDATE orders SET total = 1 WHERE id = 2";
  add_record(guarded);
  clock.set(utc(2024y / June / 1));
  AuditEvent agent = write_event("tool");
  agent.actor = AuditActor::mcp("cursor");
  agent.is_production = false;
  agent.audit_class = AuditClass::read;
  add_record(agent);
  AuditEvent other = write_event("run_query");
  other.actor = AuditActor::mcp("x");
  other.connection_id = "c2";
  add_record(other);

  auto seqs = [&](const Json& arguments) {
    std::vector<int> found;
    const Reply reply = call("audit_query", arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << arguments.dump() << reply.json;
    if (reply.outcome != Reply::Outcome::resolved) return found;
    const Json page = Json::parse(reply.json);
    for (const Json& record : page["records"]) found.push_back(record["seq"]);
    return found;
  };
  using Seqs = std::vector<int>;
  EXPECT_EQ(seqs(Json::object()), (Seqs{3, 2, 1}));
  EXPECT_EQ(seqs({{"filter", nullptr}}), (Seqs{3, 2, 1}));
  EXPECT_EQ(seqs({{"filter", Json::object()}}), (Seqs{3, 2, 1}));
  EXPECT_EQ(seqs({{"filter", {{"actor", "mcp"}}}}), (Seqs{3, 2}));
  // The kind of actor is matched as a whole: mcp finds both agents whatever their names, mc finds
  // none, and gui finds the guarded actor too.
  EXPECT_EQ(seqs({{"filter", {{"actor", "mc"}}}}), Seqs{});
  EXPECT_EQ(seqs({{"filter", {{"actor", "gui"}}}}), Seqs{1});
  EXPECT_EQ(seqs({{"filter", {{"connectionId", "c2"}}}}), Seqs{3});
  EXPECT_EQ(seqs({{"filter", {{"class", "read"}}}}), Seqs{2});
  EXPECT_EQ(seqs({{"filter", {{"productionOnly", true}}}}), (Seqs{3, 1}));
  EXPECT_EQ(seqs({{"filter", {{"productionOnly", false}}}}), (Seqs{3, 2, 1}));
  // Words are looked for one by one, ignoring case and the blanks between them: orders and WHERE
  // both occur in the first statement, though not side by side. Blanks alone hold no word and so
  // match all.
  EXPECT_EQ(seqs({{"filter", {{"text", "ORDERS  where"}}}}), Seqs{1});
  EXPECT_EQ(seqs({{"filter", {{"text", "   "}}}}), (Seqs{3, 2, 1}));
  // Records 2 and 3 carry exactly this time: from includes its bound and to excludes it, so
  // adjoining ranges share no record.
  EXPECT_EQ(seqs({{"filter", {{"from", "2024-06-01T00:00:00.000Z"}}}}), (Seqs{3, 2}));
  EXPECT_EQ(seqs({{"filter", {{"to", "2024-06-01T00:00:00.000Z"}}}}), Seqs{1});
  EXPECT_EQ(seqs({{"filter", {{"from", "2024-06-01"}}}}), (Seqs{3, 2}));
  // A filter may also be an array of its values in order. The null leaves the first open, mcp
  // keeps 3 and 2, and write keeps 3.
  EXPECT_EQ(seqs({{"filter", Json::array({nullptr, "mcp", "write"})}}), Seqs{3});
  EXPECT_EQ(seqs({{"limit", 0}}), Seqs{3});
  EXPECT_EQ(seqs({{"offset", 1}, {"limit", 1}}), Seqs{2});

  const Json past_end = Json::parse(call("audit_query", {{"offset", 3}}).json);
  EXPECT_TRUE(past_end["records"].empty());
  EXPECT_EQ(past_end["total"], 3);
  // Null stands for an absent filter, but not for the boolean inside it; a negative limit doesn't
  // fit the unsigned argument.
  EXPECT_EQ(call("audit_query", {{"filter", {{"productionOnly", nullptr}}}}).outcome, Reply::Outcome::rejected);
  EXPECT_EQ(call("audit_query", {{"limit", -1}}).outcome, Reply::Outcome::rejected);
}

TEST(AuditPage, LimitsAreHeldWithinBounds) {
  std::vector<Record> records(1500);
  // Without a limit a page holds 200 records; 5000 is cut to 1000, and 0 is raised to 1. Offset
  // 1499 is the last of the 1500 records, and total still counts them all.
  EXPECT_EQ(audit_page(records, std::nullopt, std::nullopt).records.size(), 200u);
  EXPECT_EQ(audit_page(records, std::nullopt, 5000).records.size(), 1000u);
  EXPECT_EQ(audit_page(records, 1499, 0).records.size(), 1u);
  EXPECT_EQ(audit_page(records, 1499, 0).total, 1500u);
}

TEST_F(AuditCommandsTest, CsvExportNeedsAFreshSaveGrantAndDefusesFormulas) {
  // The leading = would make a spreadsheet run the cell as a formula. The export puts an
  // apostrophe before it, then quotes the field and doubles its inner quotes, giving
  // "'=HYPERLINK(""x"")".
  AuditEvent event = write_event("=HYPERLINK(\"x\")");
  event.detail = "a, b";
  add_record(event);
  AuditEvent bare = new_audit_event(AuditActor::gui(), "audit_settings", AuditClass::audit);
  add_record(bare);

  const std::string path = (data / "out.csv").string();
  expect_error(call("audit_export_csv", {{"path", path}}), "queryError",
               "Refusing to write " + path + ": files can only be saved to a location chosen in the Save dialog.");
  EXPECT_FALSE(fs::exists(path));
  remember_dialog_path(*grants, path);
  EXPECT_EQ(call("audit_export_csv", {{"path", path}}).json, "2");
  const std::string csv = read_bytes(path);
  const Json page = Json::parse(call("audit_query").json);
  const std::string first_hash = page["records"][1]["hash"];
  const std::string second_hash = page["records"][0]["hash"];
  EXPECT_EQ(
      csv,
      "seq,time,actor,connection,production,engine,action,class,outcome,rows,duration_ms,sql,detail,error,hash\r\n"
      "2,2024-05-17T08:00:00.000Z,gui,,false,,audit_settings,audit,ok,1,0,,,," +
          second_hash +
          "\r\n"
          "1,2024-05-17T08:00:00.000Z,gui,Orders,true,postgres,\"'=HYPERLINK(\"\"x\"\")\",write,ok,1,0,"
          "update t set a = 1,\"a, b\",," +
          first_hash + "\r\n");
  // The first export used the grant up; the same path needs a new one.
  expect_error(call("audit_export_csv", {{"path", path}}), "queryError",
               "Refusing to write " + path + ": files can only be saved to a location chosen in the Save dialog.");

  remember_dialog_path(*grants, path);
  EXPECT_EQ(call("audit_export_csv", {{"path", path}, {"filter", {{"actor", "nobody"}}}}).json, "0");
  EXPECT_EQ(
      read_bytes(path),
      "seq,time,actor,connection,production,engine,action,class,outcome,rows,duration_ms,sql,detail,error,hash\r\n");
}

TEST_F(AuditCommandsTest, VerifyAnswersItsReport) {
  // Nothing has been recorded yet, so there are no files and no sequence numbers to report, and
  // that counts as ok.
  EXPECT_EQ(call("audit_verify").json,
            R"({"ok":true,"records":0,"firstSeq":null,"lastSeq":null,"files":[],"startsAfterRetention":false,)"
            R"("problems":[],"unfinished":[]})");
  add_record(write_event());
  fs::remove(folder() / "head.json");
  EXPECT_EQ(call("audit_verify").json,
            R"({"ok":false,"records":1,"firstSeq":1,"lastSeq":1,"files":["2024-05.jsonl"],)"
            R"("startsAfterRetention":false,"problems":["the chain head (head.json) is missing"],"unfinished":[]})");
}

// Nothing is recorded unsealed: without a keyring that gives the key the
// audited command doesn't run, and verification says what it couldn't check.
TEST_F(AuditCommandsTest, WithoutTheKeyNothingAuditedRunsAndVerificationSaysSo) {
  keyring->fail_with(MemoryCredentialStore::Operation::open, "the default keyring is locked");
  expect_error(run("q1", "update t set a = 1"), "queryError",
               "Pelmar couldn't write its audit log (Could not read the audit key. Could not open the Secret Service "
               "keyring: the default keyring is locked), so this wasn't run. Check the permissions of " +
                   folder().string() + " or turn the audit log off in Settings \u2192 Safety.");
  EXPECT_TRUE(engine->statements().empty());
  // The key is needed before the first record is written, so a locked keyring stops the command
  // itself and leaves no month file.
  EXPECT_FALSE(fs::exists(folder() / "2024-05.jsonl"));

  keyring->clear_failures();
  add_record(write_event());
  EXPECT_TRUE(keyring->secret(audit_key_secret_key(read_audit_key_id(folder()).value().value())));
  EXPECT_EQ(Json::parse(call("audit_verify").json)["ok"], true);
  keyring->fail_with(MemoryCredentialStore::Operation::open, "the default keyring is locked");
  // Verification still answers with a report: the reason from read_audit_key ends up in the text
  // of the problem, one entry for the run of records from 1 on.
  const Json report = Json::parse(call("audit_verify").json);
  EXPECT_EQ(report["problems"],
            Json::array({"2024-05.jsonl:1: the records from 1 on are sealed with the audit key, and their seals "
                         "weren't checked: Could not read the audit key. Could not open the Secret Service keyring: "
                         "the default keyring is locked"}));
}

TEST(AuditCommandsWithoutLog, AnswerThatTheLogIsntOpen) {
  // No state is managed here, so looking up the log gives null. The three commands need no
  // arguments, which lets an empty call reach that check.
  TestApp app{audit_commands()};
  for (const char* name : {"audit_query", "audit_verify", "audit_settings"})
    expect_error(app.call(name), "internal", "the audit log isn't open");
}

}  // namespace
}  // namespace pelmar::audit
