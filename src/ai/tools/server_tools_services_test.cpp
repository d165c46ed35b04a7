// The server tools on the PostgreSQL and MariaDB test servers: a real
// blocking chain (a session holding a row lock, two waiting on it, one idle
// in a transaction) read through the tool-call entry on a connection that
// hides a column, and the server information with its secret settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/policy_loading.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::server_tools_services_test {
namespace {

using Json = nlohmann::json;
using tools_testing::must_connect;
using tools_testing::must_execute;
using tools_testing::RecordingAuditLog;

constexpr std::string_view kPlantedPassword = "Hunter2Planted";

// What each engine reports of the chain, after the user name.
struct EngineCase {
  Engine engine;
  const char* port_variable;
  std::string_view holder;
  std::string_view first_state;
  std::string_view first_wait;
  std::string_view second;
  std::optional<std::string_view> application;
  bool second_waits_on_holder_too;
};

void PrintTo(const EngineCase& param, std::ostream* out) {
  *out << (param.engine == Engine::postgres ? "PostgreSQL" : "MariaDB");
}

class ServerToolsOn : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    const EngineCase& param = GetParam();
    if (std::getenv(param.port_variable) == nullptr) GTEST_SKIP() << param.port_variable << " is not set";
    tools_testing::TestDatabase made = tools_testing::create_test_database(param.engine, database_);
    admin_ = made.admin;
    driver_ = made.driver;
    ASSERT_TRUE(admin_ && driver_);
    must_execute(*driver_, "CREATE TABLE locked_rows (id INT PRIMARY KEY, n INT, secret_code VARCHAR(40))" +
                               std::string(param.engine == Engine::mysql ? " ENGINE=InnoDB" : ""));
    must_execute(*driver_, "INSERT INTO locked_rows VALUES (1, 0, 'SC-PLANTED-1'), (2, 0, 'SC-PLANTED-2')");
    context_ = tools_testing::test_context(param.engine, driver_, runtime_, audit_);
    context_.connection.assistant.redact = {"secret_code"};
  }
  void TearDown() override {
    driver_.reset();
    context_.sql.reset();
    if (admin_) (void)admin_->execute(tools_testing::drop_database_sql(GetParam().engine, database_));
  }

  std::unique_ptr<SqlSession> open() {
    auto session = driver_->open_session();
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? std::move(*session) : nullptr;
  }

  const std::string database_ = "pelmar_server_tools_" + std::to_string(::getpid());
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> driver_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
  ToolContext context_;
};

void must_run(SqlSession& session, std::string_view sql) {
  auto done = collect_results(session, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Seconds vary from run to run; everything else of a line is exact.
std::string without_seconds(std::string text) {
  text = std::regex_replace(text, std::regex(R"((for|open) \d+ s)"), "$1 N s");
  return std::regex_replace(text, std::regex(R"(("durationSecs"|"xactAgeSecs"):\d+)"), "$1:N");
}

std::string tree_line(std::size_t depth, std::string_view id, std::string_view user, std::string_view tail) {
  return std::string(depth * 2, ' ') + (depth > 0 ? "└ blocks " : "") + "session " + std::string(id) + " · " +
         std::string(user) + " · " + std::string(tail) + "\n";
}

std::string line_of(const std::string& text, std::string_view id) {
  const std::string key = "\"id\":\"" + std::string(id) + "\"";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("{") && line.find(key) != std::string::npos) return line;
    start = end + 1;
  }
  return "";
}

// The text without the session lines of other databases on the shared server.
std::string without_other_databases(const std::string& text, std::string_view database) {
  const std::string key = "\"database\":\"" + std::string(database) + "\"";
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.starts_with("{") || line.find(key) != std::string_view::npos) kept.append(line).append("\n");
    start = end + 1;
  }
  return kept;
}

TEST_P(ServerToolsOn, ABlockingChainIsShownAsATreeWithMaskedStatements) {
  const EngineCase& param = GetParam();
  auto holder = open();
  auto hidden_reader = open();
  auto with_password = open();
  auto idle = open();
  ASSERT_TRUE(holder && hidden_reader && with_password && idle);
  const std::string holder_id = holder->backend_id().value_or("");
  const std::string first_id = hidden_reader->backend_id().value_or("");
  const std::string second_id = with_password->backend_id().value_or("");
  const std::string idle_id = idle->backend_id().value_or("");
  must_run(*holder, "BEGIN");
  must_run(*holder, "UPDATE locked_rows SET n = n + 1 WHERE id = 1");
  must_run(*idle, "BEGIN");
  must_run(*idle, "SELECT n FROM locked_rows WHERE id = 2");
  // Blocked, and already waiting: the server names a session's blocker before it shows what the session waits on.
  const auto blocked = [](const ToolCallResult& result, const std::string& id) {
    return std::ranges::any_of(
        result.ui["rows"], [&id](const Json& row) { return row[0] == id && !row[6].is_null() && !row[5].is_null(); });
  };
  ToolCallResult hiding;
  const auto wait_until_blocked = [&](const std::vector<std::string>& ids) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      hiding = call_assistant_tool(context_, "sessions_and_locks", Json::object());
      if (hiding.is_error) return;
      if (std::ranges::all_of(ids, [&](const std::string& id) { return blocked(hiding, id); })) return;
      // InnoDB refreshes the lock tables it shows only after 100 ms without a read of them.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };
  auto first = std::async(std::launch::async, [&] {
    return collect_results(*hidden_reader, "SELECT secret_code FROM locked_rows WHERE id = 1 FOR UPDATE");
  });
  // The second queues behind the first on the same row only once the first waits.
  wait_until_blocked({first_id});
  auto second = std::async(std::launch::async, [&] {
    return collect_results(*with_password, "UPDATE locked_rows SET n = n + 1 WHERE id = 1 /* from postgres://app:" +
                                               std::string(kPlantedPassword) + "@db.internal/shop */");
  });
  wait_until_blocked({first_id, second_id});
  ToolContext open_context = context_;
  open_context.connection.assistant.redact = {};
  const ToolCallResult open_policy = call_assistant_tool(open_context, "sessions_and_locks", Json::object());
  must_run(*holder, "ROLLBACK");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  must_run(*idle, "ROLLBACK");
  ASSERT_FALSE(hiding.is_error) << hiding.text;

  const std::string user = test::service_connect_params(param.engine).user_name;
  const std::string second_tail = std::string(param.second);
  std::string tree = tree_line(0, holder_id, user, param.holder);
  const std::string first_tail = std::string(param.first_state) + " · for N s · transaction open N s · waiting on " +
                                 std::string(param.first_wait);
  if (param.second_waits_on_holder_too && second_id < first_id) {
    tree += tree_line(1, second_id, user, second_tail) + tree_line(1, first_id, user, first_tail) +
            tree_line(2, second_id, user, second_tail);
  } else {
    tree += tree_line(1, first_id, user, first_tail) + tree_line(2, second_id, user, second_tail);
    if (param.second_waits_on_holder_too) tree += tree_line(1, second_id, user, second_tail);
  }
  // Other tests share the server, and their chains may stand beside this one.
  const auto holds_tree = [&](const std::string& blocking) {
    return blocking.starts_with(tree) || blocking.find("\n" + tree) != std::string::npos;
  };
  const std::string text = without_seconds(hiding.text);
  const std::size_t section = text.find("\n\nBlocking:\n");
  const std::size_t sessions = text.find("\n\nSessions", section);
  ASSERT_NE(section, std::string::npos) << text;
  ASSERT_NE(sessions, std::string::npos) << text;
  const std::size_t body = section + std::string("\n\nBlocking:\n").size();
  EXPECT_TRUE(holds_tree(text.substr(body, sessions - body) + "\n")) << tree << "\n" << text;
  EXPECT_TRUE(holds_tree(without_seconds(hiding.ui["text"].get<std::string>()))) << tree;

  Json first_line{
      {"blockedBy", {holder_id}}, {"database", database_},      {"durationSecs", 0}, {"id", first_id},
      {"query", "‹redacted›"},    {"state", param.first_state}, {"user", user},      {"wait", param.first_wait},
      {"xactAgeSecs", 0}};
  if (param.application) first_line["application"] = *param.application;
  EXPECT_EQ(without_seconds(line_of(hiding.text, first_id)), without_seconds(first_line.dump()));
  EXPECT_NE(line_of(hiding.text, idle_id), "") << "idle in a transaction is shown";
  EXPECT_NE(hiding.text.find("\n‹redacted›: some statement texts are masked by the user's redaction policy"),
            std::string::npos);

  const std::string password_line = line_of(open_policy.text, second_id);
  EXPECT_NE(password_line.find("postgres://app:‹secret hidden›@db.internal/shop"), std::string::npos) << password_line;
  EXPECT_EQ(open_policy.text.find("‹redacted›"), std::string::npos) << open_policy.text;
  for (const ToolCallResult* result : std::initializer_list<const ToolCallResult*>{&hiding, &open_policy}) {
    for (const std::string_view absent : {std::string_view("\"host\""), std::string_view("\"client\""),
                                          kPlantedPassword, std::string_view("SC-PLANTED")}) {
      EXPECT_EQ(result->text.find(absent), std::string::npos) << absent << " in " << result->text;
    }
    // Another test's statement may name a host (a view's definer); this test's sessions must not.
    const std::string own = without_other_databases(result->text, database_);
    for (const std::string_view absent : {std::string_view("127.0.0.1"), std::string_view("localhost")})
      EXPECT_EQ(own.find(absent), std::string::npos) << absent << " in " << own;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, ServerToolsOn,
    ::testing::Values(EngineCase{Engine::postgres, "PELMAR_PG_PORT",
                                 "idle in transaction · for N s · transaction open N s · waiting on Client: "
                                 "ClientRead",
                                 "active", "Lock: transactionid",
                                 "active · for N s · transaction open N s · waiting on Lock: tuple", "Pelmar", false},
                      EngineCase{Engine::mysql, "PELMAR_MY_PORT", "Sleep · for N s · transaction open N s",
                                 "Execute · Statistics", "lock wait: Statistics",
                                 "Execute · Updating · for N s · transaction open N s · waiting on lock wait: "
                                 "Updating",
                                 std::nullopt, true}),
    [](const auto& info) { return info.param.engine == Engine::postgres ? "Postgres" : "MariaDb"; });

}  // namespace
}  // namespace pelmar::server_tools_services_test

namespace pelmar::server_tools_services_test {
namespace {

constexpr std::string_view kCodeFixture[] = {
    "CREATE TABLE orders (id INT PRIMARY KEY, note TEXT, total NUMERIC(10, 2))",
    "CREATE TABLE audit_trail (id SERIAL PRIMARY KEY, order_id INT REFERENCES orders (id), what TEXT)",
    "CREATE FUNCTION add(a INTEGER, b INTEGER) RETURNS INTEGER LANGUAGE sql AS $$ SELECT a + b $$",
    "CREATE FUNCTION add(a NUMERIC, b NUMERIC) RETURNS NUMERIC LANGUAGE sql AS $$ SELECT a + b $$",
    "CREATE FUNCTION dsn() RETURNS TEXT LANGUAGE sql AS $$ SELECT 'postgres://app:Hunter2Planted@db.internal/shop' $$",
    "CREATE FUNCTION log_order() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE audit_trail SET what = 'seen' "
    "WHERE order_id = NEW.id; RETURN NEW; END $$",
    "CREATE TRIGGER orders_logged AFTER INSERT ON orders FOR EACH ROW EXECUTE FUNCTION log_order()",
    "CREATE TRIGGER orders_checked BEFORE UPDATE ON orders FOR EACH ROW EXECUTE FUNCTION log_order()",
    "CREATE VIEW odd_notes AS SELECT id FROM orders WHERE note = '''; DROP TABLE orders; --' OR note LIKE '50%off' "
    "OR note = 'x_y'",
    "CREATE VIEW plain_notes AS SELECT id FROM orders WHERE note = '50 off' OR note = 'xay'",
};

class ServerToolsOnPostgres : public tools_testing::PostgresToolsTest {
 protected:
  ServerToolsOnPostgres() : PostgresToolsTest("pelmar_server_code_" + std::to_string(::getpid())) {}
  void SetUp() override {
    PostgresToolsTest::SetUp();
    if (stopped()) return;
    for (std::string_view statement : kCodeFixture) must_execute(*driver_, statement);
    context_ = tools_testing::test_context(Engine::postgres, driver_, runtime_, audit_);
  }
  void TearDown() override {
    context_.sql.reset();
    PostgresToolsTest::TearDown();
  }

  ToolCallResult call(std::string_view name, const Json& arguments) {
    ToolCallResult result = call_assistant_tool(context_, name, arguments);
    EXPECT_EQ(result.text.find(kPlantedPassword), std::string::npos) << name << ": " << result.text;
    return result;
  }

  ToolContext context_;
};

TEST_F(ServerToolsOnPostgres, ServerInfoHidesASecretBearingSettingAndItsDefault) {
  must_execute(*driver_, "ALTER DATABASE " + database_ + " SET search_path TO \"postgres://app:" +
                             std::string(kPlantedPassword) + "@db.internal/shop\"");
  // Sessions opened before keep the old value; a new pool reads the planted one.
  context_.sql = must_connect(Engine::postgres, database_);
  ASSERT_TRUE(context_.sql);
  const ToolCallResult result = call("server_info", Json::object());
  ASSERT_FALSE(result.is_error) << result.text;
  const Json answer = Json::parse(result.text);
  const auto planted = std::ranges::find(answer["settingsChangedFromDefaults"], "search_path",
                                         [](const Json& entry) { return entry["name"]; });
  ASSERT_NE(planted, answer["settingsChangedFromDefaults"].end()) << result.text;
  EXPECT_EQ((*planted)["value"], "‹secret hidden›");
  EXPECT_EQ((*planted)["default"], nullptr);
  EXPECT_TRUE(std::ranges::any_of(answer["notes"], [](const Json& note) {
    return note.get<std::string>().ends_with(
        " settings that can hold secrets (connection strings, key files, commands, credentials) are listed without "
        "their values.");
  })) << result.text;
  EXPECT_TRUE(answer["version"].get<std::string>().starts_with("PostgreSQL 15")) << result.text;
  EXPECT_EQ(result.ui["title"], "Server");
  EXPECT_TRUE(result.ui["text"].get<std::string>().starts_with(answer["version"].get<std::string>() + " · up "))
      << result.ui["text"];
  EXPECT_EQ(result.ui.dump().find(kPlantedPassword), std::string::npos) << "the panel row hides it too";
}

TEST_F(ServerToolsOnPostgres, TopQueriesSayWhenTheStatisticsAreMissingAndListThemOtherwise) {
  const ToolCallResult missing = call("top_queries", Json::object());
  ASSERT_FALSE(missing.is_error) << missing.text;
  EXPECT_EQ(missing.text,
            "No statement statistics (pg_stat_statements): pg_stat_statements isn't installed in this database: add "
            "it to shared_preload_libraries, restart, then CREATE EXTENSION pg_stat_statements.");
  EXPECT_EQ(missing.ui["columns"], Json::array());

  must_execute(*driver_, "CREATE EXTENSION pg_stat_statements");
  must_execute(*driver_, "SELECT count(*) FROM orders WHERE note = 'planted-literal'");
  const ToolCallResult one = call("top_queries", Json{{"limit", -5}});
  ASSERT_FALSE(one.is_error) << one.text;
  EXPECT_TRUE(one.text.starts_with("Top 1 statements by total time, from pg_stat_statements")) << one.text;
  EXPECT_EQ(one.ui["rows"].size(), 1U);
  const ToolCallResult many = call("top_queries", Json{{"limit", 500}});
  ASSERT_FALSE(many.is_error) << many.text;
  EXPECT_LE(many.ui["rows"].size(), 50U);
  EXPECT_EQ(many.text.find("planted-literal"), std::string::npos) << "literals never reach the model";
}

TEST_F(ServerToolsOnPostgres, TableStatisticsForEveryTableAndForOne) {
  const ToolCallResult every = call("table_stats", Json{{"table", "  "}});
  ASSERT_FALSE(every.is_error) << every.text;
  EXPECT_TRUE(every.text.starts_with("2 tables, largest first (row counts are the engine's estimates):\n"))
      << every.text;
  EXPECT_EQ(every.ui["title"], "Tables by size");
  const ToolCallResult one = call("table_stats", Json{{"table", "public.orders"}});
  ASSERT_FALSE(one.is_error) << one.text;
  EXPECT_TRUE(one.text.starts_with(
      "Table statistics (row counts are the engine's estimate unless it counts):\n{\"deadRows\":0,"))
      << one.text;
  EXPECT_EQ(one.ui["title"], "Table statistics");
  EXPECT_TRUE(one.ui["text"].get<std::string>().starts_with("index orders_pkey: ")) << one.ui.dump();
  EXPECT_TRUE(one.ui["text"].get<std::string>().ends_with(" scans (primary key)")) << one.ui.dump();
}

// A load whose statistics reach the counters after an ANALYZE that already counted its rows
// doubles them there: the ANALYZE's own estimate is shown beside them.
TEST_F(ServerToolsOnPostgres, TableStatisticsShowTheAnalyzeEstimateBesideCountersThatDisagree) {
  auto loader = must_connect(Engine::postgres, database_);
  auto analyzer = must_connect(Engine::postgres, database_);
  ASSERT_TRUE(loader && analyzer);
  must_execute(*loader, "CREATE TABLE loaded (id int)");
  must_execute(*loader, "SELECT pg_stat_force_next_flush()");
  must_execute(*loader, "SELECT 1");  // flushed now: the load's counts wait for the next flush
  must_execute(*loader, "INSERT INTO loaded SELECT generate_series(1, 200)");
  must_execute(*analyzer, "ANALYZE loaded");
  must_execute(*loader, "SELECT pg_stat_force_next_flush()");
  must_execute(*loader, "SELECT 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ToolCallResult one = call("table_stats", Json{{"table", "loaded"}});
  ASSERT_FALSE(one.is_error) << one.text;
  const Json entry = Json::parse(one.text.substr(one.text.find('{')));
  if (entry["rows"] != 200) {
    EXPECT_EQ(entry["rowsAtLastAnalyze"], 200) << one.text;
  } else {
    EXPECT_FALSE(entry.contains("rowsAtLastAnalyze")) << one.text;
  }
}

TEST_F(ServerToolsOnPostgres, DefinitionsShowOverloadsTriggersAndNoSecrets) {
  const ToolCallResult overloads = call("get_ddl", Json{{"name", "add"}});
  ASSERT_FALSE(overloads.is_error) << overloads.text;
  EXPECT_TRUE(overloads.text.starts_with("-- function public.add(")) << overloads.text;
  EXPECT_NE(overloads.text.find("\n\n-- function public.add("), std::string::npos) << overloads.text;
  EXPECT_EQ(overloads.ui["kind"], "code");

  const ToolCallResult table = call("get_ddl", Json{{"name", "orders"}});
  ASSERT_FALSE(table.is_error) << table.text;
  EXPECT_TRUE(table.text.starts_with("-- table public.orders (PostgreSQL)\nCREATE TABLE")) << table.text;
  EXPECT_NE(table.text.find("CREATE TRIGGER orders_checked"), std::string::npos) << table.text;
  EXPECT_NE(table.text.find("CREATE TRIGGER orders_logged"), std::string::npos) << table.text;

  const ToolCallResult secret = call("get_ddl", Json{{"name", "dsn()"}});
  ASSERT_FALSE(secret.is_error) << secret.text;
  EXPECT_NE(secret.text.find("‹secret hidden›"), std::string::npos) << secret.text;
  EXPECT_EQ(secret.ui.dump().find(kPlantedPassword), std::string::npos);

  const ToolCallResult links = call("get_dependencies", Json{{"name", "orders"}, {"kind", "table"}});
  ASSERT_FALSE(links.is_error) << links.text;
  EXPECT_TRUE(links.text.starts_with("table public.orders\nDepends on:\n  (none recorded)\nReferenced by:\n"))
      << links.text;
  EXPECT_NE(links.text.find("public.audit_trail"), std::string::npos) << links.text;

  const ToolCallResult routines = call("list_routines", Json{{"query", " LOG_ "}});
  ASSERT_FALSE(routines.is_error) << routines.text;
  EXPECT_EQ(routines.text, "1 code objects:\npublic.log_order — function\nRead one with get_ddl.");
}

TEST_F(ServerToolsOnPostgres, ReferenceTermsAreFoundLiterallyAndNeverRun) {
  struct Case {
    std::string term;
    std::vector<std::string> objects;
  };
  const Case cases[] = {
      {"'; DROP TABLE orders; --", {"public.odd_notes"}},
      {"50%off", {"public.odd_notes"}},
      {"x_y", {"public.odd_notes"}},
      {"UPDATE audit_trail", {"public.log_order"}},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call("find_references", Json{{"term", test.term}});
    ASSERT_FALSE(result.is_error) << test.term << ": " << result.text;
    std::vector<std::string> found;
    for (const Json& row : result.ui["rows"]) found.push_back(row[0].get<std::string>());
    EXPECT_EQ(found, test.objects) << test.term << ": " << result.text;
  }
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT count(*) FROM orders"), "0") << "the table is still there";
}

TEST_F(ServerToolsOnPostgres, BadNamesAndTermsAreRefusedInTheToolsOwnWords) {
  for (int at = 0; at < 21; ++at) {
    must_execute(*driver_, fmt::format("CREATE SCHEMA s{:02}", at));
    must_execute(*driver_, fmt::format("CREATE FUNCTION s{:02}.twin() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$", at));
  }
  struct Case {
    std::string_view tool;
    Json arguments;
    std::string message;  // the start of the error; empty: success
  };
  std::string long_term(201, 'a');
  std::string twenty;
  for (int at = 0; at < 20; ++at) twenty += fmt::format("{}s{:02}.twin (function)", at == 0 ? "" : "; ", at);
  const Case cases[] = {
      {"get_dependencies", Json{{"name", R"("public"."orders")"}}, ""},
      {"get_dependencies", Json{{"name", "[public].[orders]"}}, ""},
      {"get_dependencies", Json{{"name", "`public`.`orders`"}}, ""},
      {"get_dependencies", Json{{"name", " \"public\".Add( Integer,   INTEGER ) "}, {"kind", "routine"}}, ""},
      {"get_dependencies", Json{{"name", "twin"}},
       "That name is ambiguous — give the schema, the kind or the routine's argument types: " + twenty},
      {"get_dependencies", Json{{"name", "add"}}, "That name is ambiguous — give the schema, the kind or the "},
      {"get_dependencies", Json{{"name", "orders"}, {"kind", "functions"}},
       "No object named “orders” of kind functions was found — check list_tables or list_routines."},
      {"get_ddl", Json{{"name", "  "}}, "name is empty"},
      {"get_ddl", Json{{"schema", "public"}, {"kind", "table"}}, "invalid arguments: missing field `name`"},
      {"find_references", Json{{"term", long_term}}, "the text to look for is longer than 200 characters"},
      {"find_references", Json{{"term", "orders\nnote"}}, "look for text within one line (no line breaks)"},
      {"find_references", Json{{"term", " a "}}, "give at least two characters to look for"},
      {"find_references", Json{{"term", "orders"}, {"limit", "20"}}, "invalid arguments: invalid type: string"},
      {"top_queries", Json{{"limit", 2.5}}, "invalid arguments: invalid type: floating point `2.5`, expected i64"},
      {"table_stats", Json{{"table", "missing"}}, "table 'missing' not found (check list_tables)"},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(test.tool, test.arguments);
    if (test.message.empty()) {
      EXPECT_FALSE(result.is_error) << test.tool << " " << test.arguments.dump() << ": " << result.text;
    } else {
      EXPECT_TRUE(result.is_error) << test.tool << " " << test.arguments.dump();
      EXPECT_TRUE(result.text.starts_with(test.message))
          << test.tool << " " << test.arguments.dump() << ": " << result.text;
    }
  }
}

}  // namespace
}  // namespace pelmar::server_tools_services_test

namespace pelmar::server_tools_services_test {
namespace {

TEST_F(ServerToolsOnPostgres, ProfilesSampleALargeProductionTableAndCountABooleanOnly) {
  must_execute(*driver_, "CREATE TABLE big AS SELECT g AS n, g % 2 = 0 AS even FROM generate_series(1, 2000000) g");
  // The inserts' counts reach the statistics before the VACUUM's count, not after it, which would double the
  // live rows the estimate reads.
  must_execute(*driver_, "SELECT pg_stat_force_next_flush()");
  must_execute(*driver_, "VACUUM ANALYZE big");
  ToolContext production = context_;
  production.connection.is_production = true;
  const ToolCallResult sampled =
      call_assistant_tool(production, "profile_column", Json{{"table", "big"}, {"column", "n"}});
  ASSERT_FALSE(sampled.is_error) << sampled.text;
  const std::string note =
      "Production connection: a TABLESAMPLE SYSTEM sample of 5% of about 2000000 rows (≈100000 rows, block-level, so "
      "values clustered on disk are over- or under-represented). Counts are of the sample.";
  const Json profile = Json::parse(sampled.text);
  EXPECT_EQ(profile["sample"], note);
  EXPECT_EQ(sampled.ui["text"], note);
  EXPECT_LT(profile["rows"].get<std::int64_t>(), 2000000) << "a sample, not the whole table";
  EXPECT_EQ(profile["percentiles"].size(), 5U) << sampled.text;

  const ToolCallResult counted =
      call_assistant_tool(context_, "profile_column", Json{{"table", "big"}, {"column", "even"}});
  ASSERT_FALSE(counted.is_error) << counted.text;
  EXPECT_EQ(counted.text,
            R"({"column":"public.big.even","note":"This type can't be compared or grouped here, so only counts are )"
            R"(given.","nullPct":0.0,"nulls":0,"rows":2000000,"type":"boolean"})");
  EXPECT_EQ(counted.ui["rows"].size(), 2U);
}

TEST_P(ServerToolsOn, AProductionProfileOfMariaDbReadsTheFirstHundredThousandRows) {
  if (GetParam().engine != Engine::mysql) GTEST_SKIP() << "PostgreSQL samples by TABLESAMPLE";
  must_execute(*driver_, "CREATE TABLE many (n INT) ENGINE=InnoDB");
  must_execute(*driver_, "INSERT INTO many SELECT seq FROM seq_1_to_150000");
  context_.connection.is_production = true;
  const ToolCallResult result =
      call_assistant_tool(context_, "profile_column", Json{{"table", "many"}, {"column", "n"}});
  ASSERT_FALSE(result.is_error) << result.text;
  const Json profile = Json::parse(result.text);
  EXPECT_EQ(profile["rows"], 100000);
  EXPECT_EQ(
      profile["sample"],
      "Production connection: the first 100000 rows the server returned (MySQL has no TABLESAMPLE) — not a random "
      "sample. Counts are of those rows.");
}

}  // namespace
}  // namespace pelmar::server_tools_services_test

namespace pelmar::server_tools_services_test {
namespace {

std::string index_names(SqlDriver& driver) {
  return tools_testing::first_value(
      driver,
      "SELECT coalesce(string_agg(indexname, ',' ORDER BY indexname), '') FROM pg_indexes "
      "WHERE schemaname = 'public'");
}

TEST_F(ServerToolsOnPostgres, AHypotheticalIndexIsPlannedNeverCreated) {
  must_execute(*driver_, "INSERT INTO orders SELECT g, 'note ' || g, g FROM generate_series(1, 20000) g");
  must_execute(*driver_, "ANALYZE orders");
  const std::string before = index_names(*driver_);
  auto hypopg = driver_->execute("CREATE EXTENSION IF NOT EXISTS hypopg");
  ASSERT_TRUE(hypopg) << hypopg.error().message;

  const ToolCallResult used =
      call("hypothetical_index",
           Json{{"sql", "SELECT id FROM orders WHERE note = 'note 7';"}, {"table", "orders"}, {"columns", {" NOTE "}}});
  ASSERT_FALSE(used.is_error) << used.text;
  EXPECT_TRUE(
      used.text.starts_with("Hypothetical btree index on \"public\".\"orders\" (\"note\") — nothing was "
                            "created, the statement was only planned (estimated, not run).\nThe planner WOULD "
                            "use it: estimated total cost "))
      << used.text;
  EXPECT_EQ(used.ui["columns"][1]["name"], "with a hypothetical btree index (note)");
  EXPECT_EQ(used.ui["sql"], "SELECT id FROM orders WHERE note = 'note 7'");

  const ToolCallResult unused = call(
      "hypothetical_index",
      Json{{"sql", "SELECT count(*) FROM orders"}, {"table", "orders"}, {"columns", {"total"}}, {"using", " HASH "}});
  ASSERT_FALSE(unused.is_error) << unused.text;
  EXPECT_NE(unused.text.find("\nThe planner would NOT use it (estimated total cost stays about "), std::string::npos)
      << unused.text;

  // hypopg makes no gin index: the creation fails, is rolled back and reset, and the next call works.
  const ToolCallResult failing = call(
      "hypothetical_index",
      Json{{"sql", "SELECT id FROM orders WHERE id = 3"}, {"table", "orders"}, {"columns", {"id"}}, {"using", "gin"}});
  EXPECT_TRUE(failing.is_error);
  EXPECT_TRUE(failing.text.starts_with("hypopg: access method \"gin\" is not supported")) << failing.text;
  EXPECT_FALSE(
      call("hypothetical_index", Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", {"id"}}})
          .is_error);
  EXPECT_EQ(index_names(*driver_), before) << "pg_indexes unchanged";
}

TEST_F(ServerToolsOnPostgres, HypotheticalIndexRefusalsComeBeforeAnyPlan) {
  struct Case {
    Json arguments;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", {"id"}}, {"using", "bitmap"}},
       "unknown index method “bitmap” (one of btree, hash, gin, gist, brin, spgist)"},
      {Json{{"sql", "SELECT 1 FROM orders"},
            {"table", "orders"},
            {"columns", {"id", "id", "id", "id", "id", "id", "id", "id", "id"}}},
       "give 1 to 8 index columns"},
      {Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", Json::array()}},
       "give 1 to 8 index columns"},
      {Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", {" nope "}}, {"using", "bitmap"}},
       "orders has no column “ nope ” (describe_table lists them)"},
      {Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", "note"}},
       "invalid arguments: invalid type: string \"note\", expected a sequence"},
      {Json{{"table", "orders"}}, "invalid arguments: missing field `sql`"},
      {Json{{"sql", "EXPLAIN SELECT 1"}, {"table", "orders"}, {"columns", {"id"}}}, "Give the query itself"},
      {Json{{"sql", "SELECT 1 FROM orders"}, {"table", "orders"}, {"columns", {"id"}}},
       "The hypopg extension isn't installed in this database"},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call("hypothetical_index", test.arguments);
    EXPECT_TRUE(result.is_error) << test.arguments.dump();
    EXPECT_TRUE(result.text.starts_with(test.message)) << test.arguments.dump() << ": " << result.text;
  }
}

TEST_P(ServerToolsOn, HypotheticalIndexesNeedPostgres) {
  if (GetParam().engine != Engine::mysql) GTEST_SKIP() << "offered on PostgreSQL";
  auto answer = dispatch_assistant_tool(context_, "hypothetical_index", Json("malformed"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error().message,
      "Hypothetical indexes need PostgreSQL with hypopg; this is MySQL. Compare plans with explain_query instead.");
}

}  // namespace
}  // namespace pelmar::server_tools_services_test

namespace pelmar::server_tools_services_test {
namespace {

TEST_F(ServerToolsOnPostgres, ATimeOutEndsOnlyTheToolsOwnSession) {
  auto tab = driver_->open_session();
  ASSERT_TRUE(tab) << tab.error().message;
  const std::string tab_id = (*tab)->backend_id().value_or("");
  must_run(**tab, "BEGIN");
  must_run(**tab, "LOCK TABLE orders IN ACCESS EXCLUSIVE MODE");
  ToolContext hurried = context_;
  hurried.read_limit = std::chrono::seconds(1);
  const ToolCallResult result =
      call_assistant_tool(hurried, "profile_column", Json{{"table", "orders"}, {"column", "total"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text,
            "the query took longer than 1 seconds and was cancelled — narrow it down (WHERE, LIMIT, aggregate)");
  // The tab's session and its transaction carry on.
  must_run(**tab, "SELECT count(*) FROM orders");
  must_run(**tab, "COMMIT");
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + tab_id), "1");
}

}  // namespace
}  // namespace pelmar::server_tools_services_test

namespace pelmar::server_tools_services_test {
namespace {

TEST_P(ServerToolsOn, FullProfilesAndStatementStatisticsOnEachEngine) {
  const ToolCallResult numbers =
      call_assistant_tool(context_, "profile_column", Json{{"table", "locked_rows"}, {"column", "n"}});
  ASSERT_FALSE(numbers.is_error) << numbers.text;
  Json profile = Json::parse(numbers.text);
  profile.erase("column");
  profile.erase("type");
  EXPECT_EQ(profile,
            Json::parse(R"({"distinct":1,"max":0,"min":0,"nullPct":0.0,"nulls":0,"percentiles":{"p05":0,)"
                        R"("p25":0,"p50":0,"p75":0,"p95":0},"rows":2,"top10":[{"count":2,"pct":100.0,"value":0}]})"));

  // The hidden column's values are masked; its counts stay.
  const ToolCallResult hidden =
      call_assistant_tool(context_, "profile_column", Json{{"table", "locked_rows"}, {"column", "secret_code"}});
  ASSERT_FALSE(hidden.is_error) << hidden.text;
  const Json masked = Json::parse(hidden.text);
  EXPECT_EQ(masked["rows"], 2);
  EXPECT_EQ(masked["distinct"], 2);
  EXPECT_EQ(masked["min"], "‹redacted›");
  EXPECT_EQ(masked["max"], "‹redacted›");
  EXPECT_EQ(hidden.text.find("SC-PLANTED"), std::string::npos) << hidden.text;

  const ToolCallResult top = call_assistant_tool(context_, "top_queries", Json{{"limit", 0}});
  EXPECT_FALSE(top.is_error) << top.text;
  EXPECT_TRUE(top.text.starts_with("Top ") || top.text.starts_with("No statement statistics (")) << top.text;
  const ToolCallResult info = call_assistant_tool(context_, "server_info", Json::object());
  ASSERT_FALSE(info.is_error) << info.text;
  EXPECT_TRUE(Json::parse(info.text).contains("settingsChangedFromDefaults")) << info.text;
}

}  // namespace
}  // namespace pelmar::server_tools_services_test
