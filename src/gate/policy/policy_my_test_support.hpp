// What the MariaDB policy tests share: connecting, running a fixture
// statement, counting a text's runs in the server's general log (the proof
// that a refused statement never reached the server), and a database of
// the test's own with an agent login.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "support/my_general_log.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::policy_my_test {

inline std::shared_ptr<SqlDriver> must_connect(ConnectParams params) {
  auto driver = connect_mysql(params);
  EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
  return driver ? std::shared_ptr<SqlDriver>(std::move(*driver)) : nullptr;
}

inline void must_execute(SqlDriver& driver, std::string_view sql) {
  auto done = driver.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

inline std::string hex_of(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : text) {
    out += kDigits[static_cast<unsigned char>(byte) >> 4];
    out += kDigits[static_cast<unsigned char>(byte) & 0xF];
  }
  return out;
}

// The general log's entries of this text, from any session.
inline std::int64_t logged_runs(SqlDriver& admin, std::string_view sql) {
  auto session = admin.open_session();
  EXPECT_TRUE(session);
  if (!session) return -1;
  auto page =
      collect_results(**session, "SELECT COUNT(*) FROM mysql.general_log WHERE argument = X'" + hex_of(sql) + "'");
  EXPECT_TRUE(page) << page.error().message;
  return page && !page->rows.empty() ? page->rows[0][0].get<std::int64_t>() : -1;
}

// A database named for the test and its process, filled by the owner from
// `fixture`, and a login that may only SELECT, EXECUTE and SHOW VIEW in it,
// with the general log on. Derived tests call `set_up` from their SetUp.
class AgentDatabaseTest : public ::testing::Test {
 protected:
  explicit AgentDatabaseTest(std::string_view prefix)
      : database_("pelmar_" + std::string(prefix) + "_" + std::to_string(::getpid())),
        agent_name_("pelmar_" + std::string(prefix) + "_agent_" + std::to_string(::getpid())),
        user_("'" + agent_name_ + "'@'%'") {}

  void set_up(std::span<const std::string_view> fixture) {
    admin_ = must_connect(test::service_connect_params(Engine::mysql, ""));
    ASSERT_TRUE(admin_);
    must_execute(*admin_, "DROP DATABASE IF EXISTS " + database_);
    must_execute(*admin_, "CREATE DATABASE " + database_);
    must_execute(*admin_, "DROP USER IF EXISTS " + user_);
    must_execute(*admin_, "CREATE USER " + user_ + " IDENTIFIED BY 'agent-pw'");
    must_execute(*admin_, "GRANT SELECT, EXECUTE, SHOW VIEW ON " + database_ + ".* TO " + user_);
    test::open_general_log_window(*admin_, database_);
    auto owner = must_connect(test::service_connect_params(Engine::mysql, database_));
    ASSERT_TRUE(owner);
    for (std::string_view statement : fixture) must_execute(*owner, statement);
    agent_ = connect_agent(true);
    ASSERT_TRUE(agent_);
    config_.engine = Engine::mysql;
  }

  void TearDown() override {
    agent_.reset();
    if (!admin_) return;
    test::close_general_log_window(*admin_, database_);
    (void)admin_->execute("DROP USER IF EXISTS " + user_);
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_);
  }

  std::shared_ptr<SqlDriver> connect_agent(bool read_only) {
    ConnectParams agent = test::service_connect_params(Engine::mysql, database_);
    agent.user_name = agent_name_;
    agent.password = "agent-pw";
    agent.read_only = read_only;
    return must_connect(agent);
  }

  std::int64_t logged_runs(std::string_view sql) { return policy_my_test::logged_runs(*admin_, sql); }

  std::string database_;
  std::string agent_name_;
  std::string user_;
  TaskRuntime runtime_{2, 2};
  std::shared_ptr<SqlDriver> admin_;
  std::shared_ptr<SqlDriver> agent_;
  ConnectionConfig config_;
};

}  // namespace pelmar::policy_my_test
