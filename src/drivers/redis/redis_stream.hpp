// The byte stream of one Redis link: a TCP socket, with TLS through OpenSSL
// when the client has a TLS context. Internal to the Redis engine.
// Not thread-safe: its RedisLink serialises use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/redis/redis_client.hpp"
#include "helpers/unique_fd.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace pelmar {

// The TLS settings built once per client: trusted roots, client identity,
// whether the server certificate is verified.
class RedisTlsContext {
 public:
  static RedisResult<std::shared_ptr<RedisTlsContext>> create(const RedisTlsMaterial& material);
  ~RedisTlsContext();
  SSL_CTX* get() const { return context_; }
  bool insecure() const { return insecure_; }

 private:
  RedisTlsContext(SSL_CTX* context, bool insecure) : context_(context), insecure_(insecure) {}
  SSL_CTX* context_;
  bool insecure_;
};

class RedisStream {
 public:
  // Connects (and shakes hands over TLS) before the deadline.
  static RedisResult<std::unique_ptr<RedisStream>> connect(const std::string& host, std::uint16_t port,
                                                           const RedisTlsContext* tls, Deadline deadline);
  ~RedisStream();
  RedisStream(const RedisStream&) = delete;
  RedisStream& operator=(const RedisStream&) = delete;

  RedisResult<void> write_all(std::string_view bytes);
  // Some bytes; 0 when the server closed the connection.
  RedisResult<std::size_t> read_some(char* buffer, std::size_t capacity);
  // Reads and writes fail with a time-out after the deadline; none lifts it.
  // Each read and write waits only for the time left, so a server trickling
  // bytes can't stretch it.
  void set_deadline(std::optional<Deadline> deadline);

 private:
  RedisStream(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  void wait_no_longer_than_deadline();

  UniqueFd fd_;
  SSL* ssl_;  // owned; null for plain TCP
  std::optional<Deadline> deadline_;
};

}  // namespace pelmar
