// The server tools on a SQLite file, through the tool-call entry: column
// profiles (full, sampled on production, masked for a hidden column),
// definitions with their triggers, references and the tools SQLite lacks.
#include <gtest/gtest.h>

#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_call.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"

namespace pelmar::server_tools_sqlite_test {
namespace {

using Json = nlohmann::json;

// Eight people give the tests their numbers: `age` holds six different values and two NULLs, and
// `secret_code` holds SC-1 once, SC-2 twice, SC-3 three times and NULL twice. The trigger is
// created after the insert, so `trail` stays empty. Its body carries the planted password that
// `call` looks for, and the view holds `%` and `_` as plain text for the reference search.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, secret_code TEXT);
INSERT INTO people VALUES (1, 'ann', 30, 'SC-1'), (2, 'bob', 40, 'SC-2'), (3, 'cy', NULL, 'SC-2'),
  (4, 'di', 50, NULL), (5, 'ann', 60, 'SC-3'), (6, 'ed', NULL, 'SC-3'), (7, 'fi', 70, 'SC-3'), (8, NULL, 80, NULL);
CREATE TABLE trail (id INTEGER PRIMARY KEY, what TEXT);
CREATE TRIGGER people_logged AFTER INSERT ON people BEGIN INSERT INTO trail (what) VALUES ('postgres://app:Hunter2Planted@db/x'); END;
CREATE VIEW odd AS SELECT id FROM people WHERE name = '%_x' OR name LIKE 'UPDATE%';
)sql";

// The top values taken out of a profile, in a fixed order: values of equal
// counts come in the database's order.
Json taken_top_values(Json& profile) {
  // The entries are copied before the key is erased. `nlohmann::json` dumps its keys in
  // alphabetical order, so the text sorts by count first, then by pct and value.
  std::vector<Json> top = profile["top10"].get<std::vector<Json>>();
  std::ranges::sort(top, {}, [](const Json& entry) { return entry.dump(); });
  // This changes the caller's profile, which lets a test compare everything that is left with one
  // exact JSON value.
  profile.erase("top10");
  return top;
}

class ServerToolsOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is filled before the driver connects to it, so the first tool call already finds
    // the tables.
    sqlite_testing::write_fixture(folder_ / "server.db", kFixture);
    context_.connection.id = "c1";
    context_.connection.engine = Engine::sqlite;
    // The base context lists no redacted columns. A test that needs masking or the production flag
    // sets it on its own copy.
    context_.connection.assistant.redact = {};
    context_.sql = std::shared_ptr<SqlDriver>(sqlite_testing::connect_driver((folder_ / "server.db").string()));
    context_.runtime = &runtime_;
    context_.policy_cache = std::make_shared<PolicyCache>();
  }

  // Calls made through this helper also check that the planted password is absent from the result
  // text. It looks at `text` only, not at the `ui` panel.
  ToolCallResult call(const ToolContext& context, std::string_view name, const Json& arguments) {
    ToolCallResult result = call_assistant_tool(context, name, arguments);
    EXPECT_EQ(result.text.find("Hunter2Planted"), std::string::npos) << name << ": " << result.text;
    return result;
  }

  // Members are destroyed in reverse order: the context lets go of its driver and its raw pointer
  // to `runtime_` first, then the runtime ends, and the folder goes last.
  sqlite_testing::TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  ToolContext context_;
};

TEST_F(ServerToolsOnSqlite, ProfilesAreFullSampledOnProductionAndMaskedForAHiddenColumn) {
  // The column is given with blanks and in capitals, and must still resolve to `people.age`.
  const ToolCallResult full = call(context_, "profile_column", Json{{"table", "people"}, {"column", " AGE "}});
  ASSERT_FALSE(full.is_error) << full.text;
  Json profile = Json::parse(full.text);
  // Percentages are taken over all eight rows, so one row is 12.5 and the two NULLs are 25. NULL
  // has its own entry here although `distinct` below counts only the six real values.
  EXPECT_EQ(taken_top_values(profile),
            Json::parse(R"([{"count":1,"pct":12.5,"value":30},{"count":1,"pct":12.5,"value":40},)"
                        R"({"count":1,"pct":12.5,"value":50},{"count":1,"pct":12.5,"value":60},)"
                        R"({"count":1,"pct":12.5,"value":70},{"count":1,"pct":12.5,"value":80},)"
                        R"({"count":2,"pct":25.0,"value":null}])"));
  // The percentiles are values from the column, not interpolated ones. They fit position p × 5,
  // rounded down, in the six sorted ages: 0.95 × 5 = 4.75 gives position 4 counted from zero,
  // which is 70 and not the maximum 80.
  EXPECT_EQ(profile, Json::parse(R"({"column":"people.age","distinct":6,"max":80,"min":30,"nullPct":25.0,"nulls":2,)"
                                 R"("percentiles":{"p05":30,"p25":40,"p50":50,"p75":60,"p95":70},"rows":8,)"
                                 R"("type":"INTEGER"})"));
  EXPECT_EQ(full.ui["title"], "Profile of people.age");
  EXPECT_EQ(full.ui["text"], nullptr);
  EXPECT_EQ(full.ui["rows"][1], Json::array({"NULLs", "2 (25%)"}));

  // A copy carries the production flag, so `context_` stays an ordinary connection for the later
  // calls.
  ToolContext production = context_;
  production.connection.is_production = true;
  const ToolCallResult sampled = call(production, "profile_column", Json{{"table", "people"}, {"column", "name"}});
  ASSERT_FALSE(sampled.is_error) << sampled.text;
  // The table has only eight rows, far below the limit, so the note must come from the production
  // flag and not from rows being left out.
  const std::string note =
      "Production connection: the first 100000 rows the server returned (SQLite has no TABLESAMPLE) — not a random "
      "sample. Counts are of those rows.";
  EXPECT_EQ(Json::parse(sampled.text)["sample"], note);
  EXPECT_EQ(sampled.ui["text"], note);

  ToolContext hiding = context_;
  hiding.connection.assistant.redact = {"secret_code"};
  const ToolCallResult masked = call(hiding, "profile_column", Json{{"table", "people"}, {"column", "secret_code"}});
  ASSERT_FALSE(masked.is_error) << masked.text;
  Json masked_profile = Json::parse(masked.text);
  // Masking hides the values but keeps the counts 1, 2 and 3, and NULL stays null. The two entries
  // with count 2 sort with the masked one first, because a quote comes before the `n` of `null`.
  EXPECT_EQ(taken_top_values(masked_profile),
            Json::parse(R"([{"count":1,"pct":12.5,"value":"‹redacted›"},{"count":2,"pct":25.0,"value":"‹redacted›"},)"
                        R"({"count":2,"pct":25.0,"value":null},{"count":3,"pct":37.5,"value":"‹redacted›"}])"));
  EXPECT_EQ(
      masked_profile,
      Json::parse(R"({"column":"people.secret_code","distinct":3,"max":"‹redacted›","min":"‹redacted›",)"
                  R"("nullPct":25.0,"nulls":2,"redacted":"‹redacted›: the values of secret_code are masked by )"
                  R"(the user's redaction policy. Don't try to recover masked values.","rows":8,"type":"TEXT"})"));
  EXPECT_EQ(masked.ui["rows"][3], Json::array({"min", "SC-1"})) << "the panel shows the user's values";

  // The message repeats the column as it was typed, blanks included, unlike the trimmed match for
  // ` AGE ` above.
  const ToolCallResult missing = call(context_, "profile_column", Json{{"table", "people"}, {"column", " nope "}});
  EXPECT_EQ(missing.text, "people has no column “ nope ” (describe_table lists them)");
}

TEST_F(ServerToolsOnSqlite, DefinitionsReferencesAndTheToolsSqliteLacks) {
  // The name may arrive in backticks; the heading shows it without them.
  const ToolCallResult table = call(context_, "get_ddl", Json{{"name", "`people`"}});
  ASSERT_FALSE(table.is_error) << table.text;
  EXPECT_TRUE(table.text.starts_with("-- table people (SQLite)\nCREATE TABLE people")) << table.text;
  EXPECT_NE(table.text.find("\n\nCREATE TRIGGER people_logged"), std::string::npos) << table.text;
  // The password sits in the trigger's body, so the placeholder proves that the trigger text is
  // covered as well as the table's own definition.
  EXPECT_NE(table.text.find("‹secret hidden›"), std::string::npos) << table.text;
  EXPECT_EQ(table.ui["kind"], "code");

  struct Case {
    std::string term;
    std::size_t found;
  };
  // Terms must match as plain text. Read as a LIKE pattern, `_y` would match the end of `KEY` in
  // the table definitions, yet zero hits are expected. The last term contains a quote and a
  // statement, which must also be mere text to search for.
  for (const Case& test : {Case{"%_x", 1}, Case{"UPDATE%", 1}, Case{"_y", 0}, Case{"'; DROP TABLE people; --", 0}}) {
    const ToolCallResult result = call(context_, "find_references", Json{{"term", test.term}});
    ASSERT_FALSE(result.is_error) << test.term << ": " << result.text;
    EXPECT_EQ(result.ui["rows"].size(), test.found) << test.term << ": " << result.text;
  }
  // This runs after the search terms: `people` still being listed shows that the `DROP TABLE` in
  // the last term was not executed.
  const ToolCallResult still = call(context_, "table_stats", Json::object());
  ASSERT_FALSE(still.is_error) << still.text;
  EXPECT_NE(still.text.find("people"), std::string::npos) << "never run: " << still.text;

  // Not offered on SQLite; reached anyway, the engine says why.
  auto sessions = dispatch_assistant_tool(context_, "sessions_and_locks", Json::object());
  // `dispatch_assistant_tool` hands back the error itself, so the exact message can be compared
  // here.
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().message, "Server sessions isn't available on this engine.");
  auto top = dispatch_assistant_tool(context_, "top_queries", Json::object());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "Statement statistics isn't available on this engine.");
  const ToolCallResult info = call(context_, "server_info", Json::object());
  EXPECT_FALSE(info.is_error) << info.text;
}

}  // namespace
}  // namespace pelmar::server_tools_sqlite_test
