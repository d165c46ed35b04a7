/*
 * Exercises connection set-up and single links against loopback sockets that the tests play
 * themselves, so no Redis server is involved. silent_listener picks a free port, params_for or
 * config_for points the client at it, and the peer is then a listener nobody accepts on, a port
 * just closed, or a thread sending canned RESP bytes. The assertions compare error kinds and
 * message texts, so rewording a message means changing it here too. Server threads borrow their
 * listener, which therefore has to outlive them.
 */
#include "drivers/redis/redis_connect.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "drivers/redis/redis_client.hpp"

#include "helpers/unique_fd.hpp"

namespace pelmar {
namespace {

// "1x" gives 0 and not 1, so leading digits aren't enough: the whole trimmed text has to be the
// number. "+-1" shows that one sign is allowed, not two. The 20-digit case is past the 64-bit
// maximum of 9223372036854775807 and becomes 0 instead of being clamped to it.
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
  // Zeroed, so sin_port stays 0 and bind takes a free port, which getsockname reads back below.
  // Clients can connect although nothing calls accept, because the kernel completes TCP handshakes
  // for a listening socket up to its backlog.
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
  // Held to the end of the test: with the listener closed, the connection would be refused or
  // reset instead of left waiting.
  const UniqueFd listener = silent_listener(port);
  ConnectParams params = params_for(port);
  params.password = "secret";  // the handshake waits for AUTH's reply
  const auto started = std::chrono::steady_clock::now();
  auto connected = connect_redis(params);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::timeout);
  EXPECT_EQ(connected.error().message, "Redis at 127.0.0.1:" + std::to_string(port) +
                                           " didn't answer within 10s (a TLS mode that doesn't match the server?)");
  // Proves that the time-out was really waited for. One second below the 10-second limit leaves
  // room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// The inner block destroys the listener at its closing brace, so the port number is known but
// nobody listens there any more when connect_redis tries it.
TEST(ConnectRedis, RefusedConnectionIsAConnectionFailure) {
  std::uint16_t port = 0;
  { const UniqueFd gone = silent_listener(port); }
  auto connected = connect_redis(params_for(port));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::connectionFailed);
  EXPECT_NE(connected.error().message.find("refused"), std::string::npos) << connected.error().message;
}

TEST(ConnectRedis, UnreadableTlsFileNamesIt) {
  // Port 1 needs no listener: the expected message is the file's own error, which has to come
  // before any attempt to connect.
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
  // Each recv waits for one request before the next bytes go out. The half reply announces ten
  // bytes ("$10") and carries three ("abc"), 5 + 3 = 8 bytes sent; the thread then ends and closes
  // the peer, so the client meets the end of the stream with seven bytes still owed.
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

namespace pelmar {
namespace redis_connect_test {

// Answers each request (one recv) with the next of `replies` and closes the
// connection after the last; an empty reply leaves it silent instead,
// holding the connection until the client gives up.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : listener_(silent_listener(port_)) {
    thread_ = std::thread([this, replies = std::move(replies)] {
      UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
      char buffer[4096];
      for (const std::string& reply : replies) {
        // The client has closed or failed, so the rest of the script is dropped; returning closes
        // the peer as well.
        if (::recv(peer.get(), buffer, sizeof buffer, 0) <= 0) return;
        if (reply.empty()) {
          // Further requests are read and thrown away, so the client sees an open connection
          // without answers and not a closed one.
          while (::recv(peer.get(), buffer, sizeof buffer, 0) > 0) {
          }
          return;
        }
        (void)::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  // A silent server's thread returns when the client's end closes, so the link has to go first.
  // The tests declare the server before the client and the link, and reverse destruction gives
  // that order.
  ~ScriptedServer() { thread_.join(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  // Declared before listener_ because members are initialised in this order: silent_listener
  // writes the chosen port into port_, and a later `= 0` would wipe it out.
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::thread thread_;
};

RedisClientConfig config_for(std::uint16_t port, std::chrono::milliseconds reply_limit) {
  RedisClientConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.reply_limit = reply_limit;
  return config;
}

// A server that answers the handshake and then stops answering: the request
// ends with a time-out at the reply limit, and the link is lost for good.
TEST(RedisLink, SilentServerEndsTheRequestAtTheReplyLimit) {
  // The first reply completes open(); the empty one swallows SCAN and leaves it unanswered.
  ScriptedServer server({"+PONG\r\n", ""});
  auto client = RedisClient::create(config_for(server.port(), std::chrono::milliseconds(300)));
  ASSERT_TRUE(client);
  auto link = (*client)->open(std::chrono::seconds(5));
  ASSERT_TRUE(link) << link.error().text;
  auto reply = (*link)->command({"SCAN", "0"});
  ASSERT_FALSE(reply);
  const AppError error = app_error_from_redis(reply.error());
  EXPECT_EQ(error.kind, ErrorKind::timeout);
  // The limit is 300 ms but the text says 1s: a part of a second is worded as a whole one.
  EXPECT_EQ(error.message, "Redis didn't answer within 1s");
  auto later = (*link)->command({"PING"});
  ASSERT_FALSE(later);
  // The first failure is a time-out, the next a lost connection whose text repeats the original
  // cause, so callers can tell a slow request from a dead link.
  EXPECT_EQ(app_error_from_redis(later.error()).kind, ErrorKind::connectionFailed);
  EXPECT_EQ(later.error().text, "the connection to Redis was lost: Redis didn't answer within 1s");
}

// Connecting waits for a command's answer, not only the login's: each case
// fails within the set-up limit with the kind the user is shown.
TEST(RedisLink, OnlyAServerAnsweringACommandCountsAsConnected) {
  struct Case {
    std::string_view name;
    std::vector<std::string> replies;
    bool password;
    ErrorKind kind;
    std::string_view text;
  };
  // With a password the first reply answers AUTH and the second the command after it; without one
  // the first reply already answers the command. The garbage cases expect a protocol error and not
  // a time-out: an unknown first byte is refused without waiting for a line break that may never
  // come.
  const Case cases[] = {
      {"silent after AUTH", {"+OK\r\n", ""}, true, ErrorKind::timeout, "Redis didn't answer within 1s"},
      {"garbage without a line break",
       {"\x16\x03\x03 no line break"},
       false,
       ErrorKind::queryError,
       "Redis protocol error: unknown reply type"},
      {"garbage after AUTH",
       {"+OK\r\n", "SSH-2.0-x"},
       true,
       ErrorKind::queryError,
       "Redis protocol error: unknown reply type"},
      {"closed after AUTH", {"+OK\r\n"}, true, ErrorKind::connectionFailed, "Redis closed the connection"},
  };
  for (const Case& test : cases) {
    ScriptedServer server(test.replies);
    // Far longer than the 800 ms given to open(), so the silent case can end in time only through
    // the set-up limit.
    RedisClientConfig config = config_for(server.port(), std::chrono::seconds(30));
    if (test.password) config.password = "secret";
    auto client = RedisClient::create(std::move(config));
    ASSERT_TRUE(client);
    auto link = (*client)->open(std::chrono::milliseconds(800));
    ASSERT_FALSE(link) << test.name;
    const AppError error = app_error_from_redis(link.error());
    EXPECT_EQ(error.kind, test.kind) << test.name;
    EXPECT_EQ(error.message, test.text) << test.name;
  }
}

}  // namespace redis_connect_test
}  // namespace pelmar
