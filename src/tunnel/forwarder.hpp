// The forwarding behind a tunnel's local listener: every accepted local
// connection gets its own direct-tcpip channel of the SSH session, and bytes
// are copied both ways until both sides have ended.
//
// libssh allows one thread per session, so one thread per tunnel drives the
// listener, the session and all of its conversations with poll(): channels
// are requested one at a time (accepting waits for the server's answer), each
// conversation keeps one 8 KiB buffer per direction, and the session's
// keep-alives run on the same thread. The thread never blocks on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/app_error.hpp"
#include "helpers/unique_fd.hpp"
#include "tunnel/ssh_handles.hpp"

namespace pelmar {

struct ForwardTarget {
  std::string host;  // resolved by the SSH server
  std::uint16_t port = 0;
};

struct KeepAlive {
  std::chrono::milliseconds interval{30'000};
  int max_unanswered = 3;  // one more silent interval ends the session
};

class Forwarder {
 public:
  // Takes over the bound listener (127.0.0.1) and the authenticated session
  // and starts forwarding on a thread of its own.
  static Result<std::unique_ptr<Forwarder>> start(UniqueFd listener, SshConnection ssh, ForwardTarget target,
                                                  KeepAlive keep_alive);

  // Stops accepting: the listener is closed before this returns. Conversations
  // already forwarded go on; the session ends with the last of them. Waits
  // up to 2 s for that, so that a thread still using libssh rarely outlives
  // its owner (at exit it would crash the process).
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  struct Control;  // shared with the forwarding thread

 private:
  explicit Forwarder(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

}  // namespace pelmar
