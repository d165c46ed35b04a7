// SSH tunnels: a local port forward on 127.0.0.1 to a database reached
// through an SSH server, with the server's host key checked against the
// fingerprint remembered for it (trust on first use).
//
// open_tunnel connects, checks the host key right after the key exchange
// (before anything else is sent; a changed key closes the socket at once),
// authenticates, binds the listener and starts the forwarder. The caller
// keeps the TunnelHandle for as long as its connection lives and stores a
// first-seen fingerprint (new_host_key) once the whole connect succeeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors/app_error.hpp"
#include "tunnel/ssh_auth.hpp"

namespace pelmar {

class Forwarder;

// The SSH client's settings: keep-alives every 30 s, the session ended after
// 3 unanswered ones. The connect and handshake limits bound the opening,
// which would otherwise wait on a silent server for as long as TCP does.
struct TunnelOptions {
  std::chrono::milliseconds keepalive_interval{30'000};
  int keepalive_max_unanswered = 3;
  std::chrono::seconds connect_timeout{15};    // resolving and reaching the SSH server
  std::chrono::seconds handshake_timeout{20};  // each step of the handshake and the log-in
};
TunnelOptions ssh_client_config();

struct TunnelRequest {
  TunnelAuth auth;
  std::optional<std::string> remembered_key;  // the fingerprint known for this SSH server
  std::string ssh_host;                       // as saved
  std::uint16_t ssh_port = 22;
  std::string ssh_user;     // as saved, possibly empty
  std::string target_host;  // the database address, resolved by the SSH server
  std::uint16_t target_port = 0;
};

// A running tunnel. Dropping it closes the listener at once; conversations
// already forwarded go on, and the SSH session ends with the last of them
// (dropping waits up to 2 s for that).
class TunnelHandle {
 public:
  TunnelHandle(std::uint16_t local_port, std::optional<std::string> new_host_key, std::unique_ptr<Forwarder> forwarder);
  TunnelHandle(TunnelHandle&&) noexcept;
  TunnelHandle& operator=(TunnelHandle&&) noexcept;
  ~TunnelHandle();

  std::uint16_t local_port() const { return local_port_; }
  // The server key's fingerprint when nothing was remembered for it.
  const std::optional<std::string>& new_host_key() const { return new_host_key_; }

 private:
  std::uint16_t local_port_;
  std::optional<std::string> new_host_key_;
  std::unique_ptr<Forwarder> forwarder_;
};

// Every failure is kind tunnelFailed with its message alone; nothing of the
// attempt is left behind (no session, listener, thread or fingerprint).
Result<TunnelHandle> open_tunnel(const TunnelRequest& request, const TunnelOptions& options = ssh_client_config());

}  // namespace pelmar
