/*
 * Builds an SSH tunnel in one pass: TCP connection, libssh session over that socket, key exchange,
 * host-key verdict, login, loopback listener, and the forwarder that takes over both listener and
 * session. open_tunnel runs these steps in order, and the first failure returns an AppError while
 * the local owners release what was built so far. The order matters: the host key is judged before
 * authenticate sends a user name or secret, and no local port opens until the login has succeeded.
 */
#include "tunnel/tunnel.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <type_traits>

#include "tunnel/forwarder.hpp"
#include "tunnel/host_keys.hpp"
#include "tunnel/tcp_connect.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kAgentRefusal =
    "SSH agent authentication isn't supported on this platform yet — use a key file.";
constexpr std::string_view kAuthenticationFailed = "SSH authentication failed";

Unexpected<AppError> tunnel_error(std::string message) { return fail(AppError::tunnel_failed(std::move(message))); }

// Copies the text, because libssh's buffer belongs to the session, which is freed when the failing
// step unwinds.
std::string session_error(ssh_session session) { return ssh_get_error(session); }

// Takes ownership of the socket at once, so each early return frees the session and closes the
// socket, in that order.
Result<SshConnection> new_session(UniqueFd socket, const TunnelOptions& options) {
  SshConnection connection{std::move(socket), SshSessionPtr(ssh_new())};
  ssh_session session = connection.session.get();
  if (session == nullptr) return tunnel_error("could not create an SSH session");
  // libssh reads this option through a pointer to long, so the count is widened first; a pointer
  // to a narrower type would be misread.
  const long timeout = static_cast<long>(options.handshake_timeout.count());
  const int off = 0;
  // The session only borrows the descriptor number. Moving the connection out keeps that number,
  // so the session stays usable after the return.
  const int fd = connection.socket.get();
  // The user's SSH configuration and known_hosts files play no part.
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return tunnel_error(session_error(session));
  }
  return connection;
}

// Needs a finished key exchange, since the server's key is not known before it. The key handed out
// is the caller's to free, hence the owner.
Result<std::string> server_key_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return tunnel_error(session_error(session));
  SshKeyPtr key(raw);
  return public_key_fingerprint(key.get());
}

// The key exchange, then the host-key verdict before anything else is sent.
// Answers the first-seen fingerprint, if any.
Result<std::optional<std::string>> handshake(ssh_session session, const TunnelRequest& request) {
  // A failed connect does not return here: the check stays HostKeyNotChecked, passes the
  // changed-key test and ends at the status test below.
  const int connected = ssh_connect(session);
  HostKeyCheck check = HostKeyNotChecked{};
  if (connected == SSH_OK) {
    auto fingerprint = server_key_fingerprint(session);
    if (!fingerprint) return fail(std::move(fingerprint).error());
    check = check_server_key(request.remembered_key, *fingerprint);
  }
  // The socket is shut down but not closed, because the SshConnection still owns the descriptor
  // and closes it later.
  if (const auto* changed = std::get_if<HostKeyChanged>(&check)) {
    // Nothing more may reach a server that may not be the one we trust.
    ::shutdown(ssh_get_fd(session), SHUT_RDWR);
    return tunnel_error(changed_host_key_message(request.ssh_host, request.ssh_port, *changed));
  }
  if (connected != SSH_OK) return tunnel_error(session_error(session));
  // An empty optional is a success too, so callers must test the outer Result before looking at
  // the fingerprint.
  if (const auto* first = std::get_if<HostKeyFirstSeen>(&check)) return std::optional<std::string>(first->fingerprint);
  return std::optional<std::string>();
}

// Tries exactly one method, the one held in the request, with no fallback to another. It must run
// after handshake has accepted the host key.
Result<void> authenticate(ssh_session session, const TunnelRequest& request) {
  const char* user = request.ssh_user.c_str();
  int outcome = SSH_AUTH_ERROR;
  if (const auto* password = std::get_if<PasswordAuth>(&request.auth)) {
    outcome = ssh_userauth_password(session, user, password->password.value_or("").c_str());
  } else if (const auto* key_auth = std::get_if<KeyAuth>(&request.auth)) {
    // The key file is read only now, so a wrong path or passphrase is reported after the server
    // has answered and its host key has been judged.
    auto key = load_private_key(key_auth->key_path, key_auth->passphrase);
    if (!key) return fail(std::move(key).error());
    outcome = ssh_userauth_publickey(session, user, key->get());
  } else {
    return tunnel_error(std::string(kAgentRefusal));
  }
  if (outcome == SSH_AUTH_SUCCESS) return {};
  // SSH_AUTH_ERROR means the exchange itself broke and libssh has a text for it. Other outcomes,
  // such as a denial or a server that wants a further method, get the fixed message.
  if (outcome == SSH_AUTH_ERROR) return tunnel_error(session_error(session));
  return tunnel_error(std::string(kAuthenticationFailed));
}

struct BoundListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

Result<BoundListener> bind_loopback_listener() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return tunnel_error(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below writes the chosen one into the
  // same address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The chain stops at the first call that fails, so errno belongs to that call.
    return tunnel_error(os_error_text(errno));
  }
  // The port is stored in network byte order and has to be converted before it is handed out as a
  // number.
  return BoundListener{std::move(listener), ntohs(address.sin_port)};
}

}  // namespace

TunnelOptions ssh_client_config() { return TunnelOptions{}; }

TunnelHandle::TunnelHandle(std::uint16_t local_port, std::optional<std::string> new_host_key,
                           std::unique_ptr<Forwarder> forwarder)
    : local_port_(local_port), new_host_key_(std::move(new_host_key)), forwarder_(std::move(forwarder)) {}
// These members are defined here because destroying a unique_ptr to Forwarder needs the complete
// type, which forwarder.hpp supplies.
TunnelHandle::TunnelHandle(TunnelHandle&&) noexcept = default;
TunnelHandle& TunnelHandle::operator=(TunnelHandle&&) noexcept = default;
TunnelHandle::~TunnelHandle() = default;

Result<TunnelHandle> open_tunnel(const TunnelRequest& request, const TunnelOptions& options) {
  // The deadline is fixed once, so the name lookup and all address attempts together get
  // connect_timeout.
  auto socket =
      tcp_connect(request.ssh_host, request.ssh_port, std::chrono::steady_clock::now() + options.connect_timeout);
  if (!socket) {
    // Other failures, such as a refused port, already carry a telling system text and pass through
    // unchanged; only the timeout gets a message with host, port and seconds.
    if (!socket.error().timed_out) return tunnel_error(std::move(socket).error().text);
    return tunnel_error(fmt::format("The SSH server {}:{} didn't answer within {} s — check its host and port.",
                                    request.ssh_host, request.ssh_port, options.connect_timeout.count()));
  }
  auto session = new_session(std::move(*socket), options);
  if (!session) return fail(std::move(session).error());
  auto new_host_key = handshake(session->session.get(), request);
  if (!new_host_key) return fail(std::move(new_host_key).error());
  if (auto authenticated = authenticate(session->session.get(), request); !authenticated) {
    return fail(std::move(authenticated).error());
  }
  auto listener = bind_loopback_listener();
  if (!listener) return fail(std::move(listener).error());
  const std::uint16_t local_port = listener->port;
  // Listener and session both move into the forwarder, so nothing here may use them afterwards.
  // The socket is already listening, so an early client waits in its queue.
  auto forwarder = Forwarder::start(std::move(listener->socket), std::move(*session),
                                    ForwardTarget{request.target_host, request.target_port},
                                    KeepAlive{options.keepalive_interval, options.keepalive_max_unanswered});
  if (!forwarder) return fail(std::move(forwarder).error());
  // The handle owns the forwarder from here on; the fingerprint in it is empty unless the host key
  // was seen for the first time.
  return TunnelHandle(local_port, std::move(*new_host_key), std::move(*forwarder));
}

}  // namespace pelmar
