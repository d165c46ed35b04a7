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

#include "ai/policy/policy_loading.hpp"
#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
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
  std::string_view admin_database;
  std::string_view drop_suffix;
  std::string_view holder;
  std::string_view first_state;
  std::string_view first_wait;
  std::string_view second;
  std::optional<std::string_view> application;
  bool second_waits_on_holder_too;
};

class ServerToolsOn : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    const EngineCase& param = GetParam();
    if (std::getenv(param.port_variable) == nullptr) GTEST_SKIP() << param.port_variable << " is not set";
    admin_ = must_connect(param.engine, std::string(param.admin_database));
    ASSERT_TRUE(admin_);
    must_execute(*admin_, "DROP DATABASE IF EXISTS " + database_ + std::string(param.drop_suffix));
    must_execute(*admin_, "CREATE DATABASE " + database_);
    driver_ = must_connect(param.engine, database_);
    ASSERT_TRUE(driver_);
    must_execute(*driver_, "CREATE TABLE locked_rows (id INT PRIMARY KEY, n INT, secret_code VARCHAR(40))" +
                               std::string(param.engine == Engine::mysql ? " ENGINE=InnoDB" : ""));
    must_execute(*driver_, "INSERT INTO locked_rows VALUES (1, 0, 'SC-PLANTED-1'), (2, 0, 'SC-PLANTED-2')");
    context_ = tools_testing::test_context(param.engine, driver_, runtime_, audit_);
    context_.connection.assistant.redact = {"secret_code"};
  }
  void TearDown() override {
    driver_.reset();
    context_.sql.reset();
    if (admin_) {
      (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + std::string(GetParam().drop_suffix));
    }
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
  auto first = std::async(std::launch::async, [&] {
    return collect_results(*hidden_reader, "SELECT secret_code FROM locked_rows WHERE id = 1 FOR UPDATE");
  });
  // Queues behind the first one on the same row.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = std::async(std::launch::async, [&] {
    return collect_results(*with_password, "UPDATE locked_rows SET n = n + 1 WHERE id = 1 /* from postgres://app:" +
                                               std::string(kPlantedPassword) + "@db.internal/shop */");
  });
  const auto blocked = [](const ToolCallResult& result, const std::string& id) {
    return std::ranges::any_of(result.ui["rows"], [&id](const Json& row) { return row[0] == id && !row[6].is_null(); });
  };
  ToolCallResult hiding;
  for (int attempt = 0; attempt < 100; ++attempt) {
    hiding = call_assistant_tool(context_, "sessions_and_locks", Json::object());
    ASSERT_FALSE(hiding.is_error) << hiding.text;
    if (blocked(hiding, first_id) && blocked(hiding, second_id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ToolContext open_context = context_;
  open_context.connection.assistant.redact = {};
  const ToolCallResult open_policy = call_assistant_tool(open_context, "sessions_and_locks", Json::object());
  must_run(*holder, "ROLLBACK");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  must_run(*idle, "ROLLBACK");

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
  const std::string text = without_seconds(hiding.text);
  EXPECT_NE(text.find("\n\nBlocking:\n" + tree + "\n\nSessions"), std::string::npos) << tree << "\n" << text;
  EXPECT_EQ(without_seconds(hiding.ui["text"].get<std::string>()), tree);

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
    for (const std::string_view absent :
         {std::string_view("\"host\""), std::string_view("\"client\""), std::string_view("127.0.0.1"),
          std::string_view("localhost"), kPlantedPassword, std::string_view("SC-PLANTED")}) {
      EXPECT_EQ(result->text.find(absent), std::string::npos) << absent << " in " << result->text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, ServerToolsOn,
    ::testing::Values(EngineCase{Engine::postgres, "PELMAR_PG_PORT", "postgres", " WITH (FORCE)",
                                 "idle in transaction · for N s · transaction open N s · waiting on Client: "
                                 "ClientRead",
                                 "active", "Lock: transactionid",
                                 "active · for N s · transaction open N s · waiting on Lock: tuple", "Pelmar", false},
                      EngineCase{Engine::mysql, "PELMAR_MY_PORT", "", "", "Sleep · for N s · transaction open N s",
                                 "Execute · Statistics", "lock wait: Statistics",
                                 "Execute · Updating · for N s · transaction open N s · waiting on lock wait: "
                                 "Updating",
                                 std::nullopt, true}),
    [](const auto& info) { return info.param.engine == Engine::postgres ? "Postgres" : "MariaDb"; });

}  // namespace
}  // namespace pelmar::server_tools_services_test
