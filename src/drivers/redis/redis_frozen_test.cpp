// A real Redis stopped with SIGSTOP (a server of the test's own, never the
// shared one): a request ends at the reply limit with the time-out and the
// link is lost; once the server resumes, a new link works again.
#include <gtest/gtest.h>

#include "drivers/redis/redis_client.hpp"
#include "support/own_server.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace redis_frozen_test {

TEST(RedisFrozen, ARequestToAStoppedServerEndsAtTheReplyLimit) {
  PELMAR_REQUIRE_SERVICE("PELMAR_REDIS_PORT");
  std::string error;
  const auto server = test::OwnServer::start("redis", error);
  ASSERT_TRUE(server) << error;
  RedisClientConfig config;
  config.host = "127.0.0.1";
  config.port = server->port();
  config.reply_limit = std::chrono::milliseconds(1000);
  auto client = RedisClient::create(std::move(config));
  ASSERT_TRUE(client);
  auto link = (*client)->open(std::chrono::seconds(5));
  ASSERT_TRUE(link) << link.error().text;
  ASSERT_TRUE((*link)->command({"SET", "k", "v"}));

  server->freeze();
  auto scan = (*link)->command({"SCAN", "0"});
  ASSERT_FALSE(scan);
  EXPECT_EQ(app_error_from_redis(scan.error()).kind, ErrorKind::timeout);
  EXPECT_EQ(scan.error().text, "Redis didn't answer within 1s");
  auto queued = (*link)->command({"PING"});
  ASSERT_FALSE(queued);
  EXPECT_EQ(app_error_from_redis(queued.error()).kind, ErrorKind::connectionFailed);
  EXPECT_EQ(queued.error().text, "the connection to Redis was lost: Redis didn't answer within 1s");

  server->thaw();
  auto again = (*client)->open(std::chrono::seconds(5));
  ASSERT_TRUE(again) << again.error().text;
  auto value = (*again)->command({"GET", "k"});
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(value->text, "v");
}

}  // namespace redis_frozen_test
}  // namespace pelmar
