// The small steps the Redis operations are made of: a command on a link read
// as the form the caller needs, transactions, and the shared refusals.
// Internal to the Redis engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/redis/redis_client.hpp"
#include "errors/app_error.hpp"
#include "resp/resp.hpp"

namespace pelmar {

using RedisCommand = std::vector<std::string>;

// The time limit of a link's set-up: TCP, TLS and the client's handshake.
inline constexpr std::chrono::seconds kRedisConnectLimit{10};

Result<RespValue> redis_call(RedisLink& link, const RedisCommand& command);
Result<std::int64_t> redis_integer(RedisLink& link, const RedisCommand& command);
// A status or bulk reply that is UTF-8 text.
Result<std::string> redis_text(RedisLink& link, const RedisCommand& command);
Result<std::optional<std::string>> redis_text_or_nil(RedisLink& link, const RedisCommand& command);
Result<std::optional<std::string>> redis_bytes_or_nil(RedisLink& link, const RedisCommand& command);

// The reply read as such; a type error otherwise.
RedisResult<std::int64_t> integer_of(const RespValue& reply, std::string_view command);
RedisResult<std::string> text_of(const RespValue& reply, std::string_view command);
// A status or bulk reply's bytes, text or not (key names).
RedisResult<std::string> bytes_of(const RespValue& reply, std::string_view command);
RedisResult<std::uint64_t> cursor_of(const RespValue& reply, std::string_view command);

// MULTI, the commands and EXEC as one batch: the EXEC reply, or none when
// EXEC answered nil (a watched key changed).
Result<std::optional<RespValue>> run_transaction(RedisLink& link, const std::vector<RedisCommand>& commands);
// The same on a watching link: nil is edit_conflict_error(key).
Result<void> exec_watched_transaction(RedisLink& link, const std::vector<RedisCommand>& commands, std::string_view key);

AppError edit_conflict_error(std::string_view key);
// 1 to 65,536 bytes: "The key name is empty.", "The key name is longer than 64 KB.".
Result<void> check_new_key_name(std::string_view key);
// “text” with curly quotes.
std::string quoted_key(std::string_view key);

}  // namespace pelmar
