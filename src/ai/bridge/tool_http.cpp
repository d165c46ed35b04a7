// The tool server's HTTP side: one POST per JSON-RPC message, the bearer
// token taken from its authorization header, connections kept alive, and
// every request bounded in size (its head and its body) and in time.
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/bridge/tool_server.hpp"
#include "ai/mod/ai_state.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A body of the largest size arrives over loopback in well under this.
constexpr std::chrono::seconds kBodyTime{60};

// The socket read and written with a deadline: a read or write that would
// wait past it fails with timed_out, so a peer that stops sending, or stops
// taking what it is sent, cannot hold the connection.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit DeadlineStream(tcp::socket& socket) : socket_(socket) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  executor_type get_executor() { return socket_.get_executor(); }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return when_ready(POLLIN, error, [&] { return socket_.read_some(buffers, error); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    return when_ready(POLLOUT, error, [&] { return socket_.write_some(buffers, error); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code error;
    const std::size_t put = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return put;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    const std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }

 private:
  // Waits for the socket to be ready for `events` until the deadline, then
  // runs the transfer; a transfer that finds nothing to do waits again.
  template <class Transfer>
  std::size_t when_ready(short events, boost::system::error_code& error, Transfer transfer) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        error = boost::asio::error::timed_out;
        return 0;
      }
      pollfd watch{socket_.native_handle(), events, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (ready == 0) continue;
      error.clear();
      const std::size_t moved = transfer();
      if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) return moved;
    }
  }

  tcp::socket& socket_;
  Clock::time_point deadline_;
};

std::string bearer_token(std::string_view authorization) {
  if (!authorization.starts_with("Bearer ") && !authorization.starts_with("bearer ")) return {};
  return std::string(trim_unicode_white_space(authorization.substr(7)));
}

http::response<http::string_body> answer(http::status status, std::string body, bool close) {
  http::response<http::string_body> response(status, 11);
  response.set("content-length", std::to_string(body.size()));
  if (!body.empty()) response.set("content-type", "application/json");
  if (status == http::status::method_not_allowed) response.set("allow", "POST, DELETE");
  if (close) response.set("connection", "close");
  response.body() = std::move(body);
  return response;
}

http::response<http::string_body> respond(AiState& ai, const http::request<http::string_body>& request, bool close) {
  const std::string method = ascii_uppered(request.method_string());
  if (method == "DELETE") return answer(http::status::ok, "", close);
  if (method != "POST") return answer(http::status::method_not_allowed, "", close);
  const nlohmann::json message = nlohmann::json::parse(request.body(), nullptr, false);
  if (message.is_discarded()) return answer(http::status::bad_request, "", close);
  const auto header = request.find(http::field::authorization);
  const std::string token = header == request.end() ? std::string() : bearer_token(header->value());
  const ToolServerReply reply = tool_server_request(ai, token, message);
  switch (reply.kind) {
    case ToolServerReply::Kind::unauthorized: return answer(http::status::unauthorized, "", close);
    case ToolServerReply::Kind::no_reply: return answer(http::status::accepted, "", close);
    case ToolServerReply::Kind::reply: break;
  }
  return answer(http::status::ok, reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), close);
}

// Reads until the buffer holds a whole head; false when the head passes the
// limit, its time runs out or the connection ends first.
bool head_within_limit(DeadlineStream& socket, boost::beast::flat_buffer& buffer) {
  while (true) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (const std::size_t end = have.find("\r\n\r\n"); end != std::string_view::npos) {
      return end + 4 <= kToolHeadBytes;
    }
    if (buffer.size() > kToolHeadBytes) return false;
    boost::system::error_code error;
    const std::size_t got = socket.read_some(buffer.prepare(8192), error);
    if (error) return false;
    buffer.commit(got);
  }
}

// Serves one connection until it ends; its errors end it, and nothing is written for a request over its limits.
void serve_tool_http(tcp::socket socket, std::shared_ptr<AiState> ai, std::chrono::milliseconds head_time,
                     std::chrono::milliseconds write_time) {
  // Room for a whole head and one read past it; the body streams through.
  boost::beast::flat_buffer buffer(2 * kToolHeadBytes);
  DeadlineStream stream(socket);
  while (true) {
    boost::beast::error_code error;
    // The head is measured here, line ends included: the parser's own limit is not exact.
    stream.set_deadline(Clock::now() + head_time);
    if (!head_within_limit(stream, buffer)) return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(2 * kToolHeadBytes));
    parser.body_limit(kToolBodyBytes);
    stream.set_deadline(Clock::now() + kBodyTime);
    http::read(stream, buffer, parser, error);
    if (error) return;
    const http::request<http::string_body>& request = parser.get();
    const auto connection = request.find(http::field::connection);
    const bool close = connection != request.end() && equals_ignoring_ascii_case(connection->value(), "close");
    http::response<http::string_body> response = respond(*ai, request, close);
    http::serializer<false, http::string_body> writer(response);
    stream.set_deadline(Clock::now() + write_time);
    http::write(stream, writer, error);
    if (error || close) {
      socket.shutdown(tcp::socket::shutdown_both, error);
      return;
    }
  }
}

}  // namespace

Result<std::string> start_tool_server(std::shared_ptr<AiState> ai, std::chrono::milliseconds head_time,
                                      std::chrono::milliseconds write_time) {
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  boost::system::error_code error;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor->open(local.protocol(), error);
  if (!error) acceptor->bind(local, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(AppError::internal(error.message()));
  const unsigned short port = acceptor->local_endpoint(error).port();
  if (error) return fail(AppError::internal(error.message()));
  // Runs for the rest of the application's run.
  std::thread([io, acceptor, ai, head_time, write_time] {
    while (true) {
      tcp::socket socket(*io);
      boost::system::error_code accept_error;
      acceptor->accept(socket, accept_error);
      if (accept_error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const tcp::endpoint peer = socket.remote_endpoint(accept_error);
      if (accept_error || !peer.address().is_loopback()) continue;  // closed with the socket
      std::thread(serve_tool_http, std::move(socket), ai, head_time, write_time).detach();
    }
  }).detach();
  return fmt::format("http://127.0.0.1:{}/mcp", port);
}

}  // namespace pelmar
