// A test server of one test's own, started by tests/services/services.sh ("own"), which the test
// may freeze with SIGSTOP and resume: the servers other tests share are never stopped or signalled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pelmar::test {

class OwnServer {
 public:
  // "tds" (the scripted TDS test server), "redis" (no password) or "mariadb-pfs" (performance_schema
  // on, any login); null, with the reason in `error`, when it isn't answering in time (20 s, a
  // MariaDB 60 s). Needs PELMAR_SERVICES_SCRIPT.
  static std::unique_ptr<OwnServer> start(std::string_view kind, std::string& error);
  ~OwnServer();  // resumes it, stops it and waits for it
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  std::uint16_t port() const { return port_; }
  void freeze();  // SIGSTOP: the server keeps its sockets and answers nothing
  void thaw();    // SIGCONT

 private:
  OwnServer(pid_t pid, std::filesystem::path folder) : pid_(pid), folder_(std::move(folder)) {}

  pid_t pid_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
};

}  // namespace pelmar::test
