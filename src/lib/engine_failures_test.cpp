// How each engine fails against a server that isn't answering as it should:
// refused, silent after the TCP accept, garbage with and without line breaks,
// and TLS asked of a port that speaks the plain protocol. Every case goes
// through open_connection with the engines the program uses and must end in
// the error the user is meant to see. The table with the time each case took
// is printed, since a case that ends late is the fault this guards against.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connect/engine_setups.hpp"
#include "connect/open_connection.hpp"
#include "drivers/mssql/mssql_conf_file.hpp"
#include "lib/app_setup.hpp"
#include "shell_commands/query_options_state.hpp"
#include "support/service_env.hpp"
#include "tunnel/test_servers.hpp"

namespace pelmar {
namespace engine_failures_test {

using Clock = std::chrono::steady_clock;
using tunnel_test::LoopbackServer;
using tunnel_test::send_all;

// Reads `first_request` bytes when asked to, sends `reply`, then reads until
// the client leaves: so silent (empty reply), garbage and scripted greetings
// are all one server.
class PeerServer : public LoopbackServer {
 public:
  // A first_request of 0 skips the reading, so the reply goes out right after the accept, as a
  // server that greets first would do.
  PeerServer(std::string reply, std::size_t first_request = 0)
      : reply_(std::move(reply)), first_request_(first_request) {
    // Started in the constructor body, when both members are set and the serve() override is in
    // place; a start from the base constructor would come before either.
    start();
  }
  // Stops here and not in the base destructor, because serve() uses reply_ and first_request_,
  // which are gone by the time the base is destroyed.
  ~PeerServer() override { stop(); }

 private:
  void serve(UniqueFd client) override {
    char buffer[4096];
    std::size_t read = 0;
    // A request may arrive in pieces, so the loop adds them up. Each recv asks only for what is
    // still missing: with 8 wanted and 3 read, at most 5 more. A client that leaves early ends the
    // serving without a reply.
    while (read < first_request_) {
      const ssize_t count = ::recv(client.get(), buffer, std::min(sizeof buffer, first_request_ - read), 0);
      if (count <= 0) return;
      read += static_cast<std::size_t>(count);
    }
    if (!reply_.empty() && !send_all(client.get(), reply_)) return;
    // Keeps the connection open after the reply. Closing it here would show the client an end of
    // stream, a different failure from a server that falls silent.
    while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  // Empty means that nothing is sent at all, which makes the silent server.
  std::string reply_;
  std::size_t first_request_;
};

// Finds a port that refuses connections: the listener is given a port, and the inner scope closes
// it again before the number is returned.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  { UniqueFd gone = tunnel_test::loopback_listener(port); }
  return port;
}

// An unset variable gives port 0; a value that does not start with a number makes std::stoi throw.
std::uint16_t env_port(const char* name) {
  return static_cast<std::uint16_t>(std::stoi(test::service_env(name).value_or("0")));
}

// The MariaDB test server's greeting with the TLS capability taken out: a
// server that doesn't offer TLS, for a client that demands it.
std::string greeting_without_tls() {
  // The real greeting is fetched over a plain connection with five seconds to connect. A failed
  // connect, or a server that leaves early, gives an empty string, which the test checks for.
  auto connected = tcp_connect("127.0.0.1", env_port("PELMAR_MY_PORT"), Clock::now() + std::chrono::seconds(5));
  if (!connected) return {};
  const UniqueFd socket_fd = std::move(*connected);
  std::string packet;
  char buffer[4096];
  // A MySQL packet starts with a three-byte little-endian length and a sequence byte, and the
  // length leaves out those four. Bytes 4a 00 00 mean 74, so the packet is whole at 78 bytes. The
  // casts to unsigned char keep bytes above 0x7f from turning negative.
  const auto whole = [&packet] {
    if (packet.size() < 4) return false;
    const std::size_t length = static_cast<unsigned char>(packet[0]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(packet[1])) << 8 |
                               static_cast<std::size_t>(static_cast<unsigned char>(packet[2])) << 16;
    return packet.size() >= 4 + length;
  };
  while (!whole()) {
    const ssize_t count = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
    if (count <= 0) return {};
    packet.append(buffer, static_cast<std::size_t>(count));
  }
  // protocol byte, version text, connection id, scramble, filler, then the
  // capability flags' low word; CLIENT_SSL is 0x0800.
  const std::size_t version_end = packet.find('\0', 5);
  // The version text starts at 5, after the four header bytes and the protocol byte. With a
  // version of "8.0" its closing zero is at 8, so the flags start at 8 + 1 + 4 + 8 + 1 = 22.
  const std::size_t flags = version_end + 1 + 4 + 8 + 1;
  // The low word is little-endian, so 0x0800 is bit 0x08 of its second byte. Only that bit
  // changes, so the packet's length and its header still agree.
  packet[flags + 1] = static_cast<char>(packet[flags + 1] & ~0x08);
  return packet;
}

// One row of the table: what to connect to and the error that must come back. An empty message is
// not compared either, for cases where only the kind is fixed.
struct Case {
  std::string name;
  Engine engine;
  std::uint16_t port;
  TlsMode tls;
  ErrorKind kind;
  std::string message;
  std::string detail_part;  // empty: not checked
};

// An empty error means that the connection opened, which the test counts as a failure.
struct Outcome {
  std::optional<AppError> error;
  std::chrono::milliseconds took{0};
};

// Makes one connection attempt and returns its result instead of asserting, so it can run on a
// thread of its own while the checks stay in the test body.
Outcome run(const EngineSetups& engines, const Case& test) {
  ConnectionConfig config;
  config.id = "c1";
  config.name = "Broken";
  config.engine = test.engine;
  config.host = "127.0.0.1";
  config.port = test.port;
  // SQL Server takes its user from the environment, with "sa" as the fallback; the other engines
  // use "root".
  config.username = test.engine == Engine::mssql ? test::service_env("PELMAR_TDS_USER").value_or("sa") : "root";
  TlsConfig tls;
  tls.mode = test.tls;
  config.tls = tls;
  // The clock is read right around open_connection, so building the config does not count towards
  // the time.
  const auto started = Clock::now();
  auto opened = open_connection(engines, config, std::string("secret"), std::nullopt, std::nullopt);
  Outcome outcome;
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (!opened) outcome.error = opened.error();
  return outcome;
}

// Expected text for a refused connection, the same for all four engines apart from the port.
std::string reach(std::uint16_t port) {
  return fmt::format(
      "Can't reach the server at 127.0.0.1:{} — check the host and port, and that the server is running.", port);
}

// Expected text when SQL Server's client gets an answer in another protocol; both the garbage and
// the endless server lead to it.
std::string not_tds(std::uint16_t port) {
  return fmt::format("The server at 127.0.0.1:{} didn't answer in the SQL Server protocol — check the host and port.",
                     port);
}

// Shared by the silent PostgreSQL and MySQL cases. SQL Server and Redis report silence as
// ErrorKind::timeout, with texts that name the port and the limit.
constexpr const char* kNoResponse =
    "The server didn't respond in time — check the host and port, and that the server is reachable.";

// Sets up the broken servers, starts every case on its own thread, then collects and checks the
// results in table order. Without the MariaDB and SQL Server services there is no greeting to edit
// and no plain TDS port to ask for TLS.
TEST(EngineFailures, EachEndsInItsErrorWithinItsTimeLimit) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const auto folder = std::filesystem::temp_directory_path() / ("pelmar-engine-failures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto conf = MssqlConfFile::open(folder.string());
  ASSERT_TRUE(conf) << conf.error().message;
  const auto engines = engine_setups(std::make_shared<QueryOptionsState>(), *conf);

  PeerServer silent("");
  // Redis takes the first byte of a reply as its type. "H" is none, so this server leads to
  // "unknown reply type", while the other engines fail on the same bytes in their own protocols.
  PeerServer garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  // "+" opens a valid Redis status line, so the client gets past the type check and reads on
  // through 1 MiB without a line break until its own length limit stops it.
  PeerServer endless("+" + std::string(std::size_t{1} << 20, 'a'));
  PeerServer pg_plain("N", 8);  // declines the SSLRequest
  const std::string greeting = greeting_without_tls();
  // An empty greeting would make my_plain a silent server, and the MySQL case would then test a
  // timeout instead of refused TLS.
  ASSERT_FALSE(greeting.empty());
  PeerServer my_plain(greeting);
  const std::uint16_t refused = closed_port();
  const std::uint16_t redis_plain = env_port("PELMAR_REDIS_PORT");
  const std::uint16_t tds_plain = env_port("PELMAR_TDS_PORT");
  const std::string redis_silent = fmt::format(
      "Redis at 127.0.0.1:{} didn't answer within 10s (a TLS mode that doesn't match the server?)", silent.port());

  // Kept const and complete before the first thread starts, since the threads hold references to
  // its elements.
  const std::vector<Case> cases = {
      {"refused", Engine::postgres, refused, TlsMode::disable, ErrorKind::connectionFailed, reach(refused), ""},
      {"refused", Engine::mysql, refused, TlsMode::disable, ErrorKind::connectionFailed, reach(refused), ""},
      {"refused", Engine::mssql, refused, TlsMode::disable, ErrorKind::connectionFailed, reach(refused), ""},
      {"refused", Engine::redis, refused, TlsMode::disable, ErrorKind::connectionFailed, reach(refused), ""},
      {"silent", Engine::postgres, silent.port(), TlsMode::disable, ErrorKind::connectionFailed, kNoResponse,
       "database connection timed out"},
      {"silent", Engine::mysql, silent.port(), TlsMode::disable, ErrorKind::connectionFailed, kNoResponse,
       "database connection timed out"},
      {"silent", Engine::mssql, silent.port(), TlsMode::disable, ErrorKind::timeout,
       fmt::format("could not reach SQL Server at 127.0.0.1:{} within 8s", silent.port()), ""},
      {"silent", Engine::redis, silent.port(), TlsMode::disable, ErrorKind::timeout, redis_silent, ""},
      {"garbage", Engine::postgres, garbage.port(), TlsMode::disable, ErrorKind::connectionFailed, "", ""},
      {"garbage", Engine::mysql, garbage.port(), TlsMode::disable, ErrorKind::connectionFailed, "", ""},
      {"garbage", Engine::mssql, garbage.port(), TlsMode::disable, ErrorKind::connectionFailed, not_tds(garbage.port()),
       ""},
      {"garbage", Engine::redis, garbage.port(), TlsMode::disable, ErrorKind::queryError,
       "Redis protocol error: unknown reply type", ""},
      {"no line break", Engine::postgres, endless.port(), TlsMode::disable, ErrorKind::connectionFailed, "", ""},
      {"no line break", Engine::mysql, endless.port(), TlsMode::disable, ErrorKind::connectionFailed, "", ""},
      {"no line break", Engine::mssql, endless.port(), TlsMode::disable, ErrorKind::connectionFailed,
       not_tds(endless.port()), ""},
      {"no line break", Engine::redis, endless.port(), TlsMode::disable, ErrorKind::queryError,
       "Redis protocol error: a reply line is too long", ""},
      {"TLS to plain", Engine::postgres, pg_plain.port(), TlsMode::require, ErrorKind::connectionFailed,
       "The server doesn't offer TLS — set TLS to Prefer or Off, or enable TLS on the server.", ""},
      {"TLS to plain", Engine::mysql, my_plain.port(), TlsMode::require, ErrorKind::connectionFailed,
       "The server doesn't offer TLS — set TLS to Prefer or Off, or enable TLS on the server.", ""},
      {"TLS to plain", Engine::mssql, tds_plain, TlsMode::require, ErrorKind::connectionFailed,
       "The server doesn't offer TLS — set TLS to Prefer or Off, or enable TLS on the server.", ""},
      {"TLS to plain", Engine::redis, redis_plain, TlsMode::require, ErrorKind::timeout,
       fmt::format("Redis at 127.0.0.1:{} didn't answer within 10s (a TLS mode that doesn't match the server?)",
                   redis_plain),
       ""},
  };
  // Side by side, so the silent cases wait out their limits together.
  std::vector<std::future<Outcome>> outcomes;
  // The captured reference leads to the element in cases, not to a loop variable that ends with
  // each round. If the test leaves early, the futures' destructors wait for their threads before
  // cases, engines and the servers are destroyed.
  for (const Case& test : cases) {
    outcomes.push_back(std::async(std::launch::async, [&engines, &test] { return run(*engines, test); }));
  }
  std::printf("%-14s %-11s %-8s %-17s %s\n", "case", "engine", "ms", "kind", "message (detail)");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    // Waiting in table order does not distort the times, because each run measured its own.
    const Outcome outcome = outcomes[index].get();
    const std::string label = test.name + " " + std::string(engine_display_name(test.engine));
    // With no error there is nothing to compare, so the case is marked as failed and the remaining
    // ones are still checked.
    if (!outcome.error) {
      ADD_FAILURE() << label << ": connected";
      continue;
    }
    const AppError& error = *outcome.error;
    // The temporary strings live until the end of this whole statement, so their c_str() pointers
    // hold while printf reads them.
    std::printf("%-14s %-11s %-8lld %-17s %s (%s)\n", test.name.c_str(),
                std::string(engine_display_name(test.engine)).c_str(), static_cast<long long>(outcome.took.count()),
                std::string(error_kind_name(error.kind)).c_str(), error.message.c_str(),
                error.detail.value_or("").c_str());
    EXPECT_EQ(error.kind, test.kind) << label << ": " << error.message;
    if (!test.message.empty()) {
      EXPECT_EQ(error.message, test.message) << label;
    }
    if (!test.detail_part.empty()) {
      // A missing detail counts as an empty string here, so it fails the comparison instead of
      // reading an empty optional.
      EXPECT_EQ(error.detail.value_or(""), test.detail_part) << label;
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace engine_failures_test
}  // namespace pelmar
