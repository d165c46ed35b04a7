/*
 * Collects a descriptor's output into a capped string: drain repeats pump until a deadline, and
 * pump waits in poll before read_available empties the descriptor. The descriptor must be
 * non-blocking, or the read loop would hang once the data runs out.
 */
#include "helpers/fd_reads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelmar {

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool read_available(int fd, std::string& into, std::size_t cap, bool tail) {
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // No data for now means still open; any other error ends reading as a close does.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    if (tail) {
      into.append(buffer, static_cast<std::size_t>(got));
      if (into.size() > cap) into.erase(0, into.size() - cap);
    } else if (into.size() < cap) {
      // Bytes past the cap are still read, so the writer does not stall on a full pipe.
      into.append(buffer, std::min(static_cast<std::size_t>(got), cap - into.size()));
    }
  }
}

bool pump(int fd, std::string& into, std::size_t cap, bool tail, std::chrono::milliseconds limit) {
  pollfd watch{fd, POLLIN, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  // A timeout and a failed or interrupted poll both count as still open.
  if (ready <= 0) return true;
  return read_available(fd, into, cap, tail);
}

void drain(int fd, std::string& into, std::size_t cap, bool tail, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, as a remainder below that truncates to zero and a negative one would make
    // poll wait without limit.
    if (!pump(fd, into, cap, tail, std::max(left, std::chrono::milliseconds(1)))) return;
  }
}

}  // namespace pelmar
