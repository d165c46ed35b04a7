// The baseline commands on SQLite: a save read back is the same snapshot,
// each dialog grant serves once, and the reader's limits (64 MiB read, one
// byte more refused unread, UTF-8 only).
#include "migrate/snapshot_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar {
namespace {

using commands_test::expect_error;

// Builds an application around snapshot_commands() with one SQLite database that is both a saved
// profile and a live connection under the id lite. The profile gives a saved baseline its source
// name, Shop; the live connection gives it the schema. Both grant stores start empty, so a test
// has to hand out the paths it wants accepted.
class SnapshotCommands : public ::testing::Test {
 protected:
  SnapshotCommands() {
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(save_grants);
    app.states().manage(open_grants);
    // The tests count on this schema: two tables, and one view that becomes the single entry of
    // objects.
    sqlite_testing::write_fixture(database,
                                  "CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x');"
                                  "CREATE TABLE b (id INTEGER REFERENCES a (id)); CREATE INDEX b_id ON b (id);"
                                  "CREATE VIEW v AS SELECT id FROM a;");
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and a constructor
    // can't do that.
    EXPECT_TRUE(
        save_connections_file(store->connections_file(), {conn_io_test::profile("lite", "Shop", Engine::sqlite)}));
    // The registry key pairs an owner with the connection id, so this id has to be the one the
    // tests pass.
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"),
                                     LiveConnection(sqlite_testing::connect_driver(database.string())));
  }

  Reply call(std::string_view name, const nlohmann::json& arguments) { return app.call(name, arguments.dump()); }

  // Must stay the first member: the paths and the store below are initialised from it, and it is
  // destroyed after everything that works inside the folder.
  conn_io_test::TestFolder folder;
  std::filesystem::path database = folder.path() / "shop.db";
  std::filesystem::path baseline = folder.path() / "shop.baseline.json";
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  // The application holds the same object, so a grant added by a test after construction is seen
  // by the commands.
  std::shared_ptr<SaveGrants> save_grants = std::make_shared<SaveGrants>();
  std::shared_ptr<OpenGrants> open_grants = std::make_shared<OpenGrants>();
  TestApp app{snapshot_commands()};
};

TEST_F(SnapshotCommands, SavedBaselineReadsBackEqualAndEachGrantServesOnce) {
  const nlohmann::json save = {{"id", "lite"}, {"path", baseline.string()}};
  // The path alone isn't enough: with no grant the save is refused, whatever the arguments.
  expect_error(
      call("snapshot_save", save), "queryError",
      "Refusing to write " + baseline.string() + ": files can only be saved to a location chosen in the Save dialog.");
  remember_dialog_path(*save_grants, baseline);
  const Reply saved = call("snapshot_save", save);
  ASSERT_EQ(saved.outcome, Reply::Outcome::resolved) << saved.json;
  // The reply is a bare JSON number and agrees with the tables a and b; counting the view as well
  // would give 3.
  EXPECT_EQ(saved.json, "2");
  // Same arguments as the save that just worked, so only the used-up grant can make the
  // difference.
  expect_error(
      call("snapshot_save", save), "queryError",
      "Refusing to write " + baseline.string() + ": files can only be saved to a location chosen in the Save dialog.");

  const nlohmann::json read = {{"path", baseline.string()}};
  // Having just written the file gives no right to read it; reading asks for a grant in
  // open_grants.
  expect_error(call("snapshot_read", read), "queryError",
               "Refusing to read " + baseline.string() + ": import a file by choosing it in the Open dialog.");
  remember_dialog_path(*open_grants, baseline);
  const Reply loaded = call("snapshot_read", read);
  ASSERT_EQ(loaded.outcome, Reply::Outcome::resolved) << loaded.json;
  std::ifstream file(baseline);
  const nlohmann::json written = nlohmann::json::parse(file);
  const nlohmann::json reply = nlohmann::json::parse(loaded.json);
  // Both sides are parsed first, so this compares values and says nothing about spacing or key
  // order.
  EXPECT_EQ(reply, written);
  EXPECT_EQ(reply["source"], "Shop");
  EXPECT_EQ(reply["engine"], "sqlite");
  EXPECT_EQ(reply["objects"].size(), 1U);  // the view
  // Parsing sorts the keys, so the order of the leading fields can only be checked on the raw
  // reply text.
  EXPECT_TRUE(loaded.json.starts_with(R"({"format":"pelmar-schema-snapshot","version":1,"engine":"sqlite","takenAt":)"))
      << loaded.json;
}

TEST_F(SnapshotCommands, RedisAndUnopenedConnectionsAreRefused) {
  // kv is put in the registry only and has no saved profile, so the refusal expected below rests
  // on the live connection.
  registry->insert_live_connection(scoped_key_for_owner("main", "kv"),
                                   LiveConnection(std::make_unique<StubKvDriver>()));
  remember_dialog_path(*save_grants, baseline);
  expect_error(call("snapshot_save", {{"id", "kv"}, {"path", baseline.string()}}), "queryError",
               "schema diff needs SQL connections");
  // One grant was given for two calls, yet this one must name the connection and not a missing
  // grant.
  expect_error(call("snapshot_save", {{"id", "other"}, {"path", baseline.string()}}), "connectionFailed",
               "not connected");
  // A refused save must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(baseline));
}

TEST(BaselineFile, SixtyFourMebibytesAreReadOneByteMoreIsRefusedUnread) {
  conn_io_test::TestFolder folder;
  const std::string head =
      R"({"format":"pelmar-schema-snapshot","version":1,"engine":"postgres","source":"s","tables":[])";
  const auto write = [&](const std::filesystem::path& path, std::uintmax_t size) {
    // JSON allows spaces before the closing brace, so the padding keeps the text valid while head,
    // spaces and brace add up to exactly size bytes.
    std::string text = head + std::string(size - head.size() - 1, ' ') + "}";
    // The temporary stream is closed at the end of this statement, so all bytes are on file before
    // the reader asks for the size.
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::filesystem::path exact = folder.path() / "exact.json";
  const std::filesystem::path over = folder.path() / "over.json";
  write(exact, kMaxBaselineBytes);
  // Apart from one more space this is the same valid text as exact.json, so only the size can
  // refuse it.
  write(over, kMaxBaselineBytes + 1);
  const Result<SchemaSnapshot> read = read_baseline_file(exact);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->source, "s");
  const Result<SchemaSnapshot> refused = read_baseline_file(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message, "That baseline is larger than 64 MB.");

  const std::filesystem::path latin1 = folder.path() / "latin1.json";
  // In UTF-8 the byte E9 opens a three-byte sequence, and the quote after it can't continue one.
  // Cutting the last three characters also breaks the JSON, so the message expected below shows
  // that the encoding is checked before the text is parsed.
  std::ofstream(latin1, std::ios::binary) << head.substr(0, head.size() - 3) << "\xE9\"}";
  const Result<SchemaSnapshot> invalid = read_baseline_file(latin1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::internal);
  EXPECT_EQ(invalid.error().message, "stream did not contain valid UTF-8");

  const std::filesystem::path other = folder.path() / "other.json";
  // Valid UTF-8 and valid JSON, so this file gets as far as the check of its contents.
  std::ofstream(other, std::ios::binary)
      << R"({"format":"something else","version":1,"engine":"postgres","tables":[]})";
  const Result<SchemaSnapshot> foreign = read_baseline_file(other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ErrorKind::queryError);
}

}  // namespace
}  // namespace pelmar
