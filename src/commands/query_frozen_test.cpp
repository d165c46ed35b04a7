// A SQL server that freezes mid-statement must never hold the window:
// cancel_query, close_session and disconnect answer at once, a cancelled
// statement is given up within the cancel's grace period with its session
// flagged, and once the server is back the tabs run again on new sessions.
// PostgreSQL, MariaDB and the TDS test server are frozen by a relay in front
// of them that stops moving bytes, as a server stopped with SIGSTOP does; a
// TDS test server of the test's own is stopped with SIGSTOP itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "commands/connection_commands.hpp"
#include "commands/test_support.hpp"
#include "drivers/mssql/mssql_conf_file.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "support/own_server.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "tunnel/test_servers.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar::commands_test {
namespace query_frozen_test {

using Json = nlohmann::json;
using tunnel_test::TcpRelay;

constexpr const char* kAbandoned =
    "Cancelled. The server didn't stop the query, so Pelmar closed that connection; the next run opens a new one.";

class FrozenServer : public CommandsFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const std::string engine = GetParam();
    if (engine == "postgres") {
      PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
      params_ = test::service_connect_params(Engine::postgres, "postgres");
    } else if (engine == "mysql") {
      PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
      params_ = test::service_connect_params(Engine::mysql);
      params_.tls.mode = TlsMode::disable;
    } else {
      PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
      params_ = test::tds_params();
    }
    if (engine == "mssql, SIGSTOP") {
      std::string error;
      own_ = test::OwnServer::start("tds", error);
      ASSERT_TRUE(own_) << error;
      params_.port = own_->port();
    } else {
      relay_ = std::make_unique<TcpRelay>(params_.host, params_.port);
      params_.host = "127.0.0.1";
      params_.port = relay_->port();
    }
    Result<std::unique_ptr<SqlDriver>> driver = fail(AppError::internal("no engine"));
    if (engine == "postgres") {
      driver = connect_postgres(params_);
    } else if (engine == "mysql") {
      driver = connect_mysql(params_, std::make_shared<std::atomic<bool>>(false));
    } else {
      auto conf = MssqlConfFile::open(folder.path().string());
      ASSERT_TRUE(conf) << conf.error().message;
      driver = connect_mssql(params_, *conf);
    }
    ASSERT_TRUE(driver) << driver.error().message;
    auto saved = profile("db", "Frozen",
                         engine == "postgres" ? Engine::postgres
                         : engine == "mysql"  ? Engine::mysql
                                              : Engine::mssql);
    save_profiles({saved});
    connect_driver("db", std::move(*driver));
  }
  void TearDown() override { thaw(); }
  void freeze() { relay_ ? relay_->freeze() : own_->freeze(); }
  void thaw() {
    if (relay_) relay_->thaw();
    if (own_) own_->thaw();
  }
  FrozenServer() {
    lifecycle_.states().manage(registry);
    lifecycle_.states().manage(sessions);
    lifecycle_.states().manage(running);
    lifecycle_.states().manage(std::make_shared<TunnelMap>());
  }

  Reply run(std::string_view query_id, std::string_view tab = "t1") {
    return call("run_query",
                {{"id", "db"}, {"sql", "SELECT 1"}, {"queryId", query_id}, {"tabId", tab}, {"params", nullptr}});
  }
  // The command's reply time, which must not wait on the frozen server.
  std::chrono::milliseconds timed_call(std::string_view name, const Json& arguments) {
    const auto started = Clock::now();
    const Reply reply = name == "disconnect" ? lifecycle_.call(name, arguments.dump()) : call(name, arguments);
    EXPECT_EQ(reply.json, "null") << name;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }

  ConnectParams params_;
  std::unique_ptr<TcpRelay> relay_;
  std::unique_ptr<test::OwnServer> own_;
  TestApp lifecycle_{connection_lifecycle_commands()};  // disconnect, on the fixture's states
};

TEST_P(FrozenServer, CancelAndCloseAnswerAtOnceAndTheTabRunsAgainAfterwards) {
  for (const char* tab : {"t1", "t2"}) {  // both tabs hold a session
    ASSERT_EQ(run(tab, tab).json, Json(tab).dump());
    ASSERT_EQ(wait_for_end(tab).name, "query:done");
  }

  freeze();
  ASSERT_EQ(run("stuck").json, R"("stuck")");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancel_took = timed_call("cancel_query", {{"queryId", "stuck"}});
  // The answer comes before the statement is given up, which waits out its grace.
  const auto before_end = query_event_names("stuck");
  EXPECT_EQ(std::count(before_end.begin(), before_end.end(), "query:error"), 0) << ::testing::PrintToString(before_end);
  const auto end = wait_for_end("stuck");
  ASSERT_EQ(end.name, "query:error") << ::testing::PrintToString(query_event_names("stuck"));
  EXPECT_EQ(end.payload["error"].value("message", ""), kAbandoned);

  // Closing a tab whose statement is stuck answers at once; the statement
  // closes its session whenever the server lets it go.
  ASSERT_EQ(run("stuck2", "t2").json, R"("stuck2")");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The server is still frozen: a close that waited on it would never answer.
  const auto close_took = timed_call("close_session", {{"id", "db"}, {"tabId", "t2"}});
  std::printf("%s: cancel_query %lld ms, close_session %lld ms\n", GetParam(),
              static_cast<long long>(cancel_took.count()), static_cast<long long>(close_took.count()));

  thaw();
  ASSERT_EQ(run("again").json, R"("again")");
  EXPECT_EQ(wait_for_end("again").name, "query:done");
  EXPECT_EQ(wait_for_end("stuck2").name, "query:done");
  ASSERT_EQ(run("again2", "t2").json, R"("again2")");
  EXPECT_EQ(wait_for_end("again2").name, "query:done");

  // Disconnecting while a statement is stuck answers too, while the server
  // is still frozen (a disconnect waiting on it would get no answer); the
  // statement is given up and ends in the background once it thaws.
  freeze();
  ASSERT_EQ(run("stuck3").json, R"("stuck3")");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto disconnect_took = timed_call("disconnect", {{"id", "db"}});
  std::printf("%s: disconnect %lld ms\n", GetParam(), static_cast<long long>(disconnect_took.count()));
  EXPECT_FALSE(registry->get_live_connection(scoped_key_for_owner("main", "db")));
  thaw();
  EXPECT_NE(wait_for_end("stuck3").name, "timeout");
}

INSTANTIATE_TEST_SUITE_P(Engines, FrozenServer, ::testing::Values("postgres", "mysql", "mssql", "mssql, SIGSTOP"));

}  // namespace query_frozen_test
}  // namespace pelmar::commands_test
