/*
 * Exercises tcp_connect against sockets on the local machine, plus one name that cannot resolve.
 * No test accepts a connection: the kernel completes handshakes into the listener's queue, which
 * is enough for connect to succeed and lets the last test fill that queue.
 */
#include "tunnel/tcp_connect.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct LoopbackListener {
  explicit LoopbackListener(int backlog = 16) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0 in the address, so the system picks a free one and getsockname reads
    // it back.
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(socket.get(), backlog), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
};

TEST(TcpConnect, ReachesAListeningPort) {
  LoopbackListener listener;
  // The literal address is resolved on the calling thread, while "localhost" takes the lookup
  // thread.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto connected = tcp_connect(host, listener.port, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(connected) << host << ": " << connected.error().text;
    EXPECT_TRUE(connected->valid());
  }
}

TEST(TcpConnect, ARefusedPortFailsAtOnceWithTheSystemText) {
  // The inner scope closes the listener, which leaves a port number that was just in use and now
  // has nobody listening.
  std::uint16_t closed_port = 0;
  {
    LoopbackListener listener;
    closed_port = listener.port;
  }
  auto connected = tcp_connect("127.0.0.1", closed_port, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(connected);
  EXPECT_FALSE(connected.error().timed_out);
  EXPECT_EQ(connected.error().text, "Connection refused (os error 111)");
}

TEST(TcpConnect, AnUnknownNameFailsWithTheResolverText) {
  // The ".invalid" ending is reserved and never resolves.
  auto connected = tcp_connect("pelmar-no-such-host.invalid", 22, Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(connected);
  if (connected.error().timed_out) GTEST_SKIP() << "the resolver did not answer in time";
  EXPECT_TRUE(connected.error().text.starts_with("failed to lookup address information: ")) << connected.error().text;
}

// A listener whose accept queue is full drops further handshakes, so the
// connect waits until the deadline.
TEST(TcpConnect, ASilentAddressTimesOutAtTheDeadline) {
  LoopbackListener listener(0);
  // Keeps the successful connections open while the queue fills up.
  std::vector<UniqueFd> filling;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Even a backlog of 0 can admit a connection, so up to four are tried, and the first that
    // fails must be a timeout.
    auto connected = tcp_connect("127.0.0.1", listener.port, Clock::now() + std::chrono::milliseconds(300));
    if (!connected) {
      EXPECT_TRUE(connected.error().timed_out) << connected.error().text;
      EXPECT_EQ(connected.error().text, "Connection timed out (os error 110)");
      return;
    }
    filling.push_back(std::move(*connected));
  }
  ADD_FAILURE() << "the full accept queue kept accepting";
}

}  // namespace
}  // namespace pelmar
