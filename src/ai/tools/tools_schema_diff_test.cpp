// schema_diff between two connections of a chat on the test servers:
// PostgreSQL against PostgreSQL (identical, then differing, with a secret in
// a default and a migration past the model's clip) and PostgreSQL against
// MariaDB.
#include <algorithm>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "gate/redact/schema_text_mask.hpp"

namespace pelmar::tools_schema_diff_test {
namespace {

using Json = nlohmann::json;
using tools_testing::must_connect;
using tools_testing::must_execute;

class SchemaDiffTool : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    pg_admin_ = must_connect(Engine::postgres, "postgres");
    my_admin_ = must_connect(Engine::mysql, "");
    ASSERT_TRUE(pg_admin_ && my_admin_);
    TearDown();
    for (const std::string& name : {source_, target_}) must_execute(*pg_admin_, "CREATE DATABASE " + name);
    must_execute(*my_admin_, "CREATE DATABASE " + source_);
  }
  void TearDown() override {
    for (const std::string& name : {source_, target_}) {
      if (pg_admin_) (void)pg_admin_->execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
    if (my_admin_) (void)my_admin_->execute("DROP DATABASE IF EXISTS " + source_);
  }

  // The chat on `chat`, with `added` added as "Other".
  ToolContext chat(Engine engine, std::shared_ptr<SqlDriver> chat_driver, Engine added_engine,
                   const std::string& added_database) {
    ToolContext context = tools_testing::test_context(engine, std::move(chat_driver), runtime_, nullptr);
    AddedConnection added;
    added.config.id = "c2";
    added.config.name = "Other";
    added.config.engine = added_engine;
    ConnectParams params = test::service_connect_params(added_engine, added_database);
    auto driver = added_engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
    if (driver) added.live = std::make_shared<LiveConnection>(std::move(*driver));
    context.added.push_back(std::move(added));
    return context;
  }

  std::string source_ = "pelmar_tsd_a_" + std::to_string(::getpid());
  std::string target_ = "pelmar_tsd_b_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> pg_admin_;
  std::shared_ptr<SqlDriver> my_admin_;
  TaskRuntime runtime_{2, 2};
};

TEST_F(SchemaDiffTool, PostgresPairIdenticalThenDiffering) {
  auto source = must_connect(Engine::postgres, source_);
  auto target = must_connect(Engine::postgres, target_);
  ASSERT_TRUE(source && target);
  for (auto* driver : {source.get(), target.get()}) must_execute(*driver, "CREATE TABLE t (id int PRIMARY KEY)");
  const ToolContext context = chat(Engine::postgres, source, Engine::postgres, target_);

  const ToolCallResult same = call_assistant_tool(context, "schema_diff", Json{{"target", "other"}});
  ASSERT_FALSE(same.is_error) << same.text;
  // The scripts keep the diff engine's header comments; the lists are empty.
  EXPECT_TRUE(same.text.starts_with(
      "Shop → Other: 0 change(s) — the schemas match\n\nSUMMARY\n\n\nWARNINGS\n\n\nMIGRATION\n-- "))
      << same.text;

  must_execute(*source, "CREATE TABLE conn (id int, dsn text DEFAULT 'postgres://app:hunter2secret@db.example/x')");
  // Enough wide tables that the migration passes the model's 30,000 characters.
  for (int table = 0; table < 6; ++table) {
    std::string columns;
    for (int column = 0; column < 100; ++column) {
      columns += (column == 0 ? "" : ", ") + std::string("column_with_a_rather_long_name_number_") +
                 std::to_string(column) + " int";
    }
    must_execute(*source, "CREATE TABLE wide_" + std::to_string(table) + " (" + columns + ")");
  }
  const ToolCallResult diff = call_assistant_tool(context, "schema_diff", Json{{"target", "c2"}});
  ASSERT_FALSE(diff.is_error) << diff.text;
  EXPECT_TRUE(diff.text.starts_with("Shop → Other: 7 change(s)\n\nSUMMARY\n")) << diff.text.substr(0, 200);
  EXPECT_EQ(diff.text.find("hunter2secret"), std::string::npos);
  EXPECT_EQ(diff.ui["text"].get<std::string>().find("hunter2secret"), std::string::npos);
  EXPECT_NE(diff.ui["text"].get<std::string>().find("‹secret hidden›"), std::string::npos);
  EXPECT_GT(diff.ui["text"].get<std::string>().size(), 30000U);
  const std::size_t migration = diff.text.find("\n\nMIGRATION\n");
  const std::size_t down = diff.text.find("\n\nDOWN SCRIPT\n");
  ASSERT_NE(down, std::string::npos);
  const std::string clipped = diff.text.substr(migration + 12, down - migration - 12);
  EXPECT_NE(clipped.find(" chars)"), std::string::npos);
  EXPECT_TRUE(diff.ui["text"].get<std::string>().starts_with(clipped.substr(0, 1000)));
  EXPECT_EQ(diff.ui["kind"], "code");
  EXPECT_EQ(diff.ui["title"], "Schema diff: Shop → Other");
  EXPECT_EQ(diff.ui["language"], "sql");

  // The other way round, without drops nothing is dropped from the chat's connection.
  const ToolCallResult back = call_assistant_tool(context, "schema_diff", Json{{"source", "Other"}, {"target", "c1"}});
  ASSERT_FALSE(back.is_error) << back.text;
  EXPECT_TRUE(back.text.starts_with("Other → Shop: 7 change(s)\n\nSUMMARY\n- table conn (drop excluded)"))
      << back.text.substr(0, 200);
  EXPECT_EQ(back.ui["text"].get<std::string>().find("DROP TABLE"), std::string::npos);
  const ToolCallResult drops =
      call_assistant_tool(context, "schema_diff", Json{{"source", "Other"}, {"target", "c1"}, {"include_drops", true}});
  EXPECT_TRUE(drops.text.starts_with("Other → Shop: 7 change(s)")) << drops.text.substr(0, 200);
  EXPECT_NE(drops.ui["text"].get<std::string>().find("DROP TABLE"), std::string::npos);
}

TEST_F(SchemaDiffTool, TablesOfOneNameInTwoSchemasAreToldApart) {
  auto source = must_connect(Engine::postgres, source_);
  ASSERT_TRUE(source);
  must_execute(*source, "CREATE SCHEMA archive");
  must_execute(*source, "CREATE TABLE public.customers (id int PRIMARY KEY)");
  must_execute(*source, "CREATE TABLE archive.customers (id int PRIMARY KEY)");
  must_execute(*source, "CREATE TABLE orders (id int PRIMARY KEY)");
  const ToolContext context = chat(Engine::postgres, source, Engine::postgres, target_);
  const ToolCallResult diff = call_assistant_tool(context, "schema_diff", Json{{"target", "Other"}});
  ASSERT_FALSE(diff.is_error) << diff.text;
  const std::string summary = diff.text.substr(0, diff.text.find("\n\nWARNINGS"));
  EXPECT_NE(summary.find("+ table archive.customers\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("+ table public.customers\n"), std::string::npos) << summary;
  // A name no other table shares stays short.
  EXPECT_NE(summary.find("+ table orders"), std::string::npos) << summary;
}

// Every text of the hiding database's catalog that can hold a hidden value,
// with the value it holds: none reaches the agent from either script, in
// either direction, where the chat's connection hides; all of them do where
// it hides nothing. The added side keeps its own (empty) policy.
TEST_F(SchemaDiffTool, AHidingConnectionsTextsAreMaskedInTheMigrationAndTheDownScript) {
  auto source = must_connect(Engine::postgres, source_);
  ASSERT_TRUE(source);
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"CREATE TABLE members (id int PRIMARY KEY, email text, card_number text, ssn text DEFAULT '078-05-1120', "
       "secret_start bigint GENERATED BY DEFAULT AS IDENTITY (START WITH 4000111122223333), "
       "CONSTRAINT no_test_ssn CHECK (ssn <> '219-09-9999'))",
       "219-09-9999"},
      {"COMMENT ON TABLE members IS 'escalate to ann.owner@example.test'", "ann.owner@example.test"},
      {"COMMENT ON COLUMN members.email IS 'api key sk_live_51Hplanted'", "sk_live_51Hplanted"},
      {"CREATE INDEX one_card ON members (id) WHERE card_number = '4111111111111111'", "4111111111111111"},
      {"CREATE DOMAIN ssn_text AS text CHECK (VALUE <> '457-55-5462')", "457-55-5462"},
      {"CREATE VIEW vip AS SELECT id FROM members WHERE email = 'vip.person@example.test'", "vip.person@example.test"},
      {"CREATE FUNCTION mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.ssn = '536-22-8726' THEN "
       "RETURN NULL; END IF; RETURN NEW; END $$",
       "536-22-8726"},
      {"CREATE TRIGGER marked BEFORE INSERT ON members FOR EACH ROW WHEN (NEW.card_number <> '5500005555555559') "
       "EXECUTE FUNCTION mark('trigger-arg-planted')",
       "trigger-arg-planted"},
      {"CREATE SEQUENCE member_codes START WITH 340000000000008", "340000000000008"},
  };
  for (const auto& [statement, value] : planted) must_execute(*source, statement);
  for (const bool hiding : {true, false}) {
    ToolContext context = chat(Engine::postgres, source, Engine::postgres, target_);
    context.connection.assistant.redact =
        hiding ? std::vector<std::string>{"email", "card_number", "ssn", "*secret*"} : std::vector<std::string>{};
    for (const Json& arguments :
         {Json{{"target", "Other"}}, Json{{"source", "Other"}, {"target", "c1"}, {"include_drops", true}}}) {
      SCOPED_TRACE(std::string(hiding ? "hiding " : "nothing hidden ") + arguments.dump());
      const ToolCallResult diff = call_assistant_tool(context, "schema_diff", arguments);
      ASSERT_FALSE(diff.is_error) << diff.text;
      const std::string shown = diff.text + diff.ui.dump();
      for (const auto& [statement, value] : planted) {
        // A drop says only names, and a sequence's start is its own.
        if (!hiding && arguments.contains("source")) continue;
        EXPECT_EQ(shown.find(value) == std::string::npos, hiding) << value << "\n" << diff.text;
      }
      if (hiding) {
        EXPECT_NE(diff.text.find(kSchemaMaskNote), std::string::npos) << diff.text;
      }
    }
  }
}

// A partition's own index over a hidden column, the one change between two
// databases with the same partitioned table: its name and condition are
// masked as a table's would be, and shown where nothing is hidden.
TEST_F(SchemaDiffTool, APartitionsOwnIndexesAreMaskedAsATablesAre) {
  auto source = must_connect(Engine::postgres, source_);
  auto target = must_connect(Engine::postgres, target_);
  ASSERT_TRUE(source && target);
  for (auto* side : {&source, &target}) {
    must_execute(**side, "CREATE TABLE visits (id int, ssn text, at date NOT NULL) PARTITION BY RANGE (at)");
    must_execute(**side, "CREATE TABLE visits_1 PARTITION OF visits FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')");
  }
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"CREATE INDEX visits_1_ssn_536228727 ON visits_1 (ssn)", "536228727"},
      {"CREATE INDEX visits_1_recent ON visits_1 (id) WHERE ssn <> '078-05-1121'", "078-05-1121"},
  };
  for (const auto& [statement, value] : planted) must_execute(*source, statement);
  for (const bool hiding : {true, false}) {
    SCOPED_TRACE(hiding ? "hiding" : "nothing hidden");
    ToolContext context = chat(Engine::postgres, source, Engine::postgres, target_);
    if (hiding) context.connection.assistant.redact = {"ssn"};
    const ToolCallResult diff = call_assistant_tool(context, "schema_diff", Json{{"target", "Other"}});
    ASSERT_FALSE(diff.is_error) << diff.text;
    EXPECT_TRUE(diff.text.starts_with("Shop → Other: 2 change(s)\n")) << diff.text;
    const std::string shown = diff.text + diff.ui.dump();
    for (const auto& [statement, value] : planted) {
      EXPECT_EQ(shown.find(value) == std::string::npos, hiding) << value << "\n" << diff.text;
    }
  }
}

// The lines of a script that run (not comments).
std::vector<std::string> runnable_lines(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < script.size()) {
    const std::size_t end = std::min(script.find('\n', start), script.size());
    std::string line = script.substr(start, end - start);
    if (!line.empty() && !line.starts_with("--")) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string section(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t begin = text.find(from);
  if (begin == std::string::npos) return {};
  const std::size_t end = to.empty() ? std::string::npos : text.find(to, begin);
  return text.substr(begin + from.size(), end == std::string::npos ? std::string::npos : end - begin - from.size());
}

// The diff compares the real schemas wherever columns are hidden: a change inside a masked text is still a change,
// identical schemas stay equal with one side hiding, and no line that runs holds the mask; a change whose statement
// the mask touched is a manual step in both scripts, so the down script undoes only what the migration runs.
TEST_F(SchemaDiffTool, OnAHidingConnectionTheRealSchemasAreDiffedAndOnlyUnmaskedStatementsRun) {
  auto source = must_connect(Engine::postgres, source_);
  auto target = must_connect(Engine::postgres, target_);
  ASSERT_TRUE(source && target);
  const std::string users = "CREATE TABLE users (id int PRIMARY KEY, name text, password_hash text)";
  const auto orders = [](const std::string& status, int least) {
    return "CREATE TABLE orders (id int PRIMARY KEY, user_id int, status text DEFAULT '" + status +
           "', qty int CHECK (qty >= " + std::to_string(least) + "))";
  };
  const struct Case {
    std::string name;
    std::vector<std::string> source_ddl;
    std::vector<std::string> target_ddl;
    bool source_hides;
    bool target_hides;
    std::size_t changes;
  } cases[] = {
      // The check is added anew and the target's dropped (a drop left out unless asked): three changes.
      {"a default and a check differ, both sides hiding",
       {users, orders("new", 0)},
       {users, orders("open", 1)},
       true,
       true,
       3},
      {"identical, the source alone hiding", {users, orders("new", 0)}, {users, orders("new", 0)}, true, false, 0},
      {"identical, the target alone hiding", {users, orders("new", 0)}, {users, orders("new", 0)}, false, true, 0},
      {"into an empty database", {users, orders("new", 0)}, {}, true, false, 2},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    for (const std::string& name : {source_, target_}) {
      must_execute(*(name == source_ ? source : target), "DROP TABLE IF EXISTS orders, users");
    }
    for (const std::string& ddl : one.source_ddl) must_execute(*source, ddl);
    for (const std::string& ddl : one.target_ddl) must_execute(*target, ddl);
    ToolContext context = chat(Engine::postgres, source, Engine::postgres, target_);
    const std::vector<std::string> patterns = {"*password*"};
    if (one.source_hides) context.connection.assistant.redact = patterns;
    if (one.target_hides) context.added.front().config.assistant.redact = patterns;
    const ToolCallResult diff = call_assistant_tool(context, "schema_diff", Json{{"target", "Other"}});
    ASSERT_FALSE(diff.is_error) << diff.text;
    EXPECT_TRUE(diff.text.starts_with("Shop → Other: " + std::to_string(one.changes) + " change(s)" +
                                      (one.changes == 0 ? " — the schemas match" : "") + "\n"))
        << diff.text;
    const std::string migration = section(diff.text, "\n\nMIGRATION\n", "\n\nDOWN SCRIPT\n");
    const std::string down = section(diff.text, "\n\nDOWN SCRIPT\n", "\n\n\u2039redacted\u203a:");
    for (const std::string* script : {&migration, &down}) {
      for (const std::string& line : runnable_lines(*script)) {
        EXPECT_EQ(line.find("\u2039redacted\u203a"), std::string::npos) << line;
      }
    }
    if (one.changes > 0) {
      EXPECT_NE(migration.find("-- manual: "), std::string::npos) << migration;
    }
    // What the down script drops, the migration made.
    for (const std::string& table : {std::string("users"), std::string("orders")}) {
      const auto runs = [&table](const std::string& script, const std::string& verb) {
        return std::ranges::any_of(runnable_lines(script), [&](const std::string& line) {
          return line.find(verb) != std::string::npos && line.find("\"" + table + "\"") != std::string::npos;
        });
      };
      EXPECT_EQ(runs(down, "DROP TABLE"), runs(migration, "CREATE TABLE")) << table << "\n" << migration << down;
    }
  }
}

TEST_F(SchemaDiffTool, PostgresAgainstMariaDb) {
  auto source = must_connect(Engine::postgres, source_);
  auto target = must_connect(Engine::mysql, source_);
  ASSERT_TRUE(source && target);
  must_execute(*source, "CREATE TABLE orders (id int PRIMARY KEY, placed timestamptz, total numeric(10, 2))");
  ToolContext context = chat(Engine::postgres, source, Engine::mysql, source_);
  const ToolCallResult diff = call_assistant_tool(context, "schema_diff", Json{{"target", "Other"}});
  ASSERT_FALSE(diff.is_error) << diff.text;
  EXPECT_TRUE(diff.text.starts_with("Shop → Other: 1 change(s)\n\nSUMMARY\n")) << diff.text;
  const std::size_t warnings = diff.text.find("\n\nWARNINGS\n");
  ASSERT_NE(warnings, std::string::npos);
  EXPECT_NE(diff.text.find("\n\nMIGRATION\n", warnings + 11), warnings + 11) << "cross-engine notes expected";
  EXPECT_NE(diff.ui["text"].get<std::string>().find("CREATE TABLE `orders`"), std::string::npos) << diff.ui["text"];
}

}  // namespace
}  // namespace pelmar::tools_schema_diff_test
