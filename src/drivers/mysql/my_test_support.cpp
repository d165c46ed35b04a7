/*
 * Gives each database test a fresh, randomly named database on the test server and drops it
 * afterwards. SetUp opens the admin connection that exec and value then use, so they work only
 * after it has succeeded. Separately, run_logged runs SQL on a session and gathers its events and
 * error into a log to inspect.
 */
#include "drivers/mysql/my_test_support.hpp"

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "support/service_params.hpp"

namespace pelmar::my_test {

ConnectParams server_params(std::string database) {
  return test::service_connect_params(Engine::mysql, std::move(database));
}

// Gives up after eight seconds; a failed connection is recorded as a test failure and returned as
// null, so callers must check.
std::unique_ptr<MysqlConnection> raw_connection(const std::string& database) {
  const ConnectParams params = server_params(database);
  MyConnectOptions options{params.host, params.port, params.user_name, params.database, params.password, {}};
  auto connection = MysqlConnection::connect(options, std::chrono::steady_clock::now() + std::chrono::seconds(8));
  if (!connection) {
    ADD_FAILURE() << connection.error().message;
    return nullptr;
  }
  return std::move(*connection);
}

std::vector<std::string> RunLog::messages() const {
  std::vector<std::string> texts;
  for (const ResultEvent& event : events) {
    if (const auto* message = std::get_if<ResultEvent::Message>(&event.value)) texts.push_back(message->text);
  }
  return texts;
}

std::optional<ResultEvent::Done> RunLog::done() const {
  for (const ResultEvent& event : events) {
    if (const auto* done = std::get_if<ResultEvent::Done>(&event.value)) return *done;
  }
  return std::nullopt;
}

RunLog run_logged(SqlSession& session, std::string_view sql) {
  RunLog log;
  ResultSender sender = make_result_sink([&log](ResultEvent&& event) {
    log.events.push_back(std::move(event));
    return true;
  });
  auto ran = session.run(sql, std::move(sender));
  if (!ran) log.error = ran.error();
  return log;
}

void MariaDbTest::SetUp() {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  std::random_device random;
  database_ = "pelmar_test_" + std::to_string(random() % 1000000000);
  // The connection comes before the database exists, hence the USE afterwards.
  admin_ = raw_connection();
  ASSERT_NE(admin_, nullptr);
  exec("CREATE DATABASE " + database_);
  exec("USE " + database_);
}

void MariaDbTest::TearDown() {
  // TearDown also runs after a skipped SetUp, when there is no connection to use.
  if (admin_ != nullptr && !database_.empty()) exec("DROP DATABASE IF EXISTS " + database_);
}

void MariaDbTest::exec(std::string_view sql) {
  auto ran = admin_->exec(sql);
  // A failed assertion leaves only this function; the calling test continues unless it checks for
  // fatal failures.
  ASSERT_TRUE(ran) << sql << ": " << ran.error().message;
}

std::optional<std::string> MariaDbTest::value(std::string_view sql) {
  auto answer = admin_->query_text(sql);
  if (!answer) {
    ADD_FAILURE() << sql << ": " << answer.error().message;
    return std::nullopt;
  }
  return *answer;
}

}  // namespace pelmar::my_test
