/*
 * Settles which host and port a server text means, and builds a live driver in stages that can
 * each stop the set-up. The SQL Server Browser is asked over UDP only when the parsed address and
 * the profile leave the port open. Connecting goes from the configuration to its settings-file
 * section, a PRELOGIN probe on a separate connection, a trial login and finally the pool. The
 * section must be attached before the trial, because the trial, the pool and the driver all work
 * from that same configuration.
 */
#include "drivers/mssql/mssql_connect.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/mod/server_greeting.hpp"
#include "drivers/mssql/mssql_client.hpp"
#include "drivers/mssql/mssql_conf_file.hpp"
#include "drivers/mssql/mssql_config.hpp"
#include "drivers/mssql/mssql_driver.hpp"

namespace pelmar {
namespace {

// The time-out texts name these limits as literals ("2s", "8s"), so a changed value needs its text
// changed too.
constexpr std::chrono::milliseconds kBrowserLimit{2000};
constexpr std::chrono::seconds kTrialLimit{8};

// Owns one descriptor and closes it on every way out. A negative value is allowed, so a failed
// socket() can be wrapped first and tested afterwards; copying is off because two owners would
// close the same descriptor twice.
class SocketHandle {
 public:
  explicit SocketHandle(int descriptor) : descriptor_(descriptor) {}
  ~SocketHandle() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Tries the host's addresses in the resolver's order. The first reply settles the matter, even if
// parse_browser_reply then refuses it; when none replies, the error of the last address tried is
// the one reported.
Result<std::uint16_t> ask_browser(const std::string& host, const std::string& instance, std::uint16_t browser_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(browser_port);
  if (int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    return fail(browser_lookup_error(host, gai_strerror(status)));
  }
  // Frees the whole chain at once, so the `address` pointers in the loop are valid only while this
  // lives.
  std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
  const std::vector<std::uint8_t> request = browser_request(instance);
  std::string last_error;
  // Each address gets the full limit: a host with three silent addresses takes up to 6 seconds.
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    auto reply = query_sql_browser(address->ai_addr, address->ai_addrlen, request, kBrowserLimit);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    return parse_browser_reply(*reply, host, instance);
  }
  return fail(browser_silent_error(host, instance, std::move(last_error)));
}

constexpr std::uint8_t kReplyPacket = 0x04;
constexpr std::size_t kPacketHeader = 8;
constexpr std::size_t kLargestPacket = 32768;
constexpr std::uint8_t kEncryptionOption = 0x01;
constexpr std::uint8_t kEncryptionNotSupported = 0x02;

// A PRELOGIN with a version and the encryption we ask for.
std::string prelogin_request(MssqlEncryption encryption) {
  // Header: PRELOGIN, end of message, 26 bytes, channel 0, packet 1, window 0.
  std::string packet("\x12\x01\x00\x1a\x00\x00\x01\x00", kPacketHeader);
  // Options: the version at 11 (6 bytes), the encryption at 17 (1 byte), the end.
  packet.append("\x00\x00\x0b\x00\x06\x01\x00\x11\x00\x01\xff", 11);
  packet.append("\x0b\x00\x00\x00\x00\x00", 6);
  // `on` and `required` ask alike; prelogin_refusal tells them apart when it reads the answer.
  // This byte completes 8 + 11 + 6 + 1 = 26, the 0x1a in the header, so another option would
  // change that length and the offsets.
  packet.push_back(encryption == MssqlEncryption::off ? '\x00' : '\x01');
  return packet;
}

// Big-endian length that includes the header: bytes 0x01 0x2c give 300. Needs at least 4 bytes.
// The casts to unsigned keep bytes from 0x80 up from turning negative.
std::size_t packet_length(std::string_view bytes) {
  return static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[2])) << 8 | static_cast<std::uint8_t>(bytes[3]);
}

// Also true for a prefix that could still become a reply: with 1 to 3 bytes only the type is
// checked. From 4 bytes on, the length must lie between 9 and 32768.
bool is_reply_header(std::string_view bytes) {
  if (bytes.empty() || static_cast<std::uint8_t>(bytes[0]) != kReplyPacket) return false;
  if (bytes.size() < 4) return true;  // so far
  const std::size_t length = packet_length(bytes);
  return length > kPacketHeader && length <= kLargestPacket;
}

// The ENCRYPTION value of a PRELOGIN reply; none when it has none.
std::optional<std::uint8_t> reply_encryption(std::string_view packet) {
  // substr throws when the packet is shorter than the header, so this is called only after the
  // header check and the completeness check have passed.
  const std::string_view options = packet.substr(kPacketHeader);
  // Each entry takes 5 bytes: type, 2-byte offset, 2-byte length, with offsets counted from the
  // end of the header. The entry 01 00 11 00 01 points at options[17]. The walk ends at 0xff or
  // when no full entry is left, and an offset beyond the packet is passed over.
  for (std::size_t at = 0; at + 5 <= options.size() && static_cast<std::uint8_t>(options[at]) != 0xff; at += 5) {
    const std::size_t value_at = static_cast<std::size_t>(static_cast<std::uint8_t>(options[at + 1])) << 8 |
                                 static_cast<std::uint8_t>(options[at + 2]);
    if (static_cast<std::uint8_t>(options[at]) == kEncryptionOption && value_at < options.size()) {
      return static_cast<std::uint8_t>(options[value_at]);
    }
  }
  return std::nullopt;
}

// What FreeTDS would say late or vaguely: a peer that answers the PRELOGIN
// with something that isn't a TDS reply would leave it waiting out its limit
// and be reported as unreachable, and a server without TLS when encryption
// is required only as a failed TLS set-up. None: go on and log in.
std::optional<AppError> prelogin_refusal(const MssqlClientConfig& config) {
  const auto deadline = std::chrono::steady_clock::now() + kTrialLimit;
  const auto greeting = read_server_greeting(
      config.host, config.port, prelogin_request(config.encryption),
      [](std::string_view bytes) {
        // Reading can stop once the bytes can't be a TDS reply, or once the first packet is whole.
        // The size test comes first because packet_length reads bytes 2 and 3.
        return !is_reply_header(bytes) || (bytes.size() >= 4 && bytes.size() >= packet_length(bytes));
      },
      kLargestPacket, deadline);
  if (!greeting) return std::nullopt;  // the client's own connect says why
  if (greeting->bytes.empty()) {
    // An empty greeting has two causes that only the clock tells apart: the peer closed early, or
    // it stayed silent until the deadline.
    if (std::chrono::steady_clock::now() < deadline) return std::nullopt;  // closed at once: the client says why
    return AppError::timeout(fmt::format("could not reach SQL Server at {}:{} within 8s", config.host, config.port));
  }
  // A reply that starts well but never fills its stated length is reported the same way as a
  // foreign protocol.
  if (!is_reply_header(greeting->bytes) || !greeting->complete) {
    return AppError::connection_failed(
        fmt::format("The server at {}:{} didn't answer in the SQL Server protocol — check the host and port.",
                    config.host, config.port));
  }
  // A reply without the encryption option gives nullopt, which doesn't equal the value, so it
  // passes here and is left to the login. With `on`, a server without encryption passes as well.
  if (config.encryption == MssqlEncryption::required &&
      reply_encryption(greeting->bytes) == std::optional<std::uint8_t>(kEncryptionNotSupported)) {
    return AppError::connection_failed(
        fmt::format("SQL Server at {}:{}: the server does not support encryption, but encryption is required",
                    config.host, config.port));
  }
  return std::nullopt;
}

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> query_sql_browser(const sockaddr* target, std::size_t target_length,
                                                                   std::span<const std::uint8_t> request,
                                                                   std::chrono::milliseconds limit) {
  // The socket binds the family's any-address ("0.0.0.0:0" or "[::]:0").
  SocketHandle socket_handle(::socket(target->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_handle.get() < 0) return Unexpected(std::string(std::strerror(errno)));
  // Connecting a UDP socket sends nothing; it fixes the peer, so recv takes datagrams from that
  // address only and an unreachable port can come back as an error instead of silence.
  if (::connect(socket_handle.get(), target, static_cast<socklen_t>(target_length)) != 0 ||
      ::send(socket_handle.get(), request.data(), request.size(), 0) < 0) {
    return Unexpected(std::string(std::strerror(errno)));
  }
  pollfd waiting{socket_handle.get(), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  if (ready == 0) return Unexpected(std::string("no reply within 2s"));
  if (ready < 0) return Unexpected(std::string(std::strerror(errno)));
  // A datagram arrives in a single recv, so there is no read loop; the buffer is then cut to the
  // bytes received, and an empty datagram gives an empty reply, not an error.
  std::vector<std::uint8_t> reply(4096);
  const ssize_t received = ::recv(socket_handle.get(), reply.data(), reply.size(), 0);
  if (received < 0) return Unexpected(std::string(std::strerror(errno)));
  reply.resize(static_cast<std::size_t>(received));
  return reply;
}

Result<MssqlEndpoint> resolve_mssql_address(std::string_view server_text, std::uint16_t profile_port, bool tunnelled,
                                            std::uint16_t browser_port) {
  auto address = parse_mssql_address(server_text);
  if (!address) return fail(std::move(address).error());
  auto port = settled_mssql_port(*address, profile_port, tunnelled);
  if (!port) return fail(std::move(port).error());
  // The result has three outcomes: an error, a settled port, or no port, which means that the
  // Browser has to be asked.
  if (*port) return MssqlEndpoint{address->host, **port};
  // The instance is read without a check: this relies on settled_mssql_port leaving the port open
  // only for an address that names an instance.
  auto asked = ask_browser(address->host, *address->instance, browser_port);
  if (!asked) return fail(std::move(asked).error());
  return MssqlEndpoint{address->host, *asked};
}

Result<std::unique_ptr<SqlDriver>> connect_mssql(const ConnectParams& params,
                                                 const std::shared_ptr<MssqlConfFile>& conf_file) {
  auto config = build_mssql_config(params);
  if (!config) return fail(std::move(config).error());
  if (conf_file) {
    auto section = conf_file->add_section(*config);
    if (!section) return fail(std::move(section).error());
    // Copies of the configuration made from here on share this holder. If a later step fails, the
    // holders go with it and the section leaves the file.
    config->section = std::move(*section);
  } else if (config->encryption == MssqlEncryption::required) {
    // Without a section DB-Library can't be made to demand TLS: refuse
    // rather than connect unencrypted.
    return fail(AppError::connection_failed(std::string(kTlsUnavailable)));
  }
  std::optional<std::string> start_statement = mssql_lock_timeout_statement(params.session_defaults);
  if (auto refusal = prelogin_refusal(*config)) return fail(std::move(*refusal));
  {
    // The block closes the trial connection before the pool is opened. A time-out gets its own
    // message here; other errors are translated by connect_failure_from_mssql.
    auto trial = MssqlConnection::open(*config, start_statement, kTrialLimit);
    if (!trial && trial.error().timed_out) {
      return fail(
          AppError::timeout(fmt::format("could not reach SQL Server at {}:{} within 8s", config->host, config->port)));
    }
    if (!trial) return fail(connect_failure_from_mssql(trial.error()));
  }
  auto pool = open_mssql_pool(*config, start_statement);
  if (!pool) return fail(std::move(pool).error());
  // The driver gets its own copy of the configuration, because it opens sessions and plan
  // connections outside the pool.
  return std::unique_ptr<SqlDriver>(std::make_unique<MssqlDriver>(*config, start_statement, std::move(*pool)));
}

}  // namespace pelmar
