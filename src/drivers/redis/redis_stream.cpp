/*
 * Opens TCP connections to a Redis server, optionally wraps them in TLS, and moves bytes over them
 * under a deadline. Connecting runs on a non-blocking socket with poll; afterwards the socket is
 * blocking again, and kernel send and receive time-outs, recomputed from the deadline before each
 * transfer, bound the waits. RedisTlsContext::create builds the OpenSSL settings that
 * RedisStream::connect turns into one SSL session per stream. Failures from the socket, resolver
 * and OpenSSL come back as RedisError values, with timed_out set when the deadline was the cause.
 */
#include "drivers/redis/redis_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "helpers/unique_fd.hpp"

namespace pelmar {
namespace {

RedisError io_error(std::string text, bool timed_out = false) {
  RedisError error{RedisError::Kind::io, std::move(text)};
  error.timed_out = timed_out;
  return error;
}

// The code is shown beside its text: on Linux, 111 gives "Connection refused (os error 111)".
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Reports the oldest queued OpenSSL error and drops the rest. Entries left in this per-thread
// queue would distort a later SSL_get_error, which inspects it.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// server has gone; the signal is blocked around each TLS call and a pending
// one it caused is consumed, so the failure comes back as an error.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembered so that the destructor doesn't swallow a SIGPIPE that was already waiting before
    // this block began.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // Consuming must come before the mask is restored: unblocking with the signal still pending
    // would deliver it, and its default action ends the process. The zero time-out makes
    // sigtimedwait return at once.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Rounds down and never goes below 0, so 0.9 ms left gives 0. The cap of 1 << 30 ms, about 12
// days, keeps the count inside an int for poll.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A connected socket (blocking again) or the failure of the last address tried.
RedisResult<UniqueFd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its own status codes, so the text comes from gai_strerror rather than from
  // os_error_text.
  if (const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    return Unexpected<RedisError>(
        io_error(fmt::format("failed to lookup address information: {}", gai_strerror(status))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  RedisError last = io_error("no address to connect to");
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in poll,
    // where the deadline can limit it.
    UniqueFd socket_fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket_fd.valid()) {
      // A failure here concerns one address, for example a family the host doesn't support, so the
      // next address still gets its turn.
      last = io_error(os_error_text(errno));
      continue;
    }
    if (::connect(socket_fd.get(), address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = io_error(os_error_text(errno));
      continue;
    }
    pollfd waiting{socket_fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    // The addresses share one deadline. Once it has run out there is no time for the remaining
    // ones, so this returns instead of continuing.
    if (ready == 0) return Unexpected<RedisError>(io_error("connection timed out", true));
    // poll also reports a socket whose connection attempt failed. SO_ERROR holds the real outcome:
    // 0 when connected, otherwise the errno of the attempt.
    int code = 0;
    socklen_t length = sizeof code;
    if (ready < 0)
      code = errno;
    else if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
      code = errno;
    if (code != 0) {
      last = io_error(os_error_text(code));
      continue;
    }
    // The later TLS calls, send and recv rely on a blocking socket: SO_RCVTIMEO and SO_SNDTIMEO do
    // the waiting there, and with O_NONBLOCK still set an idle socket would look like a time-out
    // at once.
    const int flags = ::fcntl(socket_fd.get(), F_GETFL);
    ::fcntl(socket_fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return socket_fd;
  }
  return Unexpected<RedisError>(std::move(last));
}

// Applies the time left to both directions. Without a deadline the limit stays zero, which the
// kernel takes as waiting without end.
void set_socket_timeout(int fd, std::optional<Deadline> deadline) {
  timeval limit{};
  if (deadline) {
    // Zero would mean none: a passed deadline waits one millisecond.
    const int left = std::max(1, remaining_ms(*deadline));
    // 2500 ms left becomes 2 s and 500000 µs; tv_usec has to stay below one million.
    limit.tv_sec = left / 1000;
    limit.tv_usec = (left % 1000) * 1000;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool is_timeout(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Must run straight after the failed call on the same thread, because SSL_get_error depends on the
// error queue and the system-call branch reads errno. The word in doing, such as "handshake",
// appears only in the last, protocol-level message.
RedisError tls_io_error(SSL* ssl, int result, std::string_view doing) {
  const int reason = SSL_get_error(ssl, result);
  if (reason == SSL_ERROR_ZERO_RETURN) return io_error("the server closed the TLS connection");
  if (reason == SSL_ERROR_SYSCALL) {
    const int code = errno;
    if (is_timeout(code)) return io_error("connection timed out", true);
    if (code == 0) return io_error("the server closed the connection");
    return io_error(os_error_text(code));
  }
  // OpenSSL treats the EAGAIN of an expired socket time-out as retryable and reports it as
  // WANT_READ or WANT_WRITE, so on this blocking socket it is turned into a time-out.
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return io_error("connection timed out", true);
  return io_error(fmt::format("TLS {} failed: {}", doing, openssl_error_text("unknown error")));
}

// Adds every certificate of a PEM text to the trusted roots.
RedisResult<void> add_roots(SSL_CTX* context, const std::string& pem) {
  // The BIO reads the caller's bytes in place without copying them, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // The store belongs to the context and isn't freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    // The store holds its own reference, so the one from the PEM reader is released.
    X509_free(certificate);
    ++added;
  }
  // Even a normal end of the text leaves a "no start line" error in the queue, which a later TLS
  // call would otherwise pick up.
  ERR_clear_error();
  if (added == 0) return redis_fail(RedisError::Kind::setup, "the CA file holds no PEM certificate");
  return {};
}

// The certificate goes in before the key, since the final check compares the key with the
// certificate already in the context. The context takes its own references, so the local owners
// may free theirs on return.
RedisResult<void> use_identity(SSL_CTX* context, const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  if (!certificate || SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    return redis_fail(RedisError::Kind::setup,
                      "the client certificate can't be used: " + openssl_error_text("no PEM certificate"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return redis_fail(RedisError::Kind::setup,
                      "the client key can't be used: " + openssl_error_text("no PEM private key"));
  }
  return {};
}

}  // namespace

RedisResult<std::shared_ptr<RedisTlsContext>> RedisTlsContext::create(const RedisTlsMaterial& material) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return redis_fail(RedisError::Kind::setup, openssl_error_text("TLS set-up failed"));
  // Ownership passes to the object at once, so each early return below frees the SSL_CTX through
  // the destructor. The constructor is private, which rules out make_shared.
  std::shared_ptr<RedisTlsContext> context(new RedisTlsContext(raw, material.insecure));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (material.insecure) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // A given CA text replaces the system's default roots instead of adding to them.
    if (material.ca_pem) {
      if (auto added = add_roots(raw, *material.ca_pem); !added) return Unexpected<RedisError>(added.error());
    } else {
      SSL_CTX_set_default_verify_paths(raw);
    }
  }
  if (material.client_cert_pem && material.client_key_pem) {
    auto identity = use_identity(raw, *material.client_cert_pem, *material.client_key_pem);
    if (!identity) return Unexpected<RedisError>(identity.error());
  }
  return context;
}

RedisTlsContext::~RedisTlsContext() { SSL_CTX_free(context_); }

RedisResult<std::unique_ptr<RedisStream>> RedisStream::connect(const std::string& host, std::uint16_t port,
                                                               const RedisTlsContext* tls, Deadline deadline) {
  auto socket_fd = tcp_connect(host, port, deadline);
  if (!socket_fd) return Unexpected<RedisError>(socket_fd.error());
  // Set before the handshake, because SSL_connect does blocking reads and writes on this socket.
  set_socket_timeout(socket_fd->get(), deadline);
  if (tls == nullptr) {
    std::unique_ptr<RedisStream> stream(new RedisStream(std::move(*socket_fd), nullptr));
    stream->deadline_ = deadline;
    return stream;
  }

  SSL* ssl = SSL_new(tls->get());
  if (ssl == nullptr) return redis_fail(RedisError::Kind::setup, openssl_error_text("TLS set-up failed"));
  // From here the stream owns both socket and session, so a failed handshake releases them when it
  // goes out of scope.
  std::unique_ptr<RedisStream> stream(new RedisStream(std::move(*socket_fd), ssl));
  // The connect deadline stays in force for later reads and writes until set_deadline replaces it.
  stream->deadline_ = deadline;
  // SSL_set_fd leaves closing the descriptor to its owner, fd_.
  SSL_set_fd(ssl, stream->fd_.get());
  if (!tls->insecure()) {
    // SSL_VERIFY_PEER alone checks the chain, not whom the certificate was issued to. An IP
    // literal is matched against the certificate's IP entries; a name is matched as a host name
    // and also sent as SNI, which doesn't allow IP literals.
    if (is_ip_address(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
  }
  const SigpipeBlock no_sigpipe;
  if (const int result = SSL_connect(ssl); result != 1) {
    // Looked at first because it names the certificate problem, such as an expired one, where the
    // general handshake error would be vaguer. It is X509_V_OK when the handshake failed for
    // another reason.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return redis_fail(RedisError::Kind::io, fmt::format("TLS handshake failed: certificate verify failed: {}",
                                                          X509_verify_cert_error_string(verified)));
    }
    return Unexpected<RedisError>(tls_io_error(ssl, result, "handshake"));
  }
  return stream;
}

// The body runs before members are destroyed, so the session is freed while its descriptor is
// still open.
RedisStream::~RedisStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void RedisStream::set_deadline(std::optional<Deadline> deadline) {
  deadline_ = deadline;
  // Needed for the empty case above all: wait_no_longer_than_deadline does nothing without a
  // deadline, so an earlier time-out would otherwise stay on the socket.
  set_socket_timeout(fd_.get(), deadline);
}

void RedisStream::wait_no_longer_than_deadline() {
  if (deadline_) set_socket_timeout(fd_.get(), deadline_);
}

// Returns success only once all bytes are handed over; empty input succeeds without a system call.
// After an error part of the bytes may already have been sent, and the count isn't reported.
RedisResult<void> RedisStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    wait_no_longer_than_deadline();
    if (ssl_ != nullptr) {
      const SigpipeBlock no_sigpipe;
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
      if (result != 1) return Unexpected<RedisError>(tls_io_error(ssl_, result, "write"));
      bytes.remove_prefix(written);
      continue;
    }
    const ssize_t written = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      // An interrupted send goes back to the top, where the time left is computed anew, so signals
      // don't extend the deadline.
      if (errno == EINTR) continue;
      // Saved first, because building the message may change errno.
      const int code = errno;
      return Unexpected<RedisError>(
          io_error(is_timeout(code) ? "connection timed out" : os_error_text(code), is_timeout(code)));
    }
    // send may take fewer bytes than offered: if 4 of 10 go out, the loop continues with the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Needs a capacity above 0: recv with no room returns 0, which callers read as a closed
// connection.
RedisResult<std::size_t> RedisStream::read_some(char* buffer, std::size_t capacity) {
  for (;;) {
    wait_no_longer_than_deadline();
    if (ssl_ != nullptr) {
      const SigpipeBlock no_sigpipe;
      std::size_t read = 0;
      const int result = SSL_read_ex(ssl_, buffer, capacity, &read);
      if (result == 1) return read;
      const int reason = SSL_get_error(ssl_, result);
      // The first case is an orderly TLS close. The second is a connection that ended without one,
      // with no system error to report. Both become 0, like the end of a plain TCP stream.
      if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && errno == 0)) return std::size_t{0};
      return Unexpected<RedisError>(tls_io_error(ssl_, result, "read"));
    }
    const ssize_t read = ::recv(fd_.get(), buffer, capacity, 0);
    if (read >= 0) return static_cast<std::size_t>(read);
    if (errno == EINTR) continue;
    const int code = errno;
    // A reset is the server closing the connection, only abruptly (it closed
    // with our bytes unread): the caller reports both alike.
    if (code == ECONNRESET) return std::size_t{0};
    return Unexpected<RedisError>(
        io_error(is_timeout(code) ? "connection timed out" : os_error_text(code), is_timeout(code)));
  }
}

}  // namespace pelmar
