/*
 * Puts one deadline over two calls that could otherwise block for long: the name lookup, run on a
 * detached thread, and connect, started non-blocking and awaited with poll. resolve_by hands
 * tcp_connect a list of copied addresses, and connect_address tries one of them at a time. The
 * deadline is a point in time rather than a duration, so whatever one step uses up is gone for the
 * next.
 */
#include "tunnel/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;

// A copy of one resolver entry with room for any address family, so it stays valid after
// freeaddrinfo and can leave the lookup thread.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

using Resolution = Expected<std::vector<Address>, std::string>;

Unexpected<TcpConnectFailure> failed(bool timed_out, std::string text) {
  return Unexpected<TcpConnectFailure>(TcpConnectFailure{timed_out, std::move(text)});
}

Resolution resolve_now(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type, and each would be
  // tried again.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    // With EAI_SYSTEM the real cause is in errno, which must be read before another call
    // overwrites it.
    if (status == EAI_SYSTEM) return Unexpected<std::string>(os_error_text(errno));
    return Unexpected<std::string>(std::string("failed to lookup address information: ") + ::gai_strerror(status));
  }
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // A longer entry would overrun the storage in the copy below. Skipping it means a successful
    // lookup can still give an empty list.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The system resolver has no time limit of its own, so a name is looked up
// on a thread of its own that may outlive the caller; it only touches the
// shared slot.
struct LookupSlot {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Resolution> result;  // guarded by mutex
};

// None means the deadline passed; a lookup that failed in time is a result that holds an error.
std::optional<Resolution> resolve_by(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  if (auto numeric = resolve_now(host, port, AI_NUMERICHOST)) return numeric;
  auto slot = std::make_shared<LookupSlot>();
  // Slot, host and port are captured by value because the caller may have returned before the
  // lookup ends.
  std::thread([slot, host, port] {
    Resolution result = resolve_now(host, port, 0);
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
    slot->done.notify_all();
  }).detach();
  std::unique_lock lock(slot->mutex);
  // The predicate also covers a result stored before the wait began, and spurious wake-ups.
  if (!slot->done.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) return std::nullopt;
  return std::move(slot->result);
}

int milliseconds_left(Clock::time_point deadline) {
  // Never negative, since poll would then wait without limit: 5 ms past the deadline gives 0, and
  // 90 s left gives 60000.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// One attempt: the connected socket, the error number, or ETIMEDOUT when
// the deadline passed first.
Expected<UniqueFd, int> connect_address(const Address& address, Clock::time_point deadline) {
  UniqueFd socket_fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd.valid()) return Unexpected<int>(errno);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return Unexpected<int>(errno);
    pollfd waiting{socket_fd.get(), POLLOUT, 0};
    for (;;) {
      const int ready = ::poll(&waiting, 1, milliseconds_left(deadline));
      if (ready > 0) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Unexpected<int>(errno);
      // A poll that ran out is not yet a timeout: the wait may have been cut to 60 s or rounded
      // down, so the clock decides.
      if (Clock::now() >= deadline) return Unexpected<int>(ETIMEDOUT);
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable only means the attempt has ended; SO_ERROR tells how, for example 111 for a refused
    // connection.
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Unexpected<int>(errno);
    if (error != 0) return Unexpected<int>(error);
  }
  const int flags = ::fcntl(socket_fd.get(), F_GETFL);
  // Callers are promised a blocking socket, so this one flag is cleared and the others are kept.
  if (flags < 0 || ::fcntl(socket_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Unexpected<int>(errno);
  return socket_fd;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Expected<UniqueFd, TcpConnectFailure> tcp_connect(const std::string& host, std::uint16_t port,
                                                  Clock::time_point deadline) {
  auto addresses = resolve_by(host, port, deadline);
  if (!addresses) return failed(true, os_error_text(ETIMEDOUT));
  if (!*addresses) return failed(false, std::move(*addresses).error());
  if ((*addresses)->empty()) return failed(false, std::string(kNoAddressText));
  int last_error = 0;
  for (const Address& address : **addresses) {
    auto connected = connect_address(address, deadline);
    if (connected) return std::move(*connected);
    last_error = connected.error();
    // The system can report ETIMEDOUT for one address before the deadline; the next address is
    // then still tried.
    if (last_error == ETIMEDOUT && Clock::now() >= deadline) return failed(true, os_error_text(ETIMEDOUT));
  }
  return failed(false, os_error_text(last_error));
}

}  // namespace pelmar
