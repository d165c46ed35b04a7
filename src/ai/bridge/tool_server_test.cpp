// The tool server over real loopback HTTP.
#include "ai/bridge/tool_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "ai/mod/ai_state.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// A socket connected to the server of the URL.
int connect_to(const std::string& url) {
  // Skips the 17 characters before the port; `stoi` then stops at the slash, so "40123/mcp" gives
  // 40123.
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT, since a fatal assertion can't be used in a function that returns a value. The caller
  // owns the descriptor and closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Sends the bytes, then reads until the server closes: every response written.
std::string http_exchange(const std::string& url, const std::string& bytes) {
  const int fd = connect_to(url);
  for (std::size_t done = 0; done < bytes.size();) {
    // One `send` may take just part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a signal that would end the
    // test program; whatever the server wrote before that is still read below.
    const ssize_t wrote = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  // Shutting down the sending side gives the server an end of input, so a kept-alive connection
  // ends as well and this loop finishes.
  std::string response;
  char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    response.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return response;
}

// `token` is the whole header value, scheme included, and an empty one leaves the header out. Each
// line in `extra` must bring its own line end, because the blank line that closes the head follows
// it directly.
std::string post(const std::string& body, const std::string& token, const std::string& extra = "") {
  std::string request = "POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "authorization: " + token + "\r\n";
  return request + extra + "\r\n" + body;
}

// Joins the status lines of all responses in order: two good answers give "HTTP/1.1 200
// OK;HTTP/1.1 200 OK;", and a connection closed unanswered gives an empty string.
std::string status_lines(const std::string& responses) {
  std::string lines;
  for (std::size_t at = responses.find("HTTP/1.1 "); at != std::string::npos;
       at = responses.find("HTTP/1.1 ", at + 1)) {
    lines += responses.substr(at, responses.find("\r\n", at) - at) + ";";
  }
  return lines;
}

// The tests share one server and state, since a started server runs until the program ends. The
// link has an engine but no context or emitter, which is the state between turns: protocol methods
// work, while a tool call finds no turn running.
class ToolServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ai_ = std::make_shared<AiState>();
    auto link = std::make_shared<ToolLink>();
    link->engine = Engine::redis;
    // No lock is taken, as no server thread exists yet.
    ai_->tool_links.map.emplace("tok", link);
    url_ = start_tool_server(ai_).value();
  }
  static inline std::shared_ptr<AiState> ai_;
  static inline std::string url_;
};

TEST_F(ToolServer, AnswersByMethodTokenAndBody) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // The capital letter checks that the header's value is compared without regard to case.
  const std::string close = "connection: Close\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string statuses;
  };
  // The rows also fix the order of the checks. The method comes first, so GET and DELETE need no
  // token; then the body must parse; then the token is looked up, before the message is told apart
  // as a request or a notification. In the kept-alive row both requests arrive together, and the
  // second must be served from what the first left in the buffer.
  const Case cases[] = {
      {"valid token", post(ping, "Bearer tok", close), "HTTP/1.1 200 OK;"},
      {"lower-case scheme, token trimmed", post(ping, "bearer  tok ", close), "HTTP/1.1 200 OK;"},
      {"unknown token", post(ping, "Bearer other", close), "HTTP/1.1 401 Unauthorized;"},
      {"no token, a notification too", post(R"({"method":"notifications/initialized"})", "", close),
       "HTTP/1.1 401 Unauthorized;"},
      {"other scheme", post(ping, "Basic tok", close), "HTTP/1.1 401 Unauthorized;"},
      {"scheme in capitals", post(ping, "BEARER tok", close), "HTTP/1.1 401 Unauthorized;"},
      {"notification", post(R"({"method":"notifications/initialized"})", "Bearer tok", close),
       "HTTP/1.1 202 Accepted;"},
      {"not JSON", post("{", "Bearer tok", close), "HTTP/1.1 400 Bad Request;"},
      {"empty body", post("", "Bearer tok", close), "HTTP/1.1 400 Bad Request;"},
      {"GET", "GET /mcp HTTP/1.1\r\nconnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed;"},
      {"DELETE, lower-case method, any path", "delete /x HTTP/1.1\r\nconnection: close\r\n\r\n", "HTTP/1.1 200 OK;"},
      {"kept alive", post(ping, "Bearer tok") + post(ping, "Bearer tok", close), "HTTP/1.1 200 OK;HTTP/1.1 200 OK;"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_lines(http_exchange(url_, c.request)), c.statuses) << c.name;

  const std::string answered = http_exchange(url_, post(ping, "Bearer tok", close));
  EXPECT_NE(answered.find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(answered.find("connection: close\r\n"), std::string::npos);
  // The JSON library writes object keys in alphabetical order, so `id` comes before `jsonrpc` in
  // the exact text.
  EXPECT_EQ(answered.substr(answered.find("\r\n\r\n") + 4), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(http_exchange(url_, "GET / HTTP/1.1\r\nconnection: close\r\n\r\n").find("allow: POST, DELETE\r\n"),
            std::string::npos);
}

TEST_F(ToolServer, HeadAndBodyLimits) {
  // A head of exactly the limit passes; one byte more closes the connection unanswered.
  auto head_of = [](std::size_t total) {
    // The filler header takes what is left after the opening lines and the four bytes of the
    // closing line ends, so the head is exactly `total` bytes long.
    const std::string start = "DELETE /mcp HTTP/1.1\r\nconnection: close\r\nx: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(status_lines(http_exchange(url_, head_of(kToolHeadBytes))), "HTTP/1.1 200 OK;");
  EXPECT_EQ(http_exchange(url_, head_of(kToolHeadBytes + 1)), "");
  const std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // JSON allows white space after the value, so a body filled up with spaces to 16,777,216 bytes
  // still parses. One space more passes the body limit, and the connection ends without a
  // response.
  const std::string body = padded + std::string(kToolBodyBytes - padded.size(), ' ');
  EXPECT_EQ(status_lines(http_exchange(url_, post(body, "Bearer tok", "connection: close\r\n"))), "HTTP/1.1 200 OK;");
  EXPECT_EQ(http_exchange(url_, post(body + " ", "Bearer tok", "connection: close\r\n")), "");
}

TEST_F(ToolServer, AStalledConnectionHoldsUpNoOther) {
  const int stalled = connect_to(url_);
  // The head lacks its blank line, so this connection's thread keeps waiting for the rest while
  // the ping is served on another.
  const std::string half = "POST /mcp HTTP/1.1\r\ncontent-length: 100\r\n";
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(status_lines(http_exchange(url_, post(ping, "Bearer tok", "connection: close\r\n"))), "HTTP/1.1 200 OK;");
  ::close(stalled);
}

TEST_F(ToolServer, AHalfHeadIsClosedAtTheTimeLimitAndIdleKeepAliveToo) {
  // A server of its own with a head time of 300 ms, so the test needn't wait out the default ten
  // seconds.
  const std::string url = start_tool_server(ai_, std::chrono::milliseconds(300)).value();
  const std::string ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Bearer tok");
  // Half a head, nothing at all, and a whole request followed by silence: the head's time starts
  // anew after each response, so the idle connection runs into the same limit.
  const std::string cases[] = {"POST /mcp HTTP/1.1\r\ncontent-length: 100\r\n", "", ping};
  for (const std::string& sent : cases) {
    const int fd = connect_to(url);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // Far longer than the server's 300 ms: a server that failed to close would make `read` fail
    // with EAGAIN after five seconds instead of blocking the test.
    timeval wait_at_most{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_at_most, sizeof wait_at_most);
    std::string response;
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      response.append(buffer, static_cast<std::size_t>(got));
    // Saved at once, because `close` may change errno.
    const int reason = errno;
    ::close(fd);
    // Closed by the server (end of input), not by this side giving up.
    EXPECT_NE(reason, EAGAIN) << sent;
    // The ping is answered before its connection goes idle; the other two get no byte back.
    EXPECT_EQ(status_lines(response), sent == ping ? "HTTP/1.1 200 OK;" : "") << sent;
  }
}

// A peer that sends requests and stops reading the answers can't hold the
// server's thread: the write that waits past its limit ends the connection,
// and the answers still to come are never written.
TEST_F(ToolServer, APeerThatStopsReadingIsClosedAtTheWriteLimit) {
  // The head time stays at its default, so that the short write limit is what ends the connection.
  const std::string url = start_tool_server(ai_, kToolHeadTime, std::chrono::milliseconds(300)).value();
  const std::string list = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "Bearer tok");
  // The size covers one list answer and a short ping answer. If it were 8,192 bytes, the count
  // below would be 67,108,864 / 8,192 + 1 = 8,193 requests.
  const std::size_t answer_size = http_exchange(url, list + post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                                                                 "Bearer tok", "connection: close\r\n"))
                                      .size();
  // Also keeps the division below from dividing by zero.
  ASSERT_GT(answer_size, 0U);
  // Far more answers than the two sides' socket buffers hold.
  const std::size_t requests = (64U << 20) / answer_size + 1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so the connection starts with a small receive window and the server's
  // writes stall early.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the server is stuck writing it reads no more requests, and this side's buffers fill up
  // too. The timeout lets `send` give up after five seconds rather than block.
  timeval wait_at_most{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait_at_most, sizeof wait_at_most);
  std::size_t sent = 0;
  for (; sent < requests; ++sent) {
    // A partly sent request ends the loop as well, since anything sent after it would be read as
    // its continuation.
    if (::send(fd, list.data(), list.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(list.size())) break;
  }
  // The peer reads only once the server gave up on it: closing with requests it never read resets the
  // connection. The bound only keeps a server that never gives up from holding the test.
  pollfd given_up{fd, POLLRDHUP, 0};
  ::poll(&given_up, 1, 120'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_at_most, sizeof wait_at_most);
  std::size_t answered = 0;
  // Keeps the bytes not yet matched, so that a status line split between two reads is still found.
  // Erasing one byte past the start of a match keeps it from being counted twice.
  std::string tail;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    tail.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t at; (at = tail.find("HTTP/1.1 200")) != std::string::npos;) {
      ++answered;
      tail.erase(0, at + 1);
    }
  }
  const int reason = errno;
  ::close(fd);
  // A reset or an end of input both show that the server let go; EAGAIN would mean five seconds
  // with neither data nor a close.
  EXPECT_NE(reason, EAGAIN) << "the server still held the connection";
  EXPECT_LT(answered, requests);
}

TEST_F(ToolServer, ABatchIsAnsweredWithAnErrorItsSenderCanRead) {
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])";
  const std::string answered = http_exchange(url_, post(batch, "Bearer tok", "connection: close\r\n"));
  EXPECT_EQ(status_lines(answered), "HTTP/1.1 200 OK;");
  const json reply = json::parse(answered.substr(answered.find("\r\n\r\n") + 4));
  // A batch has no single id to echo, so the error carries null. The HTTP status is still 200,
  // because the error is a JSON-RPC answer.
  EXPECT_EQ(reply["id"], nullptr);
  EXPECT_EQ(reply["error"]["code"], -32600);
  EXPECT_EQ(reply["error"]["message"],
            "batch requests are not supported: send each JSON-RPC message in a request of its own");
  // The token is checked before the batch is refused.
  EXPECT_EQ(status_lines(http_exchange(url_, post(batch, "Bearer other", "connection: close\r\n"))),
            "HTTP/1.1 401 Unauthorized;");
}

// An address of this machine that is not a loopback one, or none.
std::optional<in_addr> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  // The loop ends through its condition instead of returning, so the list is freed on this path
  // too.
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface may have no address, so the pointer is tested before its family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(ToolServer, APeerFromAnotherAddressIsClosedUnanswered) {
  // Linux lets a socket bound to one of the machine's own addresses reach 127.0.0.1: the server sees that address.
  const std::optional<in_addr> own = non_loopback_address();
  if (!own) GTEST_SKIP() << "this machine has no address besides loopback";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = *own;
  // The port is left at zero, so the system picks a free one and just the address is fixed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url_.substr(std::string("http://127.0.0.1:").size()))));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // The request has a valid token and doesn't ask to close, so an empty response can only come
  // from the server refusing the peer. The result of `send` is ignored, as the server may have
  // closed already.
  const std::string request = post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "Bearer tok");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    response.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_EQ(response, "");
  // The same request from loopback is answered.
  EXPECT_EQ(status_lines(http_exchange(url_, request + post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", "Bearer tok",
                                                            "connection: close\r\n"))),
            "HTTP/1.1 200 OK;HTTP/1.1 200 OK;");
}

TEST_F(ToolServer, ProtocolMethods) {
  // Each call uses a connection of its own and returns the parsed body, without the HTTP head.
  auto call = [](const json& message) {
    const std::string response = http_exchange(url_, post(message.dump(), "Bearer tok", "connection: close\r\n"));
    return json::parse(response.substr(response.find("\r\n\r\n") + 4));
  };
  // The version asked for is on the server's list and comes back unchanged, though it isn't the
  // newest.
  EXPECT_EQ(call({{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}})["result"],
            json::parse(R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",
                            "serverInfo":{"name":"pelmar","version":"0.5.0"}})"));
  EXPECT_EQ(
      call({{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", 5}}}})["result"]["protocolVersion"],
      "2025-11-25");
  // A null id is still an id, so the message is answered and not taken for a notification.
  EXPECT_EQ(call({{"id", nullptr}, {"method", "resources/list"}}),
            json::parse(R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":null,
                            "jsonrpc":"2.0"})"));
  // A method that is not a string is treated as an empty name, which the message shows by ending
  // after the colon.
  EXPECT_EQ(call({{"id", 2}, {"method", 3}})["error"]["message"], "method not found: ");
  // The list follows the engine set on the link, and works without a running turn.
  for (const json& tool : call({{"id", 3}, {"method", "tools/list"}})["result"]["tools"]) {
    EXPECT_TRUE(tool["name"].get<std::string>().starts_with("redis")) << tool["name"];
  }
  // With no turn running, the call is turned down before its tool name is looked at, as a tool
  // result marked as an error.
  EXPECT_EQ(call({{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "run_query"}}}})["result"],
            json::parse(R"({"content":[{"text":"No assistant turn is running.","type":"text"}],"isError":true})"));
}

}  // namespace
}  // namespace pelmar
