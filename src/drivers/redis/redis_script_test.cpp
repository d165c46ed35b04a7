// The value editor and create_key against a scripted server: the replies a
// real server gives only when another client writes between WATCH and EXEC.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "drivers/redis/redis_connect.hpp"
#include "helpers/unique_fd.hpp"
#include "records/record_io.hpp"
#include "records/redis_values.hpp"
#include "resp/resp.hpp"

namespace pelmar {
namespace {

// Answers each command with the next reply scripted for its name (upper
// case), "+OK" when none is left, and notes every command it received.
class ScriptedRedis {
 public:
  // Port 0 lets the system choose a free port, which getsockname reads back, so several test
  // programs can run at once. The acceptor starts last, when the socket listens and port_ is set.
  ScriptedRedis() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // shutdown makes the blocked accept fail, which ends accept_loop. The acceptor is joined before
  // peers_ is walked, because it is the thread that adds to it. A peer's thread ends when its
  // client closes, so the driver must be gone first: the tests declare the server before the
  // driver, and C++ destroys them in reverse.
  ~ScriptedRedis() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& peer : peers_) peer.join();
  }

  // Replies for one name are used in the order they were added. Each must be a complete RESP reply
  // with its line ends, as it is sent unchanged.
  void script(std::string command, std::string reply) {
    std::lock_guard lock(mutex_);
    replies_[std::move(command)].push_back(std::move(reply));
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int peer = ::accept(listener_.get(), nullptr, nullptr);
      if (peer < 0) return;
      peers_.emplace_back([this, peer] { serve(UniqueFd(peer)); });
    }
  }
  void serve(UniqueFd peer) {
    RespParser parser;
    char buffer[4096];
    for (;;) {
      const ssize_t read = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (read <= 0) return;
      parser.feed(std::string_view(buffer, static_cast<std::size_t>(read)));
      // One read may bring several commands or part of one: the parser is drained here, and an
      // unfinished command waits for the next read.
      for (auto command = parser.next(); command && *command; command = parser.next()) {
        std::string line;
        for (const RespValue& word : (*command)->elements) line += (line.empty() ? "" : " ") + word.text;
        const std::string name = (*command)->elements.front().text;
        std::string reply = "+OK\r\n";
        {
          // Covers the note and the choice of reply, as each client is served by its own thread;
          // the send happens outside the lock.
          std::lock_guard lock(mutex_);
          received_.push_back(line);
          auto& queue = replies_[name];
          if (!queue.empty()) {
            reply = queue.front();
            queue.pop_front();
          }
        }
        (void)::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  UniqueFd listener_{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> peers_;  // only the acceptor thread adds
  std::mutex mutex_;
  std::map<std::string, std::deque<std::string>> replies_;  // guarded by mutex_
  std::vector<std::string> received_;                       // guarded by mutex_
};

std::unique_ptr<KvDriver> connect_to(const ScriptedRedis& server) {
  ConnectParams params;
  params.engine = Engine::redis;
  params.host = "127.0.0.1";
  params.port = server.port();
  auto connected = connect_redis(params);
  EXPECT_TRUE(connected) << connected.error().message;
  return connected ? std::move(*connected) : nullptr;
}

TEST(RedisScripted, ExecAnsweringNilIsTheEditConflict) {
  ScriptedRedis server;
  // Matches the edit's expected value "a"; with another value the edit would be a conflict already
  // at this comparison, and EXEC would not be tested.
  server.script("GET", "$1\r\na\r\n");
  server.script("SET", "+QUEUED\r\n");
  // A nil array is how Redis answers EXEC when a watched key has changed.
  server.script("EXEC", "*-1\r\n");
  auto driver = connect_to(server);
  ASSERT_TRUE(driver);
  auto edit = record::read_text<RedisEdit>(R"({"op":"setstring","value":"b","expected":"a"})");
  auto applied = driver->edit_value("k", *edit);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"PING", "PING", "WATCH k", "GET k", "MULTI", "SET k b KEEPTTL", "EXEC"}));
}

TEST(RedisScripted, CreateKeyConflictAndUnwatchBeforeRefusals) {
  ScriptedRedis server;
  server.script("EXISTS", ":0\r\n");
  server.script("HSET", "+QUEUED\r\n");
  server.script("EXEC", "*-1\r\n");
  // This second EXISTS reply is for the second create_key: the first call finds the key absent and
  // fails at EXEC, the second finds it present and is refused before MULTI.
  server.script("EXISTS", ":1\r\n");
  auto driver = connect_to(server);
  ASSERT_TRUE(driver);
  const RedisValueDto hash{RedisValueDto::Hash{{{"f", "v"}}}};
  auto created = driver->create_key("k", hash, 10);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(created.error().message, "\u201ck\u201d was created by someone else meanwhile; nothing was written.");
  auto exists = driver->create_key("k", hash, std::nullopt);
  EXPECT_EQ(exists.error().message, "\u201ck\u201d already exists.");
  // The refused call has no EXEC to end its watch, so UNWATCH must follow. EXPIRE stands inside
  // the transaction, so the key and its 10 seconds would be set together.
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"PING", "PING", "WATCH k", "EXISTS k", "MULTI", "HSET k f v", "EXPIRE k 10",
                                      "EXEC", "PING", "WATCH k", "EXISTS k", "UNWATCH"}));
}

TEST(RedisScripted, CopyOnAServerWithoutCopy) {
  ScriptedRedis server;
  // copy_key has to recognise this error and name the version it needs instead of passing the text
  // on.
  server.script("COPY", "-ERR unknown command 'COPY', with args beginning with: 'a' 'b'\r\n");
  auto driver = connect_to(server);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->copy_key("a", "b").error().message, "COPY needs Redis 6.2 or newer.");
}

}  // namespace
}  // namespace pelmar
