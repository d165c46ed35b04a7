// Loaded with LD_PRELOAD into the window's program: its binds to 127.0.0.1
// on a port the system picks fail as a port range in use would, so the room
// endpoint cannot start. Every other bind, and every other program (the
// driver, WebKit's own processes), goes through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

// By its file: the window's program keeps the arguments of pelmar, which starts it.
bool is_window_program() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, "pelmar-window") == 0;
}

bool is_loopback_any_port(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < sizeof(sockaddr_in) || address->sa_family != AF_INET) return false;
  sockaddr_in inet{};
  std::memcpy(&inet, address, sizeof inet);
  return inet.sin_port == 0 && inet.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// While the file PELMAR_E2E_REFUSE_BIND_WHILE names exists (always, without
// the variable), so that a scenario can let one run's endpoint start.
bool refusing() {
  const char* marker = std::getenv("PELMAR_E2E_REFUSE_BIND_WHILE");
  return marker == nullptr || ::access(marker, F_OK) == 0;
}

}  // namespace

extern "C" int bind(int socket, const sockaddr* address, socklen_t length) noexcept {
  if (is_window_program() && is_loopback_any_port(address, length) && refusing()) {
    errno = EADDRINUSE;
    return -1;
  }
  static const auto next = reinterpret_cast<BindFunction>(::dlsym(RTLD_NEXT, "bind"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(socket, address, length);
}
