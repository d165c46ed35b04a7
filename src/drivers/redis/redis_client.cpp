/*
 * Exchanges commands and replies with a Redis server over one socket, and opens links that are
 * ready for use. A request takes the link's mutex, fixes one deadline, writes its bytes and then
 * reads as many replies as it sent commands. A failed write, read or parse goes through broke,
 * which records the loss and drops the stream, so later requests return the recorded error without
 * touching the socket. Opening a link runs connect, AUTH, SELECT and PING in that order under one
 * shared deadline.
 */
#include "drivers/redis/redis_client.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <utility>

#include "drivers/redis/redis_stream.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The size of one read, not of a reply: a longer reply is gathered by the parser over several
// rounds.
constexpr std::size_t kReadChunk = 64 * 1024;

// The server's words become a message shown and sent as JSON: bytes that
// aren't UTF-8 are replaced.
RedisError server_error(const RespValue& reply) { return RedisError{RedisError::Kind::server, lossy_utf8(reply.text)}; }

}  // namespace

// The time-out flag counts only for kind io. A protocol error therefore reaches its caller as a
// query error, although it has cost the link.
AppError app_error_from_redis(const RedisError& error) {
  if (error.kind != RedisError::Kind::io) return AppError::query(error.text);
  return error.timed_out ? AppError::timeout(error.text) : AppError::connection_failed(error.text);
}

RedisLink::RedisLink(std::unique_ptr<RedisStream> stream, std::chrono::milliseconds reply_limit)
    : stream_(std::move(stream)), reply_limit_(reply_limit) {}
// Defined here because the header only declares RedisStream, and destroying the unique_ptr needs
// the complete type.
RedisLink::~RedisLink() = default;

void RedisLink::cap_requests(std::optional<Deadline> deadline) {
  // Waits for a request under way, so the new cap takes effect with the next one.
  std::lock_guard lock(mutex_);
  cap_ = deadline;
}

Deadline RedisLink::request_deadline() {
  const Deadline now = std::chrono::steady_clock::now();
  // The earlier of the two limits wins: with a reply limit of 10 s and a cap 4 s away, the request
  // gets 4 s, and request_limit_ keeps those 4000 ms for the message in broke. The caller holds
  // the mutex.
  const Deadline deadline = cap_ ? std::min(now + reply_limit_, *cap_) : now + reply_limit_;
  request_limit_ = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return deadline;
}

RedisError RedisLink::broke(RedisError error) {
  // After a failed read or write the reply order is unknown: the link is
  // given up, and every later call reports it as lost.
  if (error.timed_out) {
    // Adding 999 ms rounds up to whole seconds: 4001 ms is reported as 5s, 10000 ms as 10s.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(request_limit_ + std::chrono::milliseconds(999));
    error.text = fmt::format("Redis didn't answer within {}s", seconds.count());
  }
  // The caller at hand gets the original error; later ones get this copy, whose timed_out is
  // false, so a time-out is followed by connection failures.
  broken_ = RedisError{RedisError::Kind::io, "the connection to Redis was lost: " + error.text};
  // From here on stream_ is null, which is why command and batch test broken_ before they use it.
  stream_.reset();
  return error;
}

RedisResult<void> RedisLink::write_all(const std::string& bytes) {
  auto written = stream_->write_all(bytes);
  if (!written) return Unexpected<RedisError>(broke(std::move(written).error()));
  return {};
}

RedisResult<RespValue> RedisLink::read_reply(Deadline deadline) {
  std::array<char, kReadChunk> chunk;
  stream_->set_deadline(deadline);
  for (;;) {
    // The parser is asked before the socket, since one read may have brought several replies of a
    // batch; reading first would wait for bytes that have already arrived.
    auto reply = parser_.next();
    if (!reply) return Unexpected<RedisError>(broke(RedisError{RedisError::Kind::protocol, reply.error()}));
    if (*reply) return std::move(**reply);
    auto read = stream_->read_some(chunk.data(), chunk.size());
    if (!read) return Unexpected<RedisError>(broke(std::move(read).error()));
    // Zero bytes mean that the server closed the connection in an orderly way.
    if (*read == 0) {
      return Unexpected<RedisError>(broke(
          RedisError{RedisError::Kind::io, parser_.mid_reply() ? "Redis closed the connection in the middle of a reply"
                                                               : "Redis closed the connection"}));
    }
    // Bytes beyond the current reply stay in parser_ for the next call.
    parser_.feed(std::string_view(chunk.data(), *read));
  }
}

RedisResult<RespValue> RedisLink::command(const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  if (broken_) return Unexpected<RedisError>(*broken_);
  // Taken once the mutex is held, so time spent queued behind another request doesn't use up the
  // reply limit.
  const Deadline deadline = request_deadline();
  stream_->set_deadline(deadline);
  if (auto written = write_all(encode_command(arguments)); !written) return Unexpected<RedisError>(written.error());
  auto reply = read_reply(deadline);
  if (!reply) return reply;
  // An error reply is a complete reply, so it doesn't go through broke and the link stays usable.
  if (reply->is_error()) return Unexpected<RedisError>(server_error(*reply));
  return reply;
}

RedisResult<std::vector<RespValue>> RedisLink::batch(const std::vector<std::vector<std::string>>& commands) {
  std::lock_guard lock(mutex_);
  if (broken_) return Unexpected<RedisError>(*broken_);
  std::string bytes;
  for (const auto& arguments : commands) append_command(bytes, arguments);
  // One deadline covers the whole batch, not each reply.
  const Deadline deadline = request_deadline();
  stream_->set_deadline(deadline);
  if (auto written = write_all(bytes); !written) return Unexpected<RedisError>(written.error());
  std::vector<RespValue> replies;
  replies.reserve(commands.size());
  for (std::size_t index = 0; index < commands.size(); ++index) {
    auto reply = read_reply(deadline);
    // The link is lost by now, and the replies read so far are dropped with it.
    if (!reply) return Unexpected<RedisError>(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

RedisClient::RedisClient(RedisClientConfig config) : config_(std::move(config)) {}
RedisClient::~RedisClient() = default;

RedisResult<std::shared_ptr<RedisClient>> RedisClient::create(RedisClientConfig config) {
  // The constructor is private, so std::make_shared can't reach it.
  std::shared_ptr<RedisClient> client(new RedisClient(std::move(config)));
  if (client->config_.tls) {
    // Built once and used for each link the client opens.
    auto context = RedisTlsContext::create(*client->config_.tls);
    if (!context) return Unexpected<RedisError>(context.error());
    client->tls_ = std::move(*context);
  }
  return client;
}

RedisResult<std::unique_ptr<RedisLink>> RedisClient::open(std::chrono::milliseconds limit) const {
  return open(limit, config_.database);
}

RedisResult<std::unique_ptr<RedisLink>> RedisClient::open(std::chrono::milliseconds limit,
                                                          std::int64_t database) const {
  // Shared by all the steps: with a limit of 10 s, a connect that takes 3 s leaves 7 s for the
  // commands. On failure the local link is destroyed, which closes it.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  auto stream = RedisStream::connect(config_.host, config_.port, tls_.get(), deadline);
  if (!stream) return Unexpected<RedisError>(stream.error());
  auto link = std::make_unique<RedisLink>(std::move(*stream), config_.reply_limit);
  link->cap_requests(deadline);
  // AUTH must come first, since a server that requires a password refuses the other commands until
  // then. A user without a password sends nothing.
  if (config_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (config_.user) auth.push_back(*config_.user);
    auth.push_back(*config_.password);
    if (auto reply = link->command(auth); !reply) return Unexpected<RedisError>(reply.error());
  }
  // A new connection starts on database 0, so SELECT would change nothing there.
  if (database != 0) {
    if (auto reply = link->command({"SELECT", std::to_string(database)}); !reply) {
      return Unexpected<RedisError>(reply.error());
    }
  }
  // Only a server that answers a command counts as connected: a port that
  // accepted AUTH and then fell silent, or a TLS port waiting for its
  // handshake, is found out here rather than by the first read.
  if (auto reply = link->command({"PING"}); !reply) return Unexpected<RedisError>(reply.error());
  // Without lifting the cap, requests made after the set-up deadline would time out at once.
  link->cap_requests(std::nullopt);
  return link;
}

}  // namespace pelmar
