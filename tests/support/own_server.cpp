/*
 * Runs a server of a test's own as a child process, started through the services script in a fresh
 * temporary folder. The start forks, then polls until the child ends, the port accepts a
 * connection or the deadline passes. The returned object owns the process and the folder, and its
 * destructor ends both.
 */
#include "support/own_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "support/service_env.hpp"

namespace pelmar::test {
namespace {

// A port nothing listens on now; the server binds it a moment later.
std::uint16_t free_port() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back; if
  // either call fails, the answer stays 0.
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socket_fd);
  return port;
}

bool accepts(std::uint16_t port) {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket_fd);
  return connected;
}

// Answers nothing while the file or its line isn't there yet, so the caller can simply ask again
// on its next round.
std::optional<std::uint16_t> tds_port(const std::filesystem::path& folder) {
  std::ifstream ports(folder / "ports.env");
  for (std::string line; std::getline(ports, line);) {
    constexpr std::string_view kName = "PELMAR_TDS_PORT=";
    if (line.starts_with(kName)) return static_cast<std::uint16_t>(std::atoi(line.c_str() + kName.size()));
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<OwnServer> OwnServer::start(std::string_view kind, std::string& error) {
  const auto script = service_env("PELMAR_SERVICES_SCRIPT");
  if (!script) {
    error = "PELMAR_SERVICES_SCRIPT is not set (run with tests/services/run_with_services.sh)";
    return nullptr;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-own-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern holds the folder's real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "no temporary folder";
    return nullptr;
  }
  const std::string kind_text(kind);
  // These kinds are told their port; the others get 0 and their port is read from ports.env in the
  // folder.
  const bool on_given_port = kind == "redis" || kind == "mariadb-pfs";
  const std::uint16_t wanted = on_given_port ? free_port() : 0;
  const std::string port_text = std::to_string(wanted);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SVC_DIR", pattern.c_str(), 1);
    ::execl(script->c_str(), script->c_str(), "own", kind_text.c_str(), port_text.c_str(), nullptr);
    ::_exit(127);
  }
  // Takes the child over before anything can fail, so that a return without a server still ends it
  // through the destructor.
  std::unique_ptr<OwnServer> server(new OwnServer(pid, pattern));
  if (pid < 0) {
    error = "fork failed";
    return nullptr;
  }
  // A MariaDB makes its data folder first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kind == "mariadb-pfs" ? 60 : 20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its id may be reused; -1 keeps the destructor
      // from signalling or waiting for it.
      server->pid_ = -1;
      error = "the " + kind_text + " server ended at its start (log in " + pattern + ")";
      return nullptr;
    }
    const std::optional<std::uint16_t> port = on_given_port ? std::optional(wanted) : tds_port(pattern);
    if (port && *port != 0 && accepts(*port)) {
      server->port_ = *port;
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "the " + kind_text + " server didn't listen in time (log in " + pattern + ")";
  return nullptr;
}

OwnServer::~OwnServer() {
  // A process stopped by freeze() acts on SIGTERM only once it continues, so without the SIGCONT
  // first the wait below would hang.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The stopped process keeps its sockets open: the kernel can still complete connections to its
// port, but nothing answers on them until thaw().
void OwnServer::freeze() { ::kill(pid_, SIGSTOP); }
void OwnServer::thaw() { ::kill(pid_, SIGCONT); }

}  // namespace pelmar::test
