/*
 * Opens a TCP connection of its own, sends an optional request and gathers the reply until the
 * caller's test is satisfied. The socket is non-blocking and each wait on it goes through wait_for
 * with the same deadline, so time spent on one step is missing from the next. The result has three
 * levels: no value when no address could be connected, an empty greeting when the request could
 * not be sent, and otherwise whatever bytes arrived.
 */
#include "drivers/mod/server_greeting.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "helpers/unique_fd.hpp"

namespace pelmar {
namespace {

// A deadline 40 ms in the past gives 0, not -40: poll takes a negative timeout as waiting forever.
// The upper bound keeps the count within an int.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd waiting{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, millis_left(deadline));
    // poll also reports errors and hang-ups here, so true only means that the next call on the
    // socket won't wait; that call finds out what happened.
    if (ready > 0) return true;
    // A signal is no timeout: the loop polls again with the time that is left now.
    if (ready == 0 || errno != EINTR) return false;
  }
}

UniqueFd connect_before(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return UniqueFd(-1);
  // Frees the address list on every way out of the loop below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    UniqueFd socket_fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket_fd.valid()) continue;
    // A non-blocking connect normally answers EINPROGRESS, which means started; other errors move
    // on to the next address.
    if (::connect(socket_fd.get(), address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
    if (!wait_for(socket_fd.get(), POLLOUT, deadline)) continue;
    int code = 0;
    socklen_t length = sizeof code;
    // Writable only says that the connect is over. SO_ERROR tells whether it succeeded.
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0 || code != 0) continue;
    return socket_fd;
  }
  return UniqueFd(-1);
}

}  // namespace

std::optional<ServerGreeting> read_server_greeting(const std::string& host, std::uint16_t port,
                                                   std::string_view request,
                                                   const std::function<bool(std::string_view)>& enough, std::size_t cap,
                                                   std::chrono::steady_clock::time_point deadline) {
  const UniqueFd socket_fd = connect_before(host, port, deadline);
  if (!socket_fd.valid()) return std::nullopt;
  while (!request.empty()) {
    if (!wait_for(socket_fd.get(), POLLOUT, deadline)) return ServerGreeting{};
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t sent = ::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return ServerGreeting{};
    // A send may take only part: 4 of 10 bytes leave 6 for the next round.
    if (sent > 0) request.remove_prefix(static_cast<std::size_t>(sent));
  }
  ServerGreeting greeting;
  char buffer[4096];
  while (greeting.bytes.size() < cap) {
    if (!wait_for(socket_fd.get(), POLLIN, deadline)) break;
    // Never asks for more than the cap leaves: with a cap of 5000 and 4096 bytes read, the next
    // read takes at most 904.
    const ssize_t count = ::recv(socket_fd.get(), buffer, std::min(sizeof buffer, cap - greeting.bytes.size()), 0);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    greeting.bytes.append(buffer, static_cast<std::size_t>(count));
    // Gets everything read so far, since an answer may arrive split over several reads.
    if (enough(greeting.bytes)) {
      greeting.complete = true;
      break;
    }
  }
  return greeting;
}

}  // namespace pelmar
