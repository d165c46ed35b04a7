// The whole-key writes of RedisConnection.
#include <fmt/format.h>

#include "drivers/redis/redis_calls.hpp"
#include "drivers/redis/redis_connection.hpp"
#include "drivers/redis/redis_json.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kEmptyCollection =
    "A new key needs at least one field, item or member (Redis has no empty collections).";

// The commands that write one value, to be sent in this order inside a transaction. The flag is
// only recorded here; acting on it is up to the caller.
struct ValueCommands {
  std::vector<RedisCommand> commands;
  bool has_empty_part = false;  // an empty collection or a stream entry without pairs
};

// One command per element, in the value's order.
Result<ValueCommands> value_commands(const std::string& key, const RedisValueDto& value) {
  ValueCommands out;
  auto& commands = out.commands;
  if (const auto* text = std::get_if<RedisValueDto::String>(&value.value)) {
    // Decoding the text is the one step that can fail; the other kinds go into their commands as
    // they are.
    auto bytes = decode_redis_value_text(text->value, text->encoding);
    if (!bytes) return fail(std::move(bytes).error());
    commands.push_back({"SET", key, std::move(*bytes)});
  } else if (const auto* hash = std::get_if<RedisValueDto::Hash>(&value.value)) {
    for (const auto& [field, text] : hash->fields) commands.push_back({"HSET", key, field, text});
    out.has_empty_part = hash->fields.empty();
  } else if (const auto* list = std::get_if<RedisValueDto::List>(&value.value)) {
    // RPUSH appends at the tail, so sending the items front to back keeps their order.
    for (const auto& item : list->items) commands.push_back({"RPUSH", key, item});
    out.has_empty_part = list->items.empty();
  } else if (const auto* set = std::get_if<RedisValueDto::Set>(&value.value)) {
    for (const auto& member : set->members) commands.push_back({"SADD", key, member});
    out.has_empty_part = set->members.empty();
  } else if (const auto* zset = std::get_if<RedisValueDto::ZSet>(&value.value)) {
    for (const auto& [member, score] : zset->members) {
      // ZADD takes the score before the member, the reverse of the pair's order.
      commands.push_back({"ZADD", key, format_redis_score(score), member});
    }
    out.has_empty_part = zset->members.empty();
  } else if (const auto* stream = std::get_if<RedisValueDto::Stream>(&value.value)) {
    out.has_empty_part = stream->entries.empty();
    for (const StreamEntry& entry : stream->entries) {
      // One entry without pairs is enough to flag the whole value, since Redis rejects an XADD
      // without a field and value.
      if (entry.fields.empty()) out.has_empty_part = true;
      // The "*" lets the server assign the entry ID. Fields a=1 and b=2 give XADD key * a 1 b 2.
      RedisCommand command{"XADD", key, "*"};
      for (const auto& [field, text] : entry.fields) {
        command.push_back(field);
        command.push_back(text);
      }
      commands.push_back(std::move(command));
    }
  }
  return out;
}

// UNWATCH before a refusal; its own failure replaces the refusal.
AppError unwatch_then(RedisLink& link, AppError refusal) {
  if (auto reply = redis_call(link, {"UNWATCH"}); !reply) return std::move(reply).error();
  return refusal;
}

}  // namespace

// Replaces the whole value inside one transaction and carries the remaining time to live over to
// the new value.
Result<void> RedisConnection::set_value(std::string_view key_view, const RedisValueDto& value) {
  if (std::holds_alternative<RedisValueDto::Stream>(value.value)) {
    return fail(AppError::query("Streams are changed entry by entry (XADD / XDEL), not rewritten."));
  }
  const std::string key(key_view);
  // Built before anything is sent, so a value that can't be decoded leaves the server untouched.
  auto built = value_commands(key, value);
  if (!built) return fail(std::move(built).error());
  // Has to be read before the DEL, which discards the expiry along with the key.
  auto ttl = redis_integer(*link_, {"TTL", key});
  if (!ttl) return fail(std::move(ttl).error());
  // The element commands add to what exists and fail on a key of another type, so the old value
  // goes first. A hash with a=1 and a TTL of 90 is sent as DEL key, HSET key a 1, EXPIRE key 90.
  std::vector<RedisCommand> transaction{{"DEL", key}};
  transaction.insert(transaction.end(), built->commands.begin(), built->commands.end());
  // TTL answers -1 for a key without expiry and -2 for a missing key; neither gets an EXPIRE.
  if (*ttl > 0) transaction.push_back({"EXPIRE", key, std::to_string(*ttl)});
  auto exec = run_transaction(*link_, transaction);
  if (!exec) return fail(std::move(exec).error());
  if (!*exec) return fail(AppError::query("The transaction was aborted by the server."));
  return {};
}

// Creates the key only if it doesn't exist, using optimistic locking: WATCH, check, then a
// transaction that the server drops if the key changed in between.
Result<void> RedisConnection::create_key(std::string_view key_view, const RedisValueDto& value,
                                         std::optional<std::int64_t> ttl_seconds) {
  if (auto name = check_new_key_name(key_view); !name) return name;
  const std::string key(key_view);
  // WATCH is state of the connection, so the sequence runs on a link of its own, apart from the
  // commands sent over link_.
  auto link = open_selected_connection();
  if (!link) return fail(std::move(link).error());
  RedisLink& own = **link;
  // Must come before EXISTS. In the other order, a key created between the two commands would go
  // unnoticed and be written into.
  if (auto watched = redis_call(own, {"WATCH", key}); !watched) return fail(std::move(watched).error());
  auto exists = redis_integer(own, {"EXISTS", key});
  if (!exists) return fail(std::move(exists).error());
  if (*exists > 0) return fail(unwatch_then(own, AppError::query(quoted_key(key) + " already exists.")));
  auto built = value_commands(key, value);
  if (!built) return fail(unwatch_then(own, std::move(built).error()));
  // Without elements there would be no command to create the key, so the value is refused before
  // the transaction.
  if (built->has_empty_part) return fail(unwatch_then(own, AppError::query(std::string(kEmptyCollection))));
  // Goes last, because EXPIRE has no effect on a key that doesn't exist yet. A missing TTL, or one
  // below 1, creates the key without expiry.
  if (ttl_seconds && *ttl_seconds >= 1) built->commands.push_back({"EXPIRE", key, std::to_string(*ttl_seconds)});
  auto exec = run_transaction(own, built->commands);
  if (!exec) return fail(std::move(exec).error());
  // An empty result means the watched key changed and nothing ran. EXEC drops the watches whatever
  // its outcome, so no UNWATCH is needed here.
  if (!*exec) {
    return fail(
        AppError::conflict_on_commit(quoted_key(key) + " was created by someone else meanwhile; nothing was written."));
  }
  return {};
}

// The number of deleted keys isn't looked at, so deleting a missing key also succeeds.
Result<void> RedisConnection::delete_key(std::string_view key) {
  auto reply = redis_call(*link_, {"DEL", std::string(key)});
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Result<void> RedisConnection::set_ttl(std::string_view key, std::int64_t seconds) {
  // Zero or less removes the expiry. Passed on to EXPIRE, such a value would delete the key at
  // once.
  const RedisCommand command = seconds <= 0 ? RedisCommand{"PERSIST", std::string(key)}
                                            : RedisCommand{"EXPIRE", std::string(key), std::to_string(seconds)};
  auto reply = redis_call(*link_, command);
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Result<void> RedisConnection::rename_key(std::string_view from, std::string_view to) {
  if (auto name = check_new_key_name(to); !name) return name;
  // RENAMENX checks the target and renames in one atomic command, so no WATCH is needed. A missing
  // source comes back as an error reply, which leaves 0 to mean that the target exists.
  auto renamed = redis_integer(*link_, {"RENAMENX", std::string(from), std::string(to)});
  if (!renamed) return fail(std::move(renamed).error());
  if (*renamed == 0) return fail(AppError::query(quoted_key(to) + " already exists: nothing was renamed."));
  return {};
}

Result<void> RedisConnection::copy_key(std::string_view from, std::string_view to) {
  if (auto name = check_new_key_name(to); !name) return name;
  auto copied = redis_integer(*link_, {"COPY", std::string(from), std::string(to)});
  if (!copied) {
    // A server without COPY is recognised by the wording of its error reply, compared in lower
    // case; other errors pass through unchanged.
    if (ascii_lowered(copied.error().message).find("unknown command") != std::string::npos) {
      return fail(AppError::query("COPY needs Redis 6.2 or newer."));
    }
    return fail(std::move(copied).error());
  }
  // Sent without REPLACE, COPY answers 0 both for an existing target and for a missing source, so
  // the message names both.
  if (*copied == 0) {
    return fail(AppError::query(
        fmt::format("{} already exists (or {} is gone): nothing was copied.", quoted_key(to), quoted_key(from))));
  }
  return {};
}

}  // namespace pelmar
