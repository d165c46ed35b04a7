// The window's read-only connection on the MariaDB test server: stored
// functions that act beyond the read, whatever they declare, are refused
// before they run and the server shows nothing happened; what a read leaves
// in the tab's session (a user variable) is gone at the tab's next statement,
// unless the tab's own transaction is open. A writable connection's tab keeps
// its session state from statement to statement.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "commands/test_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test::read_only_mariadb {
namespace {

using Json = nlohmann::json;

class ReadOnlyMariaDbTab : public CommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    admin_ = connect("");
    ASSERT_TRUE(admin_);
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
    ASSERT_TRUE(admin_->execute("CREATE DATABASE " + database_));
    auto owner = connect(database_);
    ASSERT_TRUE(owner);
    for (const std::string& statement : {
             std::string("CREATE TABLE items (id INT PRIMARY KEY)"),
             std::string("INSERT INTO items VALUES (1), (2)"),
             "CREATE FUNCTION lock_it() RETURNS INT NO SQL DETERMINISTIC RETURN GET_LOCK('" + lock_ + "', 0)",
             std::string("CREATE FUNCTION widen() RETURNS INT NO SQL BEGIN SET GLOBAL max_connections = 777; "
                         "RETURN 1; END"),
             std::string("CREATE FUNCTION stop_other(id BIGINT) RETURNS INT READS SQL DATA BEGIN KILL QUERY id; "
                         "RETURN 1; END"),
         }) {
      ASSERT_TRUE(owner->execute(statement)) << statement;
    }
    for (const bool read_only : {true, false}) {
      auto saved = profile(id(read_only), "Shop", Engine::mysql);
      saved.database = database_;
      saved.read_only = read_only;
      profiles_.push_back(saved);
      connect_driver(id(read_only), connect(database_, read_only));
    }
    save_profiles(profiles_);
  }
  void TearDown() override {
    for (const bool read_only : {true, false})
      registry->remove_live_connection(scoped_key_for_owner("main", id(read_only)));
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  static std::string id(bool read_only) { return read_only ? "ro" : "rw"; }
  std::unique_ptr<SqlDriver> connect(const std::string& database, bool read_only = false) {
    ConnectParams params = test::service_connect_params(Engine::mysql, database);
    params.read_only = read_only;
    auto driver = connect_mysql(params);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
    return driver ? std::move(*driver) : nullptr;
  }
  std::string value(const std::string& sql) {
    auto session = admin_->open_session();
    if (!session) return "no session";
    auto page = collect_results(**session, sql);
    if (!page || page->rows.empty()) return "no value";
    const Json& cell = page->rows[0][0];
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  }
  // The statement on the tab: its first cell, or the refusal's message.
  std::string on_tab(bool read_only, const std::string& sql) {
    const std::string query_id = "q" + std::to_string(++queries_);
    const Reply reply =
        call("run_query",
             {{"id", id(read_only)}, {"sql", sql}, {"queryId", query_id}, {"tabId", "t1"}, {"params", nullptr}});
    if (reply.outcome != Reply::Outcome::resolved) return "refused: " + Json::parse(reply.json).value("message", "");
    const auto end = wait_for_end(query_id);
    if (end.name != "query:done") return end.name + ": " + end.payload.dump();
    const Json rows = rows_of(query_id);
    if (rows.empty() || rows[0].empty()) return "no rows";
    return rows[0][0].is_string() ? rows[0][0].get<std::string>() : rows[0][0].dump();
  }
  // The tab's explain of the statement: "planned", or the refusal's message.
  std::string explained_on_tab(bool read_only, const std::string& sql) {
    const Reply reply = call("explain_query", {{"id", id(read_only)}, {"sql", sql}, {"tabId", "t1"}});
    if (reply.outcome != Reply::Outcome::resolved) return "refused: " + Json::parse(reply.json).value("message", "");
    return "planned";
  }

  const std::string database_ = "pelmar_ro_tab_" + std::to_string(::getpid());
  const std::string lock_ = "pelmar_ro_tab_lock_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
  std::vector<ConnectionConfig> profiles_;
  int queries_ = 0;
};

TEST_F(ReadOnlyMariaDbTab, RoutinesThatActAreRefusedBeforeTheyRun) {
  auto bystander = admin_->open_session();
  ASSERT_TRUE(bystander) << bystander.error().message;
  const std::string bystander_id = *(*bystander)->backend_id();
  const std::string connections = value("SELECT @@GLOBAL.max_connections");
  auto holding = std::async(std::launch::async, [&] { return collect_results(**bystander, "SELECT SLEEP(3)"); });
  struct Case {
    std::string sql;
    std::string refusal_part;
  };
  const std::vector<Case> cases = {
      {"SELECT lock_it()", ".lock_it(), whose body calls get_lock(), which is neither"},
      {"SELECT id FROM items WHERE id = lock_it()", ".lock_it(), whose body calls get_lock(), which is neither"},
      {"SELECT widen()", ".widen(), whose body sets “global”, which is not a variable it declares"},
      {"SELECT stop_other(" + bystander_id + ")", ".stop_other(), whose body runs the statement “KILL”"},
  };
  // The server evaluates such a function while it plans, so the explain is judged as the read is.
  for (const Case& item : cases) {
    for (const bool explain : {false, true}) {
      const std::string answer = explain ? explained_on_tab(true, item.sql) : on_tab(true, item.sql);
      EXPECT_TRUE(answer.starts_with("refused: ")) << (explain ? "explain " : "") << item.sql << ": " << answer;
      EXPECT_NE(answer.find(item.refusal_part), std::string::npos) << item.sql << ": " << answer;
    }
  }
  EXPECT_EQ(explained_on_tab(true, "SELECT id FROM items WHERE id = 2"), "planned");
  EXPECT_EQ(value("SELECT IS_FREE_LOCK('" + lock_ + "')"), "1");
  EXPECT_EQ(value("SELECT @@GLOBAL.max_connections"), connections);
  auto held = holding.get();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->rows.at(0).at(0).dump(), "0");  // SLEEP answers 1 when interrupted
}

TEST_F(ReadOnlyMariaDbTab, AUserVariableOfAReadIsGoneAtTheNextStatementOutsideATransaction) {
  struct Step {
    bool read_only;
    std::string sql;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {true, "SELECT @v := 42", "42"},
      {true, "SELECT @v IS NULL", "1"},
      {true, "SELECT COUNT(*) FROM items", "2"},
      // The tab's own read-only transaction keeps its session until it ends.
      {true, "START TRANSACTION READ ONLY", "no rows"},
      {true, "SELECT @w := 7", "7"},
      {true, "SELECT @w", "7"},
      {true, "COMMIT", "no rows"},
      {true, "SELECT @w IS NULL", "1"},
      // A writable connection's tab keeps what its statements set.
      {false, "SELECT @v := 42", "42"},
      {false, "SELECT @v", "42"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(on_tab(step.read_only, step.sql), step.answer)
        << (step.read_only ? "read-only: " : "writable: ") << step.sql;
  }
}

}  // namespace
}  // namespace pelmar::commands_test::read_only_mariadb
