/*
 * Calls the connection commands by name with JSON arguments through TestApp, then checks both the
 * reply and what is left in the stores. The fixture registers the states the commands need and
 * keeps shared pointers to most of them, so a test can seed data, grant paths, plant failures and
 * look at the result behind the commands' back. MapCache and HistoryStore are optional to the
 * commands and are registered only by the tests about them. Much of the checking is about what
 * must not change: a neighbouring connection, the list after a failure, or a grant that was not
 * used.
 */
#include "conn_io/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "atomic_file/atomic_file.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/pending_imports.hpp"
#include "conn_io/test_support.hpp"
#include "credentials/memory_store.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "history/history_store.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "shell_commands/grants.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using conn_io_test::profile;
using conn_io_test::read_file;
using conn_io_test::TestFolder;
using conn_io_test::write_file;
using Operation = MemoryCredentialStore::Operation;

// Writes the flag into an atomic that the test owns too, because the driver itself is moved into
// the registry and is out of the test's reach.
class FakeSqlDriver : public StubSqlDriver {
 public:
  explicit FakeSqlDriver(std::shared_ptr<std::atomic<bool>> read_only) : read_only_(std::move(read_only)) {}
  void set_read_only(bool on) override { *read_only_ = on; }

 private:
  std::shared_ptr<std::atomic<bool>> read_only_;
};

using FakeKvDriver = StubKvDriver;

// Its destructor adds one to a counter shared with the test, so the count can still be read once
// the session is gone.
class FakeSession : public StubSqlSession {
 public:
  explicit FakeSession(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  ~FakeSession() override { ++*closed_; }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
};

// Replies are compared as exact text, so expected profiles have to be written here in the same
// compact form that the commands answer with.
std::string compact(const ConnectionConfig& config) { return *record::to_compact_json(config); }
std::string compact(const std::vector<ConnectionConfig>& list) { return *record::to_compact_json(list); }

// For errors the commands return themselves, which are sent as a structured object. Arguments that
// can't be read are rejected with plain text instead, see Reply::rejected_text in the tests below.
Reply error_reply(const AppError& error) { return Reply::rejected_error(error); }

// Prints the JSON when the outcome differs, since that is where an unexpected rejection has its
// message.
void expect_reply(const Reply& reply, const Reply& expected) {
  EXPECT_EQ(reply.outcome, expected.outcome) << reply.json;
  EXPECT_EQ(reply.json, expected.json);
}

class ConnectionCommands : public ::testing::Test {
 protected:
  ConnectionCommands() {
    auto& states = app_.states();
    states.manage(store_);
    states.manage(pending_);
    // The commands ask for the credential store by its base type, so the pointer is converted
    // before it is registered.
    states.manage(std::shared_ptr<CredentialStore>(credentials_));
    states.manage(open_grants_);
    states.manage(save_grants_);
    states.manage(registry_);
    states.manage(sessions_);
    // Needed by delete_connection. No member is kept for it because no test looks into it.
    states.manage(std::make_shared<TunnelMap>());
  }

  Reply call(std::string_view name, std::string_view arguments, std::string_view label = "main") {
    return app_.call(name, arguments, label);
  }

  // `secrets` is a piece of JSON without braces that is pasted in after the config, so it must
  // hold at least one key; an empty one would leave a trailing comma.
  Reply save(const ConnectionConfig& config, std::string_view secrets = R"("password":null,"sshSecret":null)") {
    return call("save_connection", fmt::format(R"({{"config":{},{}}})", compact(config), secrets));
  }

  // Reads the list file directly, so checks on the other commands don't depend on
  // list_connections. A list that can't be loaded is recorded as a failure and comes back empty.
  std::vector<ConnectionConfig> saved() {
    auto list = load_connections(store_->connections_file());
    EXPECT_TRUE(list) << list.error().message;
    return list ? *list : std::vector<ConnectionConfig>{};
  }

  // Replaces the whole list, so a second seed in a test drops the first one's profiles. The ASSERT
  // leaves only this function: the calling test goes on with the failure recorded.
  void seed(const std::vector<ConnectionConfig>& list) { ASSERT_TRUE(save_connections_file(connections_file(), list)); }
  fs::path connections_file() const { return store_->connections_file(); }

  // Declared first because the store is built from its path, and so that it is destroyed after
  // everything that may still use the folder.
  TestFolder folder_;
  std::shared_ptr<ConnectionStore> store_ = std::make_shared<ConnectionStore>(folder_.path());
  std::shared_ptr<PendingConnectionImports> pending_ = std::make_shared<PendingConnectionImports>();
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<OpenGrants> open_grants_ = std::make_shared<OpenGrants>();
  std::shared_ptr<SaveGrants> save_grants_ = std::make_shared<SaveGrants>();
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TabSessions> sessions_ = std::make_shared<TabSessions>();
  TestApp app_{connection_commands()};  // last: its tasks stop before the states go
};

// ---- list and save -------------------------------------------------------------------------

TEST_F(ConnectionCommands, ListAnswersTheSavedOrder) {
  // Before anything is saved the answer is an empty list, not an error.
  expect_reply(call("list_connections", "{}"), Reply::resolved("[]"));
  // Seeded with "b" before "a", so an answer sorted by id or name would not match.
  seed({profile("b", "B"), profile("a", "A")});
  expect_reply(call("list_connections", "{}"), Reply::resolved(compact(saved())));
  // The comparison above takes its expected text from the file as well; this line pins the order
  // itself.
  EXPECT_EQ(saved()[0].id, "b");
}

TEST_F(ConnectionCommands, SaveDropsTheDataMapsOfThatConnectionOnly) {
  auto maps = std::make_shared<MapCache>();
  app_.states().manage(maps);
  // Map keys are a label, a colon and the connection id. Two labels share c1, and both have to
  // lose their map, while c2 keeps its own.
  for (const char* key : {"main:c1", "win-2:c1", "main:c2"}) datamap_testing::keep_empty_map(*maps, key);
  expect_reply(save(profile("c1", "Main")), Reply::resolved("null"));
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:c1"));
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "win-2:c1"));
  EXPECT_TRUE(datamap_testing::keeps_map(*maps, "main:c2"));
}

TEST_F(ConnectionCommands, SaveKeepsSecretsOnlyInTheCredentialStore) {
  auto config = profile("c1", "Main");
  // Also puts a `password` inside the profile, where none belongs. The call still succeeds, but
  // the value "inside" must reach neither the credential store nor the disk.
  const std::string with_secret_inside = R"({"config":{"id":"c1","name":"Main","engine":"postgres","color":"gray",)"
                                         R"("isProduction":false,"password":"inside"},"password":"pw-1",)"
                                         R"("sshSecret":"phrase"})";
  expect_reply(call("save_connection", with_secret_inside), Reply::resolved("null"));
  EXPECT_EQ(saved(), std::vector<ConnectionConfig>{config});
  EXPECT_EQ(credentials_->secrets(),
            (std::map<std::string, std::string, std::less<>>{{"c1", "pw-1"}, {"c1.ssh", "phrase"}}));
  // The backup is a second copy of the list on disk, so it is searched as well.
  for (const fs::path& file : {connections_file(), atomic_file::backup_path(connections_file())}) {
    const std::string text = read_file(file);
    for (std::string_view secret : {"pw-1", "phrase", "inside"}) EXPECT_EQ(text.find(secret), std::string::npos);
  }

  // The cases run in order on one store, so each expected pair is what the earlier ones left.
  // Null, empty and absent values keep "pw-1" and "phrase"; then "pw-2" replaces the password
  // alone, and the last case replaces the passphrase while "pw-2" stays.
  const struct {
    std::string_view secrets;
    std::string_view password;
    std::string_view ssh_secret;
  } cases[] = {
      {R"("password":null,"sshSecret":null)", "pw-1", "phrase"},
      {R"("password":"","sshSecret":"")", "pw-1", "phrase"},
      {"", "pw-1", "phrase"},
      {R"("password":"pw-2","sshSecret":null)", "pw-2", "phrase"},
      {R"("password":null,"sshSecret":"phrase-2")", "pw-2", "phrase-2"},
  };
  for (const auto& test : cases) {
    // An empty `secrets` stands for both keys being left out, which the `save` helper can't
    // express.
    const std::string arguments = test.secrets.empty()
                                      ? fmt::format(R"({{"config":{}}})", compact(config))
                                      : fmt::format(R"({{"config":{},{}}})", compact(config), test.secrets);
    expect_reply(call("save_connection", arguments), Reply::resolved("null"));
    EXPECT_EQ(credentials_->secret("c1"), test.password) << test.secrets;
    EXPECT_EQ(credentials_->secret("c1.ssh"), test.ssh_secret) << test.secrets;
  }
}

TEST_F(ConnectionCommands, SaveMovesTheProfileToTheEnd) {
  // The id "a" is in the list twice. Saving it drops both entries and appends the new one, so a,
  // b, a becomes b, a.
  seed({profile("a", "A"), profile("b", "B"), profile("a", "A twice")});
  auto changed = profile("a", "Renamed", Engine::mysql);
  expect_reply(save(changed), Reply::resolved("null"));
  EXPECT_EQ(saved(), (std::vector<ConnectionConfig>{profile("b", "B"), changed}));
}

TEST_F(ConnectionCommands, SaveChecksTheContextFileAgainstTheOpenDialog) {
  const Reply refused = error_reply(AppError::query(
      "Choose the assistant's context file with “Load file…” — only a file picked in that dialog can be used."));
  auto config = profile("c1", "Main");
  // Steps build on each other, and `stored` is what the list holds afterwards, also after a
  // refusal. The second step is granted and stores the trimmed path; the third and fourth need no
  // grant because, once trimmed, they equal the stored path. The fifth names another file and is
  // refused, leaving the old path, and the blanks in the last one clear the field.
  const struct {
    std::optional<std::string> sent;
    std::optional<std::string> granted;
    std::optional<Reply> refusal;
    std::optional<std::string> stored;
  } steps[] = {
      {"/notes/defs.md", std::nullopt, refused, std::nullopt},
      {"  /notes/defs.md ", "/notes/defs.md", std::nullopt, "/notes/defs.md"},
      {"/notes/defs.md", std::nullopt, std::nullopt, "/notes/defs.md"},  // unchanged: no grant needed
      {" /notes/defs.md", std::nullopt, std::nullopt, "/notes/defs.md"},
      {"/notes/other.md", std::nullopt, refused, "/notes/defs.md"},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    if (step.granted) remember_dialog_path(*open_grants_, *step.granted);
    config.assistant.context_file = step.sent;
    const Reply reply = save(config, R"("password":"pw","sshSecret":null)");
    expect_reply(reply, step.refusal.value_or(Reply::resolved("null")));
    const auto list = saved();
    const auto* stored = find_connection(list, "c1");
    // A profile that isn't saved and one without a context file both read as nullopt here. The
    // first step is the former case: its refusal kept the whole profile out.
    EXPECT_EQ(stored ? stored->assistant.context_file : std::nullopt, step.stored) << step.sent.value_or("(none)");
  }
  // The single grant was used up by the second step, so the steps after it passed on the unchanged
  // path and not on a leftover grant.
  EXPECT_EQ(open_grants_->size(), 0U);
}

TEST_F(ConnectionCommands, SaveFailuresWriteNothingFurther) {
  // One character above the limit of 1280 that the error names.
  const std::string too_long(1281, 'x');
  expect_reply(save(profile("c1", "Main"), fmt::format(R"("password":"{}","sshSecret":null)", too_long)),
               error_reply(AppError::query(
                   "This secret is 1281 characters long — too long for the Secret Service keyring (max 1280 "
                   "characters). Use a shorter password or passphrase (for an SSH key, choose the key file instead "
                   "of pasting it).")));
  EXPECT_FALSE(fs::exists(connections_file()));

  // Planted on the SSH key only. The password is saved first and succeeds, so the command fails
  // halfway through the secrets and before the list is written.
  credentials_->fail_with(Operation::save, "keyring gone", "c1.ssh");
  expect_reply(
      save(profile("c1", "Main"), R"("password":"pw","sshSecret":"s")"),
      error_reply(AppError::internal("Could not save the secret in the Secret Service keyring: keyring gone")));
  EXPECT_EQ(credentials_->secret("c1"), "pw") << "a password stored before the failure stays stored";
  EXPECT_FALSE(fs::exists(connections_file()));

  // No save has succeeded so far, so there is no backup to load from. The command has to refuse
  // and leave the damaged file just as it is, not replace it with a list of one.
  write_file(connections_file(), "not json");
  credentials_->clear_failures();
  const Reply damaged = save(profile("c2", "Other"));
  EXPECT_EQ(damaged.outcome, Reply::Outcome::rejected);
  EXPECT_NE(damaged.json.find("is corrupted and has no usable backup"), std::string::npos) << damaged.json;
  EXPECT_EQ(read_file(connections_file()), "not json");
}

// A folder where the list belongs: the list comes from the copy, and a
// save says which file it couldn't write.
TEST_F(ConnectionCommands, SaveOverAFolderNamesTheFile) {
  // Seeding also leaves the copy that the list is read from once a folder has taken the file's
  // place.
  seed({profile("a", "A")});
  fs::remove(connections_file());
  fs::create_directory(connections_file());
  // Loading has to work here: save_connection loads the list first, so otherwise the save below
  // would stop there and never reach the write this test is about.
  expect_reply(call("list_connections", "{}"), Reply::resolved(compact(std::vector{profile("a", "A")})));
  const Reply refused = save(profile("b", "B"));
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  // Only the message is compared, with the absolute path in it, so the other fields of the error
  // are left open.
  EXPECT_EQ(nlohmann::json::parse(refused.json).value("message", ""),
            fs::absolute(connections_file()).string() + " can't be written: Is a directory")
      << refused.json;
}

TEST_F(ConnectionCommands, SaveRefusesMalformedArguments) {
  // These are rejected while the arguments are being read, before save_connection runs, hence the
  // plain text replies. Port 65536 is one above the largest u16, 65535, and "Agent" fails because
  // variant names are case-sensitive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"config":{"id":"c","name":"n","engine":"postgres","color":"gray"}})",
       "invalid args `config` for command `save_connection`: missing field `isProduction`"},
      {R"({"config":null})",
       "invalid args `config` for command `save_connection`: invalid type: null, expected struct "
       "ConnectionConfig"},
      {R"({"config":{"id":"c","name":"n","engine":"postgres","color":"gray","isProduction":false,"port":65536}})",
       "invalid args `config` for command `save_connection`: invalid value: integer `65536`, expected u16"},
      {R"({"config":{"id":"c","name":"n","engine":"postgres","color":"gray","isProduction":false,)"
       R"("ssh":{"host":"h","port":22,"username":"u","auth":"Agent"}}})",
       "invalid args `config` for command `save_connection`: unknown variant `Agent`, expected one of `password`, "
       "`key`, `agent`"},
      {R"({"config":{"id":"c","name":"n","engine":"postgres","color":"gray","isProduction":false},"password":5})",
       "invalid args `password` for command `save_connection`: invalid type: integer `5`, expected a string"},
      {"{}",
       "invalid args `config` for command `save_connection`: command save_connection missing required key config"},
  };
  for (const auto& [arguments, message] : cases) {
    expect_reply(call("save_connection", arguments), Reply::rejected_text(message));
  }
  // Checked once after all the cases: none of them may have left a list file or a secret.
  EXPECT_FALSE(fs::exists(connections_file()));
  EXPECT_TRUE(credentials_->secrets().empty());
}

TEST_F(ConnectionCommands, SavePushesReadOnlyIntoEveryLiveSqlConnection) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto elsewhere = std::make_shared<std::atomic<bool>>(false);
  // Two SQL connections under different labels share c1 and must both follow the flag. The
  // key-value connection under c1 has no flag to watch and must simply not get in the way, while
  // c10 would be caught by a match on the beginning of the id.
  registry_->insert_live_connection("main:c1", LiveConnection(std::make_unique<FakeSqlDriver>(first)));
  registry_->insert_live_connection("main-2:c1", LiveConnection(std::make_unique<FakeSqlDriver>(second)));
  registry_->insert_live_connection("main-3:c1", LiveConnection(std::make_unique<FakeKvDriver>()));
  registry_->insert_live_connection("main:c10", LiveConnection(std::make_unique<FakeSqlDriver>(elsewhere)));
  auto config = profile("c1", "Main");
  config.read_only = true;
  expect_reply(save(config), Reply::resolved("null"));
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_FALSE(*elsewhere);
  // The second save shows that the flag is pushed in both directions, not just switched on.
  config.read_only = false;
  expect_reply(save(config), Reply::resolved("null"));
  EXPECT_FALSE(*first);
}

// ---- delete ---------------------------------------------------------------------------------

TEST_F(ConnectionCommands, DeleteRemovesTheConnectionEverywhere) {
  // One character longer than the longest id that names a conversations folder.
  const std::string long_id(65, 'x');
  for (const std::string& id : {std::string("c1"), std::string("with.dot"), long_id}) {
    SCOPED_TRACE(id);
    // Each round replaces the list and plants the same data for the id and for "keep", so the
    // checks show both that the delete is complete and that it stops at its own id.
    seed({profile(id, "Gone"), profile("keep", "Kept")});
    credentials_->put(id, "pw");
    credentials_->put(id + ".ssh", "phrase");
    credentials_->put("keep", "kept");
    // Written for all three ids, also for the two whose folder the command must leave alone.
    write_file(folder_ / "assistant" / "conversations" / id / "chat.json", "{}");
    registry_->insert_live_connection("main:" + id, LiveConnection(std::make_unique<FakeKvDriver>()));
    registry_->insert_live_connection("tab-owner:" + id, LiveConnection(std::make_unique<FakeKvDriver>()));
    registry_->insert_live_connection("main:keep", LiveConnection(std::make_unique<FakeKvDriver>()));
    auto closed = std::make_shared<std::atomic<int>>(0);
    sessions_->return_tab_session("main:" + id + ":tab1", std::make_unique<FakeSession>(closed));
    sessions_->return_tab_session("main-2:" + id + ":tab9", std::make_unique<FakeSession>(closed));
    sessions_->return_tab_session("main:keep:tab1", std::make_unique<FakeSession>(closed));

    expect_reply(call("delete_connection", fmt::format(R"({{"id":"{}"}})", id)), Reply::resolved("null"));
    EXPECT_EQ(saved(), std::vector<ConnectionConfig>{profile("keep", "Kept")});
    // Compares the whole map, so a password or SSH entry left behind for the id would fail here.
    EXPECT_EQ(credentials_->secrets(), (std::map<std::string, std::string, std::less<>>{{"keep", "kept"}}));
    EXPECT_FALSE(registry_->get_live_connection("main:" + id));
    EXPECT_FALSE(registry_->get_live_connection("tab-owner:" + id));
    EXPECT_TRUE(registry_->get_live_connection("main:keep"));
    // Removing hands back the session if there is one, so a false result means the command had
    // already taken it out. For "keep" the session is still there, and taking it out clears the
    // key for the next round.
    EXPECT_FALSE(sessions_->remove_tab_session("main:" + id + ":tab1"));
    EXPECT_FALSE(sessions_->remove_tab_session("main-2:" + id + ":tab9"));
    EXPECT_TRUE(sessions_->remove_tab_session("main:keep:tab1"));
    // Only plain ids of up to 64 characters name a conversations folder.
    EXPECT_EQ(fs::exists(folder_ / "assistant" / "conversations" / id), id != "c1");
  }
}

TEST_F(ConnectionCommands, DeleteClearsTheConnectionsHistory) {
  seed({profile("c1", "A"), profile("keep", "Kept")});
  auto history = std::make_shared<HistoryStore>(folder_ / "history.json");
  // delete_connection clears history only if this state is registered, so the other delete tests
  // run without that step.
  app_.states().manage(history);
  for (const char* id : {"c1", "keep"}) {
    HistoryEntry entry;
    entry.connection_id = id;
    entry.sql = "select 1";
    entry.started_at_ms = 4'000'000'000'000;
    entry.status = "ok";
    ASSERT_TRUE(history->add_entry(entry));
  }
  expect_reply(call("delete_connection", R"({"id":"c1"})"), Reply::resolved("null"));
  EXPECT_FALSE(fs::exists(history->file_path("c1")));
  // Searches through the same store object, so an entry still held in memory would show up even
  // though the file is gone.
  EXPECT_EQ(history->search("c1", "", std::nullopt, 10, 0)->total, 0U);
  EXPECT_EQ(history->search("keep", "", std::nullopt, 10, 0)->total, 1U);
}

TEST_F(ConnectionCommands, DeletingAnUnknownIdChangesNothing) {
  seed({profile("a", "A")});
  // An id found in no store still answers success, which is what makes a delete that stopped
  // halfway repeatable.
  expect_reply(call("delete_connection", R"({"id":"nope"})"), Reply::resolved("null"));
  EXPECT_EQ(saved(), std::vector<ConnectionConfig>{profile("a", "A")});
}

TEST_F(ConnectionCommands, DeleteStopsAtACredentialStoreFailure) {
  seed({profile("c1", "A")});
  credentials_->put("c1", "pw");
  registry_->insert_live_connection("main:c1", LiveConnection(std::make_unique<FakeKvDriver>()));
  // Planted on the second of the two secrets, so by the time the command stops the password is
  // already deleted.
  credentials_->fail_with(Operation::erase, "locked", "c1.ssh");
  expect_reply(call("delete_connection", R"({"id":"c1"})"),
               error_reply(AppError::internal("Could not delete the secret from the Secret Service keyring: locked")));
  // Live connections are dropped before the secrets are touched, and the failure doesn't bring
  // them back.
  EXPECT_FALSE(registry_->get_live_connection("main:c1"));
  EXPECT_EQ(saved().size(), 1U) << "the file entry stays until the command is repeated";
  credentials_->clear_failures();
  // The repeat meets a password and a live connection that are already gone and has to get past
  // both to reach the list entry.
  expect_reply(call("delete_connection", R"({"id":"c1"})"), Reply::resolved("null"));
  EXPECT_TRUE(saved().empty());
}

// ---- duplicate ------------------------------------------------------------------------------

TEST_F(ConnectionCommands, DuplicateCopiesTheProfileAndItsSecretsUnderAFreeName) {
  // The copy is compared as a whole value further down, so losing the production mark, the access
  // level or the color would show.
  auto main = profile("m", "Main", Engine::mysql, EnvColor::red);
  main.is_production = true;
  main.mcp_access = McpAccess::full;
  // Names are compared without regard to case: "Main copy" and "main COPY 2" take the first two
  // candidates, which leaves "Main copy 3".
  seed({main, profile("x", "Main copy"), profile("y", "main COPY 2")});
  credentials_->put("m", "pw");
  credentials_->put("m.ssh", "phrase");
  const Reply reply = call("duplicate_connection", R"({"id":"m"})");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  auto copy = record::read_text<ConnectionConfig>(reply.json);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, "m");
  EXPECT_EQ(copy->id.size(), 36U);
  EXPECT_EQ(copy->name, "Main copy 3");
  auto expected = main;
  // Id and name are the only fields that may differ from the source profile.
  expected.id = copy->id;
  expected.name = copy->name;
  EXPECT_EQ(*copy, expected);
  // The reply is the same profile that was stored, and it is added at the end of the list.
  EXPECT_EQ(saved().back(), *copy);
  EXPECT_EQ(credentials_->secret(copy->id), "pw");
  EXPECT_EQ(credentials_->secret(copy->id + ".ssh"), "phrase");

  seed({profile("plain", "Plain")});
  const Reply without_secrets = call("duplicate_connection", R"({"id":"plain"})");
  ASSERT_EQ(without_secrets.outcome, Reply::Outcome::resolved) << without_secrets.json;
  EXPECT_EQ(saved().back().name, "Plain copy");
  // Two secrets belong to "m" and two to its copy. The second seed replaced the list but not the
  // credential store, and copying a profile without secrets adds none.
  EXPECT_EQ(credentials_->secrets().size(), 4U);
}

TEST_F(ConnectionCommands, DuplicateFailuresLeaveNoCopyBehind) {
  // Unlike a delete, duplicating an id that isn't in the list is an error.
  expect_reply(call("duplicate_connection", R"({"id":"gone"})"),
               error_reply(AppError::query("That connection no longer exists.")));
  seed({profile("m", "Main")});
  credentials_->put("m", "pw");
  credentials_->put("m.ssh", "phrase");
  // The password is copied before the SSH secret is read, so this failure arrives when one new
  // secret already exists and has to be taken back.
  credentials_->fail_with(Operation::read, "read failed", "m.ssh");
  expect_reply(
      call("duplicate_connection", R"({"id":"m"})"),
      error_reply(AppError::internal("Could not read the secret from the Secret Service keyring: read failed")));
  EXPECT_EQ(saved().size(), 1U);
  EXPECT_EQ(credentials_->secrets().size(), 2U) << "the password copied first was deleted again";
}

// ---- export ---------------------------------------------------------------------------------

TEST_F(ConnectionCommands, ExportWritesOnlyToAPathPickedInTheSaveDialog) {
  auto secretive = profile("b", "B");
  // The path has to stay out of the exported text, just like the password stored below.
  secretive.assistant.context_file = "/home/ann/defs.md";
  seed({profile("a", "A"), secretive});
  credentials_->put("b", "hunter2");
  const std::string target = (folder_ / "out.json").string();
  const Reply refused = error_reply(AppError::query(
      fmt::format("Refusing to write {}: files can only be saved to a location chosen in the Save dialog.", target)));
  const auto export_call = [&](std::string_view ids) {
    return call("export_connections", fmt::format(R"({{"ids":{},"path":"{}"}})", ids, target));
  };

  // The profile exists, so the missing grant for the target is the only reason to refuse.
  expect_reply(export_call(R"(["b"])"), refused);
  EXPECT_FALSE(fs::exists(target));

  remember_dialog_path(*save_grants_, target);
  // Neither an empty choice nor an unknown id selects a profile. Both are refused before the grant
  // is checked, so the one given above is still there for the export that follows.
  for (std::string_view ids : {R"([])", R"(["zzz"])"}) {
    expect_reply(export_call(ids), error_reply(AppError::query("Choose at least one connection to export.")));
  }
  // The repeated "b" counts once, and the file follows the order of the saved list and not of the
  // request: a, then b.
  expect_reply(export_call(R"(["b","a","b"])"), Reply::resolved("2"));
  const std::string text = read_file(target);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("defs.md"), std::string::npos);
  auto file = record::read_text<ConnectionsFile>(text);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->connections.size(), 2U);
  EXPECT_EQ(file->connections[0]["id"], "a");
  EXPECT_EQ(file->connections[1]["id"], "b");

  // The successful export used the grant up, so the same path has to be picked again.
  expect_reply(export_call(R"(["a"])"), refused);
}

// ---- import ---------------------------------------------------------------------------------

TEST_F(ConnectionCommands, PreviewReadsOnlyAPickedFileOfAtMostOneMebibyte) {
  const fs::path file = folder_ / "in.json";
  const auto preview = [&] {
    return call("preview_connection_import", fmt::format(R"({{"path":"{}"}})", file.string()));
  };
  // 1 + 1048574 + 1 = 1048576 bytes, exactly the limit. Without a grant it is refused unread; with
  // one it is read in full and turns out to be an empty array.
  write_file(file, "[" + std::string(1048574, ' ') + "]");
  expect_reply(preview(),
               error_reply(AppError::query(fmt::format(
                   "Refusing to read {}: import a file by choosing it in the Open dialog.", file.string()))));
  remember_dialog_path(*open_grants_, file);
  expect_reply(preview(), error_reply(AppError::query("That file has no connections in it.")));
  // One more space makes 1048577 bytes, one over the limit. The message gives the limit in KB:
  // 1048576 / 1024 = 1024.
  write_file(file, "[" + std::string(1048575, ' ') + "]");
  remember_dialog_path(*open_grants_, file);
  expect_reply(preview(), error_reply(AppError::query(
                              fmt::format("{} is larger than 1024 KB — not a file Pelmar imports.", file.string()))));
}

TEST_F(ConnectionCommands, ExportPreviewAndApplyRoundTrip) {
  auto production = profile("p1", "Prod DB", Engine::postgres, EnvColor::red);
  production.is_production = true;
  production.mcp_access = McpAccess::full;
  seed({production, profile("r1", "Cache", Engine::redis)});
  const fs::path file = folder_ / "pelmar-connections.json";
  remember_dialog_path(*save_grants_, file);
  expect_reply(call("export_connections", fmt::format(R"({{"ids":["p1","r1"],"path":"{}"}})", file.string())),
               Reply::resolved("2"));

  // Grants for saving and for opening are kept apart, so the path just written still has to be
  // picked for reading.
  remember_dialog_path(*open_grants_, file);
  const Reply preview = call("preview_connection_import", fmt::format(R"({{"path":"{}"}})", file.string()));
  ASSERT_EQ(preview.outcome, Reply::Outcome::resolved) << preview.json;
  const auto body = nlohmann::json::parse(preview.json);
  ASSERT_EQ(body["items"].size(), 2U);
  EXPECT_EQ(body["items"][0]["originalId"], "p1");
  // Both exported profiles are still saved, so the name clashes. The preview only marks this and
  // doesn't skip the item.
  EXPECT_EQ(body["items"][0]["nameTaken"], true);
  EXPECT_EQ(body["items"][0]["config"]["isProduction"], true);
  // The access level doesn't survive an import: "p1" was saved with full access and is offered as
  // off, while its production mark is kept.
  EXPECT_EQ(body["items"][0]["config"]["mcpAccess"], "off");
  EXPECT_EQ(body["skipped"], nlohmann::json::array());
  EXPECT_EQ(saved().size(), 2U) << "a preview writes nothing";

  const std::string token = body["token"];
  // Index 1 is "Cache". Its repeat counts once and 7 lies past the two items, so exactly one
  // profile is added to the two already saved.
  const Reply applied = call("apply_connection_import", fmt::format(R"({{"token":"{}","keep":[1,1,7]}})", token));
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json;
  const auto list = saved();
  ASSERT_EQ(list.size(), 3U);
  // The reply lists only the profiles that were added, not the whole list.
  EXPECT_EQ(applied.json, compact(std::vector<ConnectionConfig>{list[2]}));
  // The name stays even though a saved profile already has it. The id is a new one, so the import
  // adds an entry and doesn't replace "r1".
  EXPECT_EQ(list[2].name, "Cache");
  EXPECT_NE(list[2].id, "r1");
  EXPECT_TRUE(credentials_->secrets().empty()) << "an import never writes secrets";

  // A token that was used and one that never existed get the same answer.
  const Reply expired = error_reply(AppError::query("That import preview has expired — choose the file again."));
  expect_reply(call("apply_connection_import", fmt::format(R"({{"token":"{}","keep":[0]}})", token)), expired);
  expect_reply(call("apply_connection_import", R"({"token":"unknown","keep":[]})"), expired);
}

TEST_F(ConnectionCommands, ApplyWithNothingKeptUsesTheTokenUp) {
  const fs::path file = folder_ / "in.json";
  // A bare array works too, and an entry with just an engine and a name is enough to get a token.
  write_file(file, R"([{"engine":"redis","name":"R"}])");
  remember_dialog_path(*open_grants_, file);
  const Reply preview = call("preview_connection_import", fmt::format(R"({{"path":"{}"}})", file.string()));
  const std::string token = nlohmann::json::parse(preview.json)["token"];
  // Keeping nothing is a success with an empty answer, yet it spends the token, as the second call
  // shows.
  expect_reply(call("apply_connection_import", fmt::format(R"({{"token":"{}","keep":[]}})", token)),
               Reply::resolved("[]"));
  EXPECT_TRUE(saved().empty());
  expect_reply(call("apply_connection_import", fmt::format(R"({{"token":"{}","keep":[0]}})", token)),
               error_reply(AppError::query("That import preview has expired — choose the file again.")));
  // The negative index is rejected while the arguments are read, so the made-up token is never
  // looked up and the reply isn't the expired one.
  expect_reply(call("apply_connection_import", R"({"token":"t","keep":[-1]})"),
               Reply::rejected_text(
                   "invalid args `keep` for command `apply_connection_import`: invalid value: integer `-1`, expected "
                   "usize"));
}

}  // namespace
}  // namespace pelmar
