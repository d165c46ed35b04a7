#include "drivers/redis/redis_connect.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "helpers/unique_fd.hpp"

namespace pelmar {
namespace {

TEST(RedisDatabaseIndex, SignedNumbersElseZero) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"3", 3},  {" 7 ", 7}, {"+2", 2}, {"-1", -1}, {"abc", 0}, {"", 0}, {"99999999999999999999", 0},
      {"1x", 0}, {"+-1", 0},
  };
  for (const auto& [text, index] : cases) EXPECT_EQ(redis_database_index(text), index) << text;
}

// A listener that accepts nothing and answers nothing.
UniqueFd silent_listener(std::uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 4);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

ConnectParams params_for(std::uint16_t port) {
  ConnectParams params;
  params.engine = Engine::redis;
  params.host = "127.0.0.1";
  params.port = port;
  return params;
}

TEST(ConnectRedis, ServerThatNeverAnswersTimesOut) {
  std::uint16_t port = 0;
  const UniqueFd listener = silent_listener(port);
  ConnectParams params = params_for(port);
  params.password = "secret";  // the handshake waits for AUTH's reply
  const auto started = std::chrono::steady_clock::now();
  auto connected = connect_redis(params);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::timeout);
  EXPECT_EQ(connected.error().message, "Redis at 127.0.0.1:" + std::to_string(port) +
                                           " didn't answer within 10s (a TLS mode that doesn't match the server?)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(ConnectRedis, RefusedConnectionIsAConnectionFailure) {
  std::uint16_t port = 0;
  { const UniqueFd gone = silent_listener(port); }
  auto connected = connect_redis(params_for(port));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::connectionFailed);
  EXPECT_NE(connected.error().message.find("refused"), std::string::npos) << connected.error().message;
}

TEST(ConnectRedis, UnreadableTlsFileNamesIt) {
  ConnectParams params = params_for(1);
  params.tls.mode = TlsMode::verify_ca;
  params.tls.ca_path = "/nonexistent/ca.pem";
  auto connected = connect_redis(params);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::connectionFailed);
  EXPECT_EQ(connected.error().message, "TLS: can't read /nonexistent/ca.pem: No such file or directory");
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// A server that answers the handshake's PING, then sends half a reply and
// closes the connection.
TEST(RedisLink, ServerClosingMidReplyIsAConnectionFailure) {
  std::uint16_t port = 0;
  UniqueFd listener = silent_listener(port);
  std::thread server([&listener] {
    UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    char buffer[256];
    (void)::recv(peer.get(), buffer, sizeof buffer, 0);
    (void)::send(peer.get(), "+PONG\r\n", 7, MSG_NOSIGNAL);
    (void)::recv(peer.get(), buffer, sizeof buffer, 0);
    (void)::send(peer.get(), "$10\r\nabc", 8, MSG_NOSIGNAL);
  });
  auto connected = connect_redis(params_for(port));
  ASSERT_TRUE(connected) << connected.error().message;
  auto value = (*connected)->run_command({"get", "k"}, true);
  server.join();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, ErrorKind::connectionFailed);
  EXPECT_EQ(value.error().message, "Redis closed the connection in the middle of a reply");
  // The link is given up: later calls fail at once.
  auto later = (*connected)->ping();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::connectionFailed);
}

}  // namespace
}  // namespace pelmar
