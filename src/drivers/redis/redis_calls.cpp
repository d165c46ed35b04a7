/*
 * Turns raw Redis replies into the typed values and AppErrors that the Redis operations work with.
 * The redis_ functions send one command over a link and hand its reply to a reader such as
 * integer_of, which either accepts the reply's kind or reports a type error naming the command.
 * run_transaction sends a whole MULTI/EXEC block as one batch and sorts its outcome into error,
 * nil or reply; exec_watched_transaction builds on it and makes nil an edit conflict. WATCH
 * belongs to a connection, so the caller must have watched the key on the same link beforehand.
 */
#include "drivers/redis/redis_calls.hpp"

#include <fmt/format.h>
#include <charconv>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kMaxKeyBytes = 65536;

RedisError type_error(std::string_view command, std::string_view wanted, const RespValue& reply) {
  return RedisError{RedisError::Kind::type,
                    fmt::format("Response was of incompatible type: \"{}\" (response was {}) for {}", wanted,
                                describe_resp(reply), command)};
}

}  // namespace

// Nothing is converted: a bulk string "5" is a type error, not 5.
RedisResult<std::int64_t> integer_of(const RespValue& reply, std::string_view command) {
  if (reply.kind == RespKind::integer) return reply.integer;
  return Unexpected<RedisError>(type_error(command, "Response type not integer compatible", reply));
}

// Bytes that aren't UTF-8 are refused rather than altered, so a caller that may meet binary data
// needs bytes_of or redis_bytes_or_nil.
RedisResult<std::string> text_of(const RespValue& reply, std::string_view command) {
  const bool textual =
      reply.kind == RespKind::simple_string || reply.kind == RespKind::bulk_string || reply.kind == RespKind::verbatim;
  if (textual && is_valid_utf8(reply.text)) return reply.text;
  return Unexpected<RedisError>(type_error(command, "Response was not valid UTF-8 text", reply));
}

RedisResult<std::string> bytes_of(const RespValue& reply, std::string_view command) {
  if (reply.kind == RespKind::simple_string || reply.kind == RespKind::bulk_string) return reply.text;
  return Unexpected<RedisError>(type_error(command, "Response was not a string", reply));
}

// Scan cursors are unsigned 64-bit numbers sent as strings. The whole text must be digits: "17"
// gives 17 and "0" is valid, while "", "17x" and "-1" end in the type error.
RedisResult<std::uint64_t> cursor_of(const RespValue& reply, std::string_view command) {
  std::uint64_t cursor = 0;
  if (reply.kind == RespKind::bulk_string || reply.kind == RespKind::simple_string) {
    const std::string& text = reply.text;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cursor);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return cursor;
  }
  // The sign is tested before the cast, which would turn -1 into the largest cursor.
  if (reply.kind == RespKind::integer && reply.integer >= 0) return static_cast<std::uint64_t>(reply.integer);
  return Unexpected<RedisError>(type_error(command, "Response type not a cursor", reply));
}

Result<RespValue> redis_call(RedisLink& link, const RedisCommand& command) { return as_result(link.command(command)); }

Result<std::int64_t> redis_integer(RedisLink& link, const RedisCommand& command) {
  auto reply = redis_call(link, command);
  if (!reply) return fail(std::move(reply).error());
  // The command's first word names it in the error, so the command must not be empty.
  return as_result(integer_of(*reply, command.front()));
}

Result<std::string> redis_text(RedisLink& link, const RedisCommand& command) {
  auto reply = redis_call(link, command);
  if (!reply) return fail(std::move(reply).error());
  return as_result(text_of(*reply, command.front()));
}

Result<std::optional<std::string>> redis_text_or_nil(RedisLink& link, const RedisCommand& command) {
  auto reply = redis_call(link, command);
  if (!reply) return fail(std::move(reply).error());
  // Nil is a success without a value, which keeps a missing key apart from one that holds an empty
  // string.
  if (reply->kind == RespKind::nil) return std::optional<std::string>();
  auto text = text_of(*reply, command.front());
  if (!text) return fail(app_error_from_redis(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> redis_bytes_or_nil(RedisLink& link, const RedisCommand& command) {
  auto reply = redis_call(link, command);
  if (!reply) return fail(std::move(reply).error());
  if (reply->kind == RespKind::nil) return std::optional<std::string>();
  // The kind is tested here instead of through bytes_of so that the text can be moved out of the
  // reply; bytes_of would copy it.
  if (reply->kind != RespKind::bulk_string && reply->kind != RespKind::simple_string) {
    return fail(app_error_from_redis(type_error(command.front(), "Response type not string compatible", *reply)));
  }
  return std::optional<std::string>(std::move(reply->text));
}

Result<std::optional<RespValue>> run_transaction(RedisLink& link, const std::vector<RedisCommand>& commands) {
  std::vector<RedisCommand> batch;
  // Two more than the commands, for MULTI and EXEC. With two commands the replies are 0 for MULTI,
  // 1 and 2 for the queued commands and 3 for EXEC.
  batch.reserve(commands.size() + 2);
  batch.push_back({"MULTI"});
  batch.insert(batch.end(), commands.begin(), commands.end());
  batch.push_back({"EXEC"});
  auto replies = link.batch(batch);
  if (!replies) return fail(app_error_from_redis(replies.error()));
  // Batch gives one reply for each command sent, so the last is EXEC's and the list can't be
  // empty.
  const RespValue& exec = replies->back();
  // A command refused while queuing aborts EXEC; its own error says why.
  for (std::size_t index = 0; index + 1 < replies->size(); ++index) {
    if ((*replies)[index].is_error()) return fail(AppError::query((*replies)[index].text));
  }
  if (exec.is_error()) return fail(AppError::query(exec.text));
  if (exec.kind == RespKind::nil) return std::optional<RespValue>();
  // Commands that failed while EXEC ran them appear as error elements inside this reply; they are
  // not turned into a failure here.
  return std::optional<RespValue>(exec);
}

Result<void> exec_watched_transaction(RedisLink& link, const std::vector<RedisCommand>& commands,
                                      std::string_view key) {
  auto exec = run_transaction(link, commands);
  if (!exec) return fail(std::move(exec).error());
  // Tests the inner optional: the call itself succeeded, but EXEC answered nil.
  if (!*exec) return fail(edit_conflict_error(key));
  return {};
}

std::string quoted_key(std::string_view key) { return fmt::format("\u201c{}\u201d", key); }

AppError edit_conflict_error(std::string_view key) {
  return AppError::conflict_on_commit(
      fmt::format("{} changed since it was loaded (someone else edited it). Nothing was written \u2014 reload the key "
                  "and try again.",
                  quoted_key(key)));
}

Result<void> check_new_key_name(std::string_view key) {
  if (key.empty()) return fail(AppError::query("The key name is empty."));
  // Measured in bytes, not characters: 30,000 characters of three bytes each make 90,000 bytes and
  // are refused, while exactly 65,536 bytes pass.
  if (key.size() > kMaxKeyBytes) return fail(AppError::query("The key name is longer than 64 KB."));
  return {};
}

}  // namespace pelmar
