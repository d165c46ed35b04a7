/*
 * Gives PostgreSQL integration tests their connection options, a fresh database, a driver over a
 * pool, and a recorder that turns a session's event stream into a RunRecord to query afterwards.
 * It also runs a loopback TCP proxy that reads a client's start-up packet, then refuses it or
 * rebuilds it for the real server, with or without the "options" parameter. After that packet the
 * proxy copies bytes blindly in both directions. Its acceptor thread and per-client threads share
 * the socket and thread lists under one mutex, and the destructor depends on a strict shutdown
 * order.
 */
#include "pg_test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/service_env.hpp"

namespace pelmar::test {

PgConnectOptions pg_test_options(const std::string& database) {
  PgConnectOptions options;
  options.host = service_env("PELMAR_PG_HOST").value_or("127.0.0.1");
  // Tests start with PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT"); the ports are picked per run, so there
  // is no fixed one to fall back to (port 0 never reaches a server).
  options.port = static_cast<std::uint16_t>(std::stoi(service_env("PELMAR_PG_PORT").value_or("0")));
  options.user = service_env("PELMAR_PG_USER").value_or("postgres");
  options.password = service_env("PELMAR_PG_PASSWORD").value_or("");
  options.database = database;
  options.sslmode = "disable";
  return options;
}

// Must be called while a test is running, because current_test_info() is null otherwise. The cut
// to 60 characters stays below PostgreSQL's 63-byte identifier limit, so the server doesn't
// shorten the name itself; long test names have to differ within what is left after the prefix.
std::string per_test_database(const std::string& prefix) {
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (prefix + "_" + name).substr(0, 60);
}

// The ASSERT macros return from this function only, so the calling test carries on after a failure
// unless it checks for one. Both connects share the single 8-second deadline.
void recreate_pg_database(const std::string& database, const std::vector<std::string>& setup) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  {
    auto admin = PostgresConnection::connect(pg_test_options(), deadline);
    ASSERT_TRUE(admin) << admin.error().message;
    // FORCE ends sessions still attached to the database, which would otherwise make the drop
    // fail. Drop and create go in separate exec calls because neither may run inside a transaction
    // block, and statements sent together form one.
    auto dropped = (*admin)->exec("DROP DATABASE IF EXISTS \"" + database + "\" WITH (FORCE)");
    ASSERT_TRUE(dropped) << dropped.error().message;
    auto created = (*admin)->exec("CREATE DATABASE \"" + database + "\"");
    ASSERT_TRUE(created) << created.error().message;
  }
  auto connection = PostgresConnection::connect(pg_test_options(database), deadline);
  ASSERT_TRUE(connection) << connection.error().message;
  for (const std::string& statement : setup) {
    auto ran = (*connection)->exec(statement);
    ASSERT_TRUE(ran) << statement << ": " << ran.error().message;
  }
}

std::unique_ptr<PostgresDriver> pg_test_driver(const std::string& database, bool read_only) {
  auto opened = open_postgres_pool_for(pg_test_options(database), {}, read_only);
  if (!opened) {
    // ASSERT macros need a void function, so the failure is recorded here and the caller gets
    // null, which it has to check before use.
    ADD_FAILURE() << opened.error().message;
    return nullptr;
  }
  return std::make_unique<PostgresDriver>(std::move(opened->pool), new_read_only_flag(read_only),
                                          opened->startup_read_only);
}

// Joins the batches in arrival order; boundaries between result sets are lost, so use
// column_sets() to tell several results apart.
std::vector<ResultRow> RunRecord::rows() const {
  std::vector<ResultRow> rows;
  for (const ResultEvent& event : events) {
    if (const auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
      rows.insert(rows.end(), batch->rows.begin(), batch->rows.end());
    }
  }
  return rows;
}

std::vector<std::string> RunRecord::messages() const {
  std::vector<std::string> texts;
  for (const ResultEvent& event : events) {
    if (const auto* message = std::get_if<ResultEvent::Message>(&event.value)) texts.push_back(message->text);
  }
  return texts;
}

std::vector<std::vector<ColumnBrief>> RunRecord::column_sets() const {
  std::vector<std::vector<ColumnBrief>> sets;
  for (const ResultEvent& event : events) {
    if (const auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) sets.push_back(columns->columns);
  }
  return sets;
}

// Gives the first Done event, or nullopt when the run recorded none.
std::optional<ResultEvent::Done> RunRecord::done() const {
  for (const ResultEvent& event : events) {
    if (const auto* done = std::get_if<ResultEvent::Done>(&event.value)) return *done;
  }
  return std::nullopt;
}

RunRecord run_collect(SqlSession& session, std::string_view sql, const std::vector<ParamValue>& params) {
  RunRecord record{{}, {}};
  // The sink refers to the local record, so it may be called only until the run below returns.
  ResultSender sender = make_result_sink([&record](ResultEvent&& event) {
    record.events.push_back(std::move(event));
    return true;
  });
  record.outcome =
      params.empty() ? session.run(sql, std::move(sender)) : session.run_with_params(sql, params, std::move(sender));
  return record;
}

// ------------------------------------------------------------ the proxy --

namespace {

bool read_exact(int socket, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(socket, buffer + done, size - done, 0);
    // Zero means the peer closed; a partial read then counts as failure too.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int socket, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    const ssize_t sent = ::send(socket, data + done, size - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

std::uint32_t read_be32(const char* data) {
  std::uint32_t value = 0;
  std::memcpy(&value, data, 4);
  return ntohl(value);
}

std::string be32(std::uint32_t value) {
  const std::uint32_t network = htonl(value);
  return std::string(reinterpret_cast<const char*>(&network), 4);
}

// The start-up packet's key/value pairs after the protocol number.
std::vector<std::pair<std::string, std::string>> startup_pairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Skips the four-byte protocol number. An empty key, meaning a zero byte where a key would
  // start, ends the list.
  std::size_t at = 4;
  while (at < body.size() && body[at] != '\0') {
    const std::size_t key_end = body.find('\0', at);
    const std::size_t value_end = body.find('\0', key_end + 1);
    if (key_end == std::string::npos || value_end == std::string::npos) break;
    pairs.emplace_back(body.substr(at, key_end - at), body.substr(key_end + 1, value_end - key_end - 1));
    at = value_end + 1;
  }
  return pairs;
}

// Builds an ErrorResponse: each field is a type letter and a zero-terminated string, and one more
// zero ends the list. The length counts itself but not the leading "E": for the text "x" the
// fields take 7 + 7 + 7 + 3 + 1 = 25 bytes, so it is 29.
std::string fatal_message(const std::string& text) {
  std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C08P01" + '\0' + "M" + text + '\0' + '\0';
  return "E" + be32(static_cast<std::uint32_t>(fields.size() + 4)) + fields;
}

// Copies one direction until either side fails or closes. Shutting down both sockets then wakes
// the pump for the opposite direction, so the two end together.
void pump(int from, int to) {
  char buffer[16384];
  while (true) {
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0 || !write_all(to, buffer, static_cast<std::size_t>(got))) break;
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

}  // namespace

StartupProxy::StartupProxy(Mode mode) : mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below. The listener is
  // ready before the thread starts, so clients can connect as soon as the constructor returns.
  address.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StartupProxy::~StartupProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before cut_all() so that no new client can be added behind its back.
  acceptor_.join();
  ::close(listener_);
  cut_all();
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without the lock, because serve() takes the same mutex
    // to register its server socket and would deadlock against a join that held it.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  // Closed only after the joins, so no descriptor number can be reused while a thread still works
  // with it.
  for (int socket : sockets_) ::close(socket);
}

// Shuts the sockets down without closing them: blocked reads return and the pumps finish, while
// the descriptors stay valid until the destructor closes them.
void StartupProxy::cut_all() {
  std::lock_guard lock(mutex_);
  for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
}

void StartupProxy::accept_loop() {
  while (!stopping_) {
    pollfd descriptor{listener_, POLLIN, 0};
    // The 100 ms timeout makes the loop look at stopping_ regularly even when nobody connects.
    if (::poll(&descriptor, 1, 100) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void StartupProxy::serve(int client) {
  std::string body;
  while (true) {
    char header[4];
    if (!read_exact(client, header, 4)) return;
    const std::uint32_t length = read_be32(header);
    // The length includes its own four bytes, and the code after it takes four more, hence the
    // minimum of 8. The upper bound keeps a garbage header from causing a huge allocation.
    if (length < 8 || length > 10000) return;
    body.assign(length - 4, '\0');
    if (!read_exact(client, body.data(), body.size())) return;
    const std::uint32_t code = read_be32(body.data());
    // SSL and GSS encryption requests: this proxy speaks plain only.
    if (code == 80877103 || code == 80877104) {
      // "N" declines encryption, and the client may then send its next request on the same
      // connection, so the loop reads another packet.
      if (!write_all(client, "N", 1)) return;
      continue;
    }
    break;
  }
  auto pairs = startup_pairs(body);
  const bool has_options =
      std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "options"; });
  // The refusal is sent before any server connection is opened, so the real server never sees this
  // client.
  if (has_options && mode_ == Mode::reject_options) {
    const std::string refusal = fatal_message("unsupported startup parameter: options");
    write_all(client, refusal.data(), refusal.size());
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  std::string packet = body.substr(0, 4);
  for (const auto& [key, value] : pairs) {
    if (key == "options" && mode_ == Mode::strip_options) continue;
    packet += key + '\0' + value + '\0';
  }
  packet.push_back('\0');
  // The length is recomputed since a pair may have been dropped. With only user=bob the packet
  // holds 4 + 5 + 4 + 1 = 14 bytes, so 18 is sent.
  packet = be32(static_cast<std::uint32_t>(packet.size() + 4)) + packet;

  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    std::lock_guard lock(mutex_);
    // Registered before connecting so that cut_all() and the destructor know this socket whatever
    // happens next.
    sockets_.push_back(server);
  }
  const PgConnectOptions target = pg_test_options();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  ::inet_pton(AF_INET, target.host.c_str(), &address.sin_addr);
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  if (!write_all(server, packet.data(), packet.size())) return;
  // One thread per direction, since either side may send at any time; this thread handles server
  // to client and joins the other before it ends.
  std::thread upstream([client, server] { pump(client, server); });
  pump(server, client);
  upstream.join();
}

}  // namespace pelmar::test
