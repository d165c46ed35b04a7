// Test support for the MySQL engine against the MariaDB of tests/services:
// connect parameters from the environment, a fresh database per fixture,
// and a run that gathers every event of a session's stream.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_client.hpp"
#include "support/service_env.hpp"

namespace pelmar::my_test {

ConnectParams server_params(std::string database = "");
// A raw connection as root, outside any pool.
std::unique_ptr<MysqlConnection> raw_connection(const std::string& database = "");

// Every event of one run, and its outcome.
struct RunLog {
  std::vector<ResultEvent> events;
  std::optional<AppError> error;
  std::vector<std::string> messages() const;
  std::optional<ResultEvent::Done> done() const;
};
RunLog run_logged(SqlSession& session, std::string_view sql);

// A fresh database for the test, dropped afterwards.
class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void exec(std::string_view sql);
  std::optional<std::string> value(std::string_view sql);

  std::string database_;
  std::unique_ptr<MysqlConnection> admin_;
};

}  // namespace pelmar::my_test
