/*
 * Tests the import in its two steps. The preview tests feed JSON text and compare the refusals,
 * the skip notes and whole proposals, first without saved profiles and then with some that clash.
 * The apply test works on a real file in a test folder and reads it back to check what was added
 * and what stayed. Fresh ids are random, so they are checked by their shape and never by value.
 */
#include "conn_io/import_preview.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace {

using conn_io_test::profile;
using conn_io_test::read_file;
using conn_io_test::TestFolder;

// The expected notes are written out again instead of being shared with the code under test, so a
// changed wording shows up as a failure.
constexpr std::string_view kMcp = "AI agents (MCP) access set to Off";
constexpr std::string_view kAssistant = "assistant settings reset to the defaults";
constexpr std::string_view kTrust = "Trust server certificate turned off";
constexpr std::string_view kTls =
    "TLS set to Verify full — loosen it in the connection's TLS settings if the server has no certificate";
constexpr std::string_view kSession =
    "session limits set to the safe values (lock wait 5 s, statements 60 s where supported)";
constexpr std::string_view kKeptProduction = "kept Production (a saved connection with this id is production)";
constexpr std::string_view kKeptReadOnly = "kept Read-only (a saved connection with this id is read-only)";

// Marks an expected id that cannot be known in advance. It has characters that is_importable_id
// refuses, so it cannot be mixed up with an id a proposal really keeps.
constexpr std::string_view kNewId = "<new id>";

// Matches a lower-case UUID of version 4: the third group starts with 4 and the fourth with 8, 9,
// a or b. It says nothing about uniqueness, which is compared separately where it matters.
bool is_fresh_uuid(std::string_view id) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id.begin(), id.end(), pattern);
}

using Texts = std::vector<std::string>;
// Makes owning strings out of the views, because resets and repick are compared as vectors of
// std::string.
Texts texts(std::initializer_list<std::string_view> items) { return {items.begin(), items.end()}; }

// The proposal every engine starts from: MCP off, default assistant, safe
// limits and full TLS verification where they apply.
ConnectionConfig safe(std::string id, std::string name, Engine engine) {
  ConnectionConfig config = profile(std::move(id), std::move(name), engine);
  config.mcp_access = McpAccess::off;
  if (engine != Engine::sqlite)
    config.tls = TlsConfig{TlsMode::verify_full, std::nullopt, std::nullopt, std::nullopt, false};
  // These conditions repeat the engine rules of the import on purpose of comparison: both limits
  // for Postgres and MySQL, the lock limit alone for SQL Server, and none for Redis and SQLite.
  if (engine == Engine::postgres || engine == Engine::mysql) config.session_defaults.statement_timeout_ms = 60000;
  if (engine == Engine::postgres || engine == Engine::mysql || engine == Engine::mssql)
    config.session_defaults.lock_timeout_ms = 5000;
  return config;
}

// Lets a case state only how it differs from the base proposal. change runs last and gets the
// config by reference, so it can also override a limit that the base has set.
template <class Change>
ConnectionConfig safe(std::string id, std::string name, Engine engine, Change change) {
  ConnectionConfig config = safe(std::move(id), std::move(name), engine);
  change(config);
  return config;
}

ConnectionImportPreview preview_ok(std::string_view text, const std::vector<ConnectionConfig>& saved = {}) {
  auto preview = preview_connections_import(text, saved);
  if (!preview) {
    // ADD_FAILURE records the failure and carries on, which is needed here because the ASSERT
    // macros work only in functions that return void. The empty preview then goes back to the
    // caller.
    ADD_FAILURE() << preview.error().message << " for " << text;
    return {};
  }
  EXPECT_TRUE(is_fresh_uuid(preview->token)) << preview->token;
  return std::move(*preview);
}

std::string refusal(std::string_view text) {
  auto preview = preview_connections_import(text, {});
  // An accepted file yields a text that no refusal has, so the comparison in the test fails with a
  // readable value.
  if (preview) return "<accepted>";
  EXPECT_EQ(preview.error().kind, ErrorKind::queryError);
  return preview.error().message;
}

// Repeats one entry in a bare array, with a comma before each entry but the first: a count of 2
// and the entry "1" give [1,1].
std::string entries_file(std::size_t count, std::string_view entry) {
  std::string text = "[";
  for (std::size_t index = 0; index < count; ++index) text += fmt::format("{}{}", index == 0 ? "" : ",", entry);
  return text + "]";
}

TEST(ImportPreview, WholeFileRefusals) {
  // Some cases also fix the order of the checks. Version 2 with an empty list reports the newer
  // format and not the lack of connections, and 501 bare numbers are refused for their count
  // before any is judged as an entry.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "That file isn't a Pelmar connections export (not JSON)."},
      {"", "That file isn't a Pelmar connections export (not JSON)."},
      {R"("text")", "That file isn't a Pelmar connections export."},
      {R"({"format":"other","version":1,"connections":[{}]})", "That file isn't a Pelmar connections export."},
      {R"({"format":"pelmar-connections","version":1})", "That file isn't a Pelmar connections export."},
      {R"({"format":"pelmar-connections","version":-1,"connections":[]})",
       "That file isn't a Pelmar connections export."},
      {R"({"format":"pelmar-connections","version":2,"connections":[]})",
       "That export was made by a newer Pelmar (format version 2) — update Pelmar to import it."},
      {R"({"format":"pelmar-connections","version":1,"connections":[]})", "That file has no connections in it."},
      {"[]", "That file has no connections in it."},
      {entries_file(501, "1"), "That file has 501 connections — Pelmar imports at most 500 at a time."},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text.substr(0, 80);
}

TEST(ImportPreview, AcceptsExportsArraysAndFiveHundredEntries) {
  // Version 0 passes, as only versions from 2 up are refused. The entry itself is unusable, which
  // shows that such a file still gives a preview.
  EXPECT_EQ(preview_ok(R"({"format":"pelmar-connections","version":0,"connections":[1]})").skipped,
            texts({"entry 1: not an object"}));
  // 500 is the highest accepted count, next to the refused 501 above. The entries have no id, so
  // each one is given a fresh one.
  EXPECT_EQ(preview_ok(entries_file(500, R"({"engine":"redis"})")).items.size(), 500U);
  // The positions in the notes count from 1 and include each entry. A name close to a known
  // engine, such as "postgresql", is treated like a missing one.
  const auto only_junk = preview_ok(R"([1, "x", null, [], {"engine":"postgresql"}, {"name":"no engine"}])");
  EXPECT_TRUE(only_junk.items.empty());
  EXPECT_EQ(only_junk.skipped, texts({"entry 1: not an object", "entry 2: not an object", "entry 3: not an object",
                                      "entry 4: not an object", "entry 5: unknown or missing engine",
                                      "entry 6: unknown or missing engine"}));
}

// One entry and the exact proposal it must give. resets and repick are compared in order, so a
// case has to list them as the tables of the import do, whatever the order of the members in the
// entry.
struct EntryCase {
  std::string_view what;
  std::string entry;
  ConnectionConfig expected;  // id kNewId: a fresh UUID
  std::optional<std::string> original_id;
  Texts resets;
  Texts repick;
};

TEST(ImportPreview, EachEntryBecomesASafeProposal) {
  // Two characters over the name limit of 128. The host below is one over its limit of 256, and
  // its two-byte letters tell a cut by characters from a cut by bytes.
  const std::string long_name(130, 'n');
  const std::string long_host = std::string(255, 'h') + "\xc3\xa9\xc3\xa9";  // 257 characters
  // In the first case readOnly is the string "yes", which is not a JSON true, so the flag stays
  // off. The blank client certificate path asks for no new file, while the two other TLS paths do.
  const EntryCase cases[] = {
      {"everything unsafe is reset or dropped",
       R"({"id":"abc","name":"  Prod  ","engine":"postgres","color":"purple","host":" db ","port":5432,
           "username":"ann","database":"shop","isProduction":true,"readOnly":"yes","mcpAccess":"full",
           "mcpAllowProductionWrites":true,"assistant":{"contextMd":"x","contextFile":"/x.md"},
           "tls":{"mode":"disable","trustServerCertificate":true,"caPath":"/ca","clientCertPath":" ",
                  "clientKeyPath":"/k"},
           "sessionDefaults":{"statementTimeoutMs":30000,"lockTimeoutMs":120000},
           "ssh":{"host":" jump ","port":0,"username":" u ","auth":"key","keyPath":"/id","hostAlias":"b",
                  "proxyJump":"p"}})",
       safe("abc", "Prod", Engine::postgres,
            [](ConnectionConfig& c) {
              c.host = "db";
              c.port = 5432;
              c.username = "ann";
              c.database = "shop";
              c.is_production = true;
              // 30000 is under the limit of 60000 and so survives. The lock limit of 120000 is
              // over 5000, so the base value stays and needs no line here.
              c.session_defaults.statement_timeout_ms = 30000;
              // Port 0 is out of range and falls back to 22, the auth "key" becomes password, and
              // the key path, the alias and the proxy jump are all gone.
              c.ssh = SshConfig{"jump", 22, "u", std::nullopt, SshAuthKind::password, std::nullopt, std::nullopt};
            }),
       std::nullopt, texts({kMcp, kAssistant, kTrust, kTls, kSession}),
       texts({"assistant context file", "TLS CA file", "TLS client key", "SSH key file", "~/.ssh/config host alias"})},
      {"SQLite keeps no path, TLS or SSH",
       R"({"id":"s","name":"Local","engine":"sqlite","database":"/data/app.db","host":"h","port":1,
           "tls":{"caPath":"/ca","trustServerCertificate":true},"ssh":{"host":"j","keyPath":"/id"},"mcpAccess":"off"})",
       safe("s", "Local", Engine::sqlite),
       std::nullopt,
       {},
       texts({"SQLite database file"})},
      {"Redis gets no session limits",
       R"({"id":"r","name":"Cache","engine":{"redis":null},"color":"red","sessionDefaults":{"statementTimeoutMs":5}})",
       safe("r", "Cache", Engine::redis, [](ConnectionConfig& c) { c.color = EnvColor::red; }),
       std::nullopt,
       texts({kMcp, kTls}),
       {}},
      {"SQL Server gets only the lock limit",
       R"({"id":"m","name":"M","engine":"mssql","sessionDefaults":{"lockTimeoutMs":4999},"assistant":{}})",
       safe("m", "M", Engine::mssql, [](ConnectionConfig& c) { c.session_defaults.lock_timeout_ms = 4999; }),
       std::nullopt,
       texts({kMcp, kTls, kSession}),
       {}},
      {"statement limits outside 1..59999 become 60 s",
       R"({"id":"t","name":"T","engine":"mysql","sessionDefaults":{"statementTimeoutMs":0,"lockTimeoutMs":"30"}})",
       safe("t", "T", Engine::mysql),
       std::nullopt,
       texts({kMcp, kTls, kSession}),
       {}},
      {"a too long statement limit",
       R"({"id":"t","name":"T","engine":"mysql","sessionDefaults":{"statementTimeoutMs":120000,"lockTimeoutMs":1.5}})",
       safe("t", "T", Engine::mysql),
       std::nullopt,
       texts({kMcp, kTls, kSession}),
       {}},
      {"a blank name, a long host and ports out of range",
       R"({"id":"p","name":"   ","engine":"postgres","host":")" + long_host + R"(","port":70000,
           "ssh":{"host":"j","port":22.0,"auth":"agent","username":7}})",
       safe("p", "Imported connection", Engine::postgres,
            [&](ConnectionConfig& c) {
              // The cut keeps 256 characters, which are 257 bytes, and drops the second accented
              // letter whole.
              c.host = std::string(255, 'h') + "\xc3\xa9";
              // The port was written as 22.0, so the 22 expected here comes from the default and
              // not from the entry. The user name is a number in the file and so ends up empty.
              c.ssh = SshConfig{"j", 22, "", std::nullopt, SshAuthKind::agent, std::nullopt, std::nullopt};
            }),
       std::nullopt,
       texts({kMcp, kTls, kSession}),
       {}},
      {"a long name is cut, a port of 0 dropped, a blank SSH host means no tunnel",
       R"({"id":"q","name":")" + long_name + R"(","engine":"redis","port":0,"ssh":{"host":" ","keyPath":"/id"}})",
       safe("q", std::string(128, 'n'), Engine::redis),
       std::nullopt,
       texts({kMcp, kTls}),
       {}},
      {"an id that is not usable gets a fresh one",
       R"({"id":" a.b ","name":"N","engine":"redis"})",
       safe(std::string(kNewId), "N", Engine::redis),
       "a.b",
       texts({kMcp, kTls}),
       {}},
      {"an id that is not a string gets a fresh one without an original",
       R"({"id":42,"name":"N","engine":"redis"})",
       safe(std::string(kNewId), "N", Engine::redis),
       std::nullopt,
       texts({kMcp, kTls}),
       {}},
      {"a trimmed id is kept",
       R"({"id":" ok-1 ","name":"N","engine":"redis"})",
       safe("ok-1", "N", Engine::redis),
       std::nullopt,
       texts({kMcp, kTls}),
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto preview = preview_ok("[" + test.entry + "]");
    ASSERT_EQ(preview.items.size(), 1U);
    // A copy, because the preview is const and a fresh id is overwritten below.
    ConnectionImportItem item = preview.items[0];
    // The random id is checked for its shape and then replaced by the marker, so the whole config
    // can still be compared with one equality.
    if (test.expected.id == kNewId) {
      EXPECT_TRUE(is_fresh_uuid(item.config.id)) << item.config.id;
      item.config.id = kNewId;
    }
    EXPECT_EQ(item.config, test.expected) << *record::to_compact_json(item.config);
    EXPECT_EQ(item.original_id, test.original_id);
    // These previews run without saved profiles, so no name can clash.
    EXPECT_FALSE(item.name_taken);
    EXPECT_EQ(item.resets, test.resets);
    EXPECT_EQ(item.repick, test.repick);
  }
}

TEST(ImportPreview, SavedProfilesDecideIdsFlagsAndNameClashes) {
  // Both flags are set on the saved profile and the first entry sets neither, so the proposal must
  // take over both.
  auto production = profile("prod-1", "Main");
  production.is_production = true;
  production.read_only = true;
  const std::vector<ConnectionConfig> saved{production, profile("other", "Ünïcode Name")};
  // The first two entries claim the id of a saved profile, the last two share a new one. This
  // covers a clash with the saved list and one inside the file.
  const auto preview = preview_ok(R"([
      {"id":"prod-1","name":"main","engine":"redis"},
      {"id":"prod-1","name":"ÜNÏCODE name","engine":"redis","isProduction":true,"readOnly":true},
      {"id":"new-1","name":"A","engine":"redis"},
      {"id":"new-1","name":"B","engine":"redis"}])",
                                  saved);
  ASSERT_EQ(preview.items.size(), 4U);
  const auto& first = preview.items[0];
  EXPECT_TRUE(is_fresh_uuid(first.config.id));
  // The refused id is still reported, so the user can tell which entry the proposal came from.
  EXPECT_EQ(first.original_id, "prod-1");
  EXPECT_TRUE(first.config.is_production);
  EXPECT_TRUE(first.config.read_only);
  // No session note is expected, as Redis has no session limits. The two kept notes come last, as
  // in the table.
  EXPECT_EQ(first.resets, texts({kMcp, kTls, kKeptProduction, kKeptReadOnly}));
  EXPECT_TRUE(first.name_taken);
  EXPECT_EQ(first.config.name, "main") << "the name is not changed";

  const auto& second = preview.items[1];
  EXPECT_EQ(second.resets, texts({kMcp, kTls})) << "the file already said production and read-only";
  EXPECT_TRUE(second.name_taken) << "names compare in Unicode lower case";

  EXPECT_EQ(preview.items[2].config.id, "new-1");
  EXPECT_FALSE(preview.items[2].original_id);
  EXPECT_TRUE(is_fresh_uuid(preview.items[3].config.id)) << "the file's first entry took the id";
  EXPECT_EQ(preview.items[3].original_id, "new-1");
  EXPECT_FALSE(preview.items[3].name_taken) << "only saved names count";
  // Two entries with the same taken id must not end up sharing one replacement.
  EXPECT_NE(preview.items[0].config.id, preview.items[1].config.id);
}

TEST(ImportApply, AddsKeptProposalsAsNewConnections) {
  TestFolder folder;
  const auto file = folder / "connections.json";
  auto saved = profile("taken", "Saved");
  saved.read_only = true;
  ASSERT_TRUE(save_connections_file(file, {saved}));
  auto production = profile("prod", "P");
  production.is_production = true;
  // Appended as the second profile in the file. The checks below count on two saved profiles in
  // front of the imported ones.
  ASSERT_TRUE(upsert_connection_in_file(file, production));
  // Proposals as a preview made them, then the saved list changed.
  const std::vector<ConnectionConfig> pending{profile("taken", "A"), profile("free", "B"), profile("free", "C"),
                                              profile("bad id", "D"), profile("unused", "E")};
  // Position 4 is left out and 9 does not exist, so four profiles are added. "taken" clashes with
  // a saved id, the first "free" is kept, the second clashes with the first, and "bad id" has a
  // space, so three of the four get fresh ids.
  auto added = apply_connections_import(file, pending, {0, 1, 2, 3, 9});
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_EQ(added->size(), 4U);
  EXPECT_TRUE(is_fresh_uuid((*added)[0].id));
  EXPECT_TRUE((*added)[0].read_only) << "the saved profile with that id is read-only";
  EXPECT_EQ((*added)[1].id, "free");
  EXPECT_TRUE(is_fresh_uuid((*added)[2].id));
  EXPECT_TRUE(is_fresh_uuid((*added)[3].id));
  auto list = load_connections(file);
  ASSERT_TRUE(list);
  // Two saved profiles and four added ones.
  ASSERT_EQ(list->size(), 6U);
  EXPECT_EQ((*list)[0], saved) << "a saved profile is never replaced";
  // The returned profiles must equal the end of the file in order and content, so the caller
  // learns the ids that were really written.
  EXPECT_EQ(std::vector<ConnectionConfig>(list->begin() + 2, list->end()), *added);
  // The proposal itself is not production. It gets the flag from the saved profile whose id it
  // asked for, although it is then stored under a fresh id.
  const auto prod_copy = apply_connections_import(file, {profile("prod", "again")}, {0});
  ASSERT_TRUE(prod_copy);
  EXPECT_TRUE((*prod_copy)[0].is_production);
}

}  // namespace
}  // namespace pelmar
