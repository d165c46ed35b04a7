/*
 * Pins the JSON form of a saved connection, of the connections file around it and of the import
 * preview, by exact text and exact error messages. The tests build their records with profile(),
 * which sets four members, or full_config(), which also fills the nested settings;
 * minimal_written() is the text the sparse one has to produce. Refusals go through value_error and
 * text_error, which word some faults differently; here the latter's messages end with a line and
 * column. The tests share no changing state, so they can run in any order.
 */
#include "records/connection_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::expect_round_trip;
using request_test::read_ok;
using request_test::text_error;
using request_test::value_error;

// These five keys are enough to read a config. The other eleven of the sixteen are filled in by
// the reader, which is why the written form is so much longer than this one.
constexpr std::string_view kMinimal =
    R"({"id":"c1","name":"Main","engine":"postgres","color":"gray","isProduction":false})";

// Has to stay equal, byte for byte, to what default_assistant_profile() writes. It is spliced into
// minimal_written(), so a change to the default redact patterns or the timeout breaks the
// comparisons made with that text.
constexpr std::string_view kDefaultProfileText =
    R"({"contextMd":"","contextFile":null,"redact":["*password*","*token*","*secret*","*ssn*"],"allow":[],)"
    R"("dataMode":"full","allowOnProduction":false,"allowAnalyze":false,"timeoutSecs":60,"agentRooms":null})";

// The order of the keys is part of the contract twice over: the writer emits them in it, and the
// array form assigns values by the same positions. A new member therefore changes this text and
// the length messages in the Refusals test.
std::string minimal_written() {
  return std::string(R"({"id":"c1","name":"Main","engine":"postgres","color":"gray","host":null,"port":null,)"
                     R"("username":null,"database":null,"isProduction":false,"readOnly":false,"mcpAccess":"read",)"
                     R"("ssh":null,"assistant":)") +
         std::string(kDefaultProfileText) +
         R"(,"tls":null,"sessionDefaults":{"statementTimeoutMs":null,"lockTimeoutMs":null},)"
         R"("mcpAllowProductionWrites":false})";
}

// Leaves the remaining members at their C++ defaults. Comparing a read config with this result
// thus also proves that the reader's defaults and the struct's defaults agree.
ConnectionConfig profile(std::string id, std::string name, Engine engine, EnvColor color) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.engine = engine;
  config.color = color;
  return config;
}

// Picks values that differ from the defaults, so that a member lost on the way shows up as an
// inequality. Examples are agent_rooms, false where the default is null, and the lock timeout,
// where 0 must not turn into none. The two client certificate paths stay empty, which puts a null
// inside a filled tls object.
ConnectionConfig full_config() {
  ConnectionConfig config = profile("c2", "Prod", Engine::mysql, EnvColor::red);
  config.host = "db.example";
  config.port = 3306;
  config.username = "ann";
  config.database = "shop";
  config.is_production = true;
  config.read_only = true;
  config.mcp_access = McpAccess::remove;
  config.ssh = SshConfig{"jump", 22, "deploy", "~/.ssh/id", SshAuthKind::key, "bastion", "gw"};
  config.assistant.context_file = "/notes.md";
  config.assistant.agent_rooms = false;
  config.tls = TlsConfig{TlsMode::verify_ca, "/ca.pem", std::nullopt, std::nullopt, true};
  config.session_defaults = SessionDefaults{30000, 0};
  config.mcp_allow_production_writes = true;
  return config;
}

TEST(ConnectionConfigRecord, MinimalRecordTakesTheDefaultsAndWritesAllSixteenKeys) {
  const auto config = read_ok<ConnectionConfig>(kMinimal);
  EXPECT_EQ(config, (profile("c1", "Main", Engine::postgres, EnvColor::gray)));
  EXPECT_EQ(config.assistant, default_assistant_profile());
  // Absent optionals come back as explicit nulls: the five keys read turn into sixteen keys
  // written.
  EXPECT_EQ(compact(config), minimal_written());
  auto from_text = record::read_text<ConnectionConfig>(kMinimal);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, config);
}

TEST(ConnectionConfigRecord, RoundTripsEveryForm) {
  expect_round_trip(full_config());
  expect_round_trip(profile("c1", "Main", Engine::sqlite, EnvColor::blue));
  // A list mixes a full and a sparse record, so that values of the first cannot leak into the
  // second unnoticed. The comparison also covers the order of the entries.
  const std::vector<ConnectionConfig> list{full_config(), profile("x", "y", Engine::redis, EnvColor::green)};
  auto file_text = record::to_file_json(list);
  ASSERT_TRUE(file_text);
  auto back = record::read_text<std::vector<ConnectionConfig>>(*file_text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

TEST(ConnectionConfigRecord, ReadsNullOptionalsUnknownKeysAndEnumForms) {
  // Pairs an accepted text with a check of the member it is about. An enum may be a plain string
  // or a one-key object with null, as in {"sqlite":null}. Ports 0 and 65535 are the two ends of
  // the 16-bit range, and both are kept. The written name "delete" stands for McpAccess::remove.
  // The array has nine elements because isProduction, the ninth, is required; the seven after it
  // may be left off.
  const std::pair<std::string, std::function<bool(const ConnectionConfig&)>> accepted[] = {
      {R"({"id":"c","name":"n","engine":"redis","color":"red","isProduction":true,"ssh":null,"tls":null})",
       [](const ConnectionConfig& c) { return !c.ssh && !c.tls && c.is_production; }},
      {R"({"id":"c","name":"n","engine":{"sqlite":null},"color":"amber","isProduction":false})",
       [](const ConnectionConfig& c) { return c.engine == Engine::sqlite && c.color == EnvColor::amber; }},
      {R"({"id":"c","name":"n","engine":"mysql","color":"gray","isProduction":false,"port":65535})",
       [](const ConnectionConfig& c) { return c.port == 65535; }},
      {R"({"id":"c","name":"n","engine":"mysql","color":"gray","isProduction":false,"port":0})",
       [](const ConnectionConfig& c) { return c.port == 0; }},
      {R"({"id":"c","name":"n","engine":"mssql","color":"gray","isProduction":false,"mcpAccess":"delete"})",
       [](const ConnectionConfig& c) { return c.mcp_access == McpAccess::remove; }},
      {R"(["c","n","postgres","gray",null,null,null,null,false])",
       [](const ConnectionConfig& c) { return c == profile("c", "n", Engine::postgres, EnvColor::gray); }},
  };
  for (const auto& [text, check] : accepted) EXPECT_TRUE(check(read_ok<ConnectionConfig>(text))) << text;

  // A password key is skipped like any unknown key. Since the text written afterwards equals
  // minimal_written(), a secret placed in the input does not travel on into the saved form.
  const auto with_secret = read_ok<ConnectionConfig>(
      R"({"id":"c1","name":"Main","engine":"postgres","color":"gray","isProduction":false,"password":"hunter2"})");
  EXPECT_EQ(compact(with_secret), minimal_written());
}

TEST(ConnectionConfigRecord, Refusals) {
  constexpr std::string_view kHead = R"("id":"c","name":"n","engine":"postgres","color":"gray")";
  // Doubled braces are literal ones to fmt, so the result is an opening brace, kHead, a comma, the
  // extra members and a closing brace. kHead lacks isProduction, which leaves each caller to
  // supply it or to test a bad value for it.
  const auto with = [&](std::string_view extra) { return fmt::format("{{{},{}}}", kHead, extra); };
  // A missing key and a null are different things here: readOnly, mcpAccess, assistant and
  // sessionDefaults have defaults when absent but refuse null, whereas ssh and tls take null as
  // none. Port 65536 is one past the range and is refused, not wrapped to 0. Enum names match
  // exactly, so "Postgres" and "grey" fail. Eight array elements stop just short of the required
  // isProduction, and seventeen are one more than the record has.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"id":"c","name":"n","engine":"postgres","color":"gray"})", "missing field `isProduction`"},
      {R"({"id":"c","color":"gray","isProduction":false})", "missing field `name`"},
      {with(R"("isProduction":false,"sessionDefaults":null)"), "invalid type: null, expected struct SessionDefaults"},
      {with(R"("isProduction":false,"assistant":null)"), "invalid type: null, expected struct AssistantProfile"},
      {with(R"("isProduction":false,"readOnly":null)"), "invalid type: null, expected a boolean"},
      {with(R"("isProduction":false,"mcpAccess":null)"), "invalid type: null, expected string or map"},
      {with(R"("isProduction":null)"), "invalid type: null, expected a boolean"},
      {with(R"("isProduction":false,"port":65536)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("isProduction":false,"port":-1)"), "invalid value: integer `-1`, expected u16"},
      {with(R"("isProduction":false,"port":5432.5)"), "invalid type: floating point `5432.5`, expected u16"},
      {R"({"id":"c","name":"n","engine":"Postgres","color":"gray","isProduction":false})",
       "unknown variant `Postgres`, expected one of `mysql`, `postgres`, `sqlite`, `redis`, `mssql`"},
      {R"({"id":"c","name":"n","engine":"postgresql","color":"gray","isProduction":false})",
       "unknown variant `postgresql`, expected one of `mysql`, `postgres`, `sqlite`, `redis`, `mssql`"},
      {R"({"id":"c","name":"n","engine":"mysql","color":"grey","isProduction":false})",
       "unknown variant `grey`, expected one of `gray`, `blue`, `green`, `amber`, `red`"},
      {R"(["c","n","postgres","gray",null,null,null,null])",
       "invalid length 8, expected struct ConnectionConfig with 16 elements"},
      {R"(["c","n","postgres","gray",null,null,null,null,false,false,"read",null,{},null,{},false,1])",
       "invalid length 17, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ConnectionConfig"},
      {R"("c")", "invalid type: string \"c\", expected struct ConnectionConfig"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(value_error<ConnectionConfig>(text), message) << text;
  // Column 27 is the closing quote of the second "name": the repeat is refused as soon as the key
  // is read, before its value, and although both values are the same.
  EXPECT_EQ(text_error<ConnectionConfig>(
                R"({"id":"c","name":"n","name":"n","engine":"postgres","color":"gray","isProduction":false})"),
            "duplicate field `name` at line 1 column 27");
  // The text route words a null enum differently from the value route, which says "expected string
  // or map" for mcpAccess above. Column 34 is the last letter of null.
  EXPECT_EQ(text_error<ConnectionConfig>(R"({"id":"c","name":"n","engine":null,"color":"gray","isProduction":false})"),
            "expected value at line 1 column 34");
  // The same seventeen elements are an "invalid length 17" through value_error. Here column 89 is
  // the seventeenth element itself, the first thing found after the record is complete.
  EXPECT_EQ(text_error<ConnectionConfig>(
                R"(["c","n","postgres","gray",null,null,null,null,false,false,"read",null,{},null,{},false,1])"),
            "trailing characters at line 1 column 89");
}

TEST(ConnectionConfigRecord, CloneIsIndependent) {
  // A null pointer is a valid argument and gives an empty result.
  EXPECT_FALSE(clone_connection_config(nullptr));
  const ConnectionConfig saved = full_config();
  auto copy = clone_connection_config(&saved);
  ASSERT_TRUE(copy);
  // Changes go into a list and into the optional ssh record, the nested places where shared
  // storage would show. The original is then compared with a freshly built config, not with the
  // changed copy.
  copy->assistant.redact.push_back("*pin*");
  copy->ssh->host = "elsewhere";
  EXPECT_EQ(saved, full_config());
}

TEST(ConnectionsFileRecord, ReadsTheEnvelope) {
  // The entries are a number, a string and an empty object, none of them a valid connection, and
  // still the envelope reads. They are kept as raw JSON, so one bad entry does not cost the whole
  // file.
  const auto file =
      read_ok<ConnectionsFile>(R"({"format":"pelmar-connections","version":1,"connections":[3,"x",{}],"extra":true})");
  EXPECT_EQ(file.format, "pelmar-connections");
  EXPECT_EQ(file.version, 1U);
  EXPECT_FALSE(file.exported_at);
  EXPECT_EQ(file.connections, (std::vector<nlohmann::json>{3, "x", nlohmann::json::object()}));
  // A null exportedAt reads the same as a missing one.
  EXPECT_FALSE(
      read_ok<ConnectionsFile>(R"({"format":"f","version":0,"exportedAt":null,"connections":[]})").exported_at);
  // 4294967295 is the largest version that fits 32 bits; one more is refused below.
  EXPECT_EQ(read_ok<ConnectionsFile>(R"(["f",4294967295,"2024-01-01T00:00:00+00:00",[]])").version, 4294967295U);
  // With both format and connections missing, the message names format, the earlier one. The
  // three-element array fails because connections comes last and is required, so exportedAt needs
  // a null to hold its place.
  expect_refusals<ConnectionsFile>({
      {R"({"format":"f","version":4294967296,"connections":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"f","version":-1,"connections":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"f","version":1.5,"connections":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"format":"f","version":1})", "missing field `connections`"},
      {R"({"version":1})", "missing field `format`"},
      {R"({"format":"f","version":1,"connections":{}})", "invalid type: map, expected a sequence"},
      {R"(["f",1,null])", "invalid length 3, expected struct ConnectionsFile with 4 elements"},
      {R"(["f",1,null,[],5])", "invalid length 5, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct ConnectionsFile"},
  });
}

TEST(ConnectionImportItemRecord, WritesCompactly) {
  // Members are given by position: the config, the original id, whether the name is taken, the
  // resets and the repick list. Empty lists are written as [], not dropped.
  ConnectionImportItem item{
      profile("c1", "Main", Engine::postgres, EnvColor::gray), "old", true, {"AI agents (MCP) access set to Off"}, {}};
  EXPECT_EQ(compact(item), R"({"config":)" + minimal_written() +
                               R"(,"originalId":"old","nameTaken":true,"resets":["AI agents (MCP) access set to Off"],)"
                               R"("repick":[]})");
  EXPECT_EQ(compact(ConnectionImportPreview{"t", {}, {"entry 1: not an object"}}),
            R"({"token":"t","items":[],"skipped":["entry 1: not an object"]})");
}

}  // namespace
}  // namespace pelmar
