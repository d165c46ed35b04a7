// The Redis client under the engine: a description of one server (address,
// TLS material, user, password, database), links opened from it, and the
// error every client failure is reported as. A link is one blocking socket
// (TLS through OpenSSL) speaking RESP2 through the sans-I/O parser of resp/.
//
// Thread safety: a RedisLink may be used by several threads at once; each
// command or batch holds the link's mutex from its first byte written to
// its last reply read, so replies always pair with their commands. Every
// request has a reply time limit, so a silent or frozen server gives the
// link up instead of holding the callers queued behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "errors/expected.hpp"
#include "resp/resp.hpp"

namespace pelmar {

struct RedisError {
  enum class Kind : std::uint8_t {
    io,        // refused, reset, closed, timed out: the link is gone
    server,    // an error reply
    protocol,  // bytes that are not a reply
    type,      // a reply that isn't of the form the caller reads
    setup,     // the client could not be built (TLS material)
  };
  Kind kind = Kind::io;
  std::string text;
  bool timed_out = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// A request without its whole reply by then ends with a time-out and the
// link is lost. No connection setting overrides it; it is the set-up limit.
inline constexpr std::chrono::milliseconds kRedisReplyLimit{10'000};

template <class T>
using RedisResult = Expected<T, RedisError>;

inline Unexpected<RedisError> redis_fail(RedisError::Kind kind, std::string text) {
  return Unexpected<RedisError>(RedisError{kind, std::move(text)});
}

// The one rule: the client's text; timeout for a reply that didn't come in
// time, connectionFailed for other input/output failures, queryError for all
// others; no detail, no db.
AppError app_error_from_redis(const RedisError& error);

template <class T>
Result<T> as_result(RedisResult<T> value) {
  if (!value) return fail(app_error_from_redis(value.error()));
  return std::move(*value);
}

struct RedisTlsMaterial {
  bool insecure = false;  // no verification of the server's certificate
  std::optional<std::string> ca_pem;
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_key_pem;
};

struct RedisClientConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<RedisTlsMaterial> tls;  // none: plain TCP
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::int64_t database = 0;
  std::chrono::milliseconds reply_limit = kRedisReplyLimit;
};

class RedisStream;
class RedisTlsContext;

// One connection. Broken for good after an input/output or protocol error.
class RedisLink {
 public:
  RedisLink(std::unique_ptr<RedisStream> stream, std::chrono::milliseconds reply_limit);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // One command's reply; an error reply is a failure of kind server.
  RedisResult<RespValue> command(const std::vector<std::string>& arguments);
  // The replies of several commands sent at once, error replies included
  // as values; fails only when the link does.
  RedisResult<std::vector<RespValue>> batch(const std::vector<std::vector<std::string>>& commands);
  // While set, requests also end by `deadline` (the set-up's own limit).
  void cap_requests(std::optional<Deadline> deadline);

 private:
  Deadline request_deadline();
  RedisResult<RespValue> read_reply(Deadline deadline);
  RedisResult<void> write_all(const std::string& bytes);
  RedisError broke(RedisError error);

  std::mutex mutex_;
  // Guarded by mutex_:
  std::unique_ptr<RedisStream> stream_;
  RespParser parser_;
  std::optional<RedisError> broken_;
  std::chrono::milliseconds reply_limit_;
  std::optional<Deadline> cap_;
  std::chrono::milliseconds request_limit_{0};  // of the request under way
};

// The description of one server, from which links are opened.
class RedisClient {
 public:
  // Fails (kind setup) when the TLS material can't be used.
  static RedisResult<std::shared_ptr<RedisClient>> create(RedisClientConfig config);

  // A new link within the time limit: TCP, TLS, AUTH and SELECT of the
  // configured database, then a PING, so that only a server answering
  // commands counts as connected. Afterwards each request has the reply limit.
  RedisResult<std::unique_ptr<RedisLink>> open(std::chrono::milliseconds limit) const;
  // The same, selecting `database` instead.
  RedisResult<std::unique_ptr<RedisLink>> open(std::chrono::milliseconds limit, std::int64_t database) const;

  const RedisClientConfig& config() const { return config_; }
  ~RedisClient();

 private:
  explicit RedisClient(RedisClientConfig config);
  RedisClientConfig config_;
  std::shared_ptr<RedisTlsContext> tls_;
};

}  // namespace pelmar
