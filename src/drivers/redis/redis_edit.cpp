// The value editor: one change applied only while what the user saw is
// still there (WATCH, read, compare, MULTI/EXEC on a link of its own), or a
// single command whose reply tells that there was nothing to act on.
#include <cmath>
#include <variant>

#include "drivers/redis/redis_calls.hpp"
#include "drivers/redis/redis_connection.hpp"
#include "drivers/redis/redis_json.hpp"

namespace pelmar {
namespace {

// Reads the watched state and compares it with what the user saw.
using Reading = Result<bool>;

// Runs one edit on a link that edit_value owns, so an Editor mustn't outlive that call. A watch
// belongs to its connection, which is why the WATCH, the reads and the transaction all go through
// the same link_.
class Editor {
 public:
  Editor(RedisLink& link, std::string key) : link_(link), key_(std::move(key)) {}

  // WATCH, the comparison, EXISTS where asked, then the one command.
  template <class Compare>
  Result<void> guarded(Compare compare, bool needs_existing_key, RedisCommand command) {
    // WATCH has to come before the read. If another client changes the key after this point, EXEC
    // refuses, so the command applies to the state that was compared; reading first would leave a
    // gap in which a change goes unnoticed.
    if (auto watched = redis_call(link_, {"WATCH", key_}); !watched) return fail(std::move(watched).error());
    Reading same = compare();
    // Failures return with the key still watched; the link serves this one edit and is dropped
    // afterwards, which ends the watch.
    if (!same) return fail(std::move(same).error());
    if (!*same) return conflict();
    // For a new field or member the read gives nil both when the field is missing and when the
    // whole key is. Say a hash was deleted meanwhile: HGET gives nil, nil was expected, the
    // comparison passes, and HSET would bring the key back with one field. EXISTS returning 0
    // turns that into a conflict.
    if (needs_existing_key) {
      auto exists = redis_integer(link_, {"EXISTS", key_});
      if (!exists) return fail(std::move(exists).error());
      if (*exists == 0) return conflict();
    }
    return exec_watched_transaction(link_, {std::move(command)}, key_);
  }

  // One command; a reply of 0 or nil is the conflict.
  Result<void> single(RedisCommand command) {
    auto reply = redis_call(link_, command);
    if (!reply) return fail(std::move(reply).error());
    // LPUSHX on a missing list, or LREM and SREM without a match, reply 0; XADD with NOMKSTREAM
    // replies nil on a missing stream. A new length such as 3, or an entry id, counts as success.
    const bool nothing = reply->kind == RespKind::nil || (reply->kind == RespKind::integer && reply->integer == 0);
    if (nothing) return fail(edit_conflict_error(key_));
    return {};
  }

  // Bytes or nil against an expectation.
  Reading same_bytes(RedisCommand read, const std::optional<std::string>& expected) {
    auto current = redis_bytes_or_nil(link_, read);
    if (!current) return fail(std::move(current).error());
    // Optionals are compared whole: nil matches only an absent expectation, so an empty value and
    // a missing one stay different.
    return *current == expected;
  }
  Reading same_text(RedisCommand read, const std::optional<std::string>& expected) {
    auto current = redis_text_or_nil(link_, read);
    if (!current) return fail(std::move(current).error());
    return *current == expected;
  }
  Reading same_score(const std::string& member, const std::optional<double>& expected) {
    auto reply = redis_call(link_, {"ZSCORE", key_, member});
    if (!reply) return fail(std::move(reply).error());
    auto score = convert_redis_reply(*reply);
    if (!score) return fail(app_error_from_redis(score.error()));
    // With either side missing, they agree only if both are: a member expected to be new must have
    // no score yet.
    if (!*score || !expected) return !*score && !expected;
    return **score == *expected;  // NaN never passes
  }

  const std::string& key() const { return key_; }

 private:
  Result<void> conflict() {
    // If UNWATCH itself fails, that error is reported in place of the conflict.
    if (auto reply = redis_call(link_, {"UNWATCH"}); !reply) return fail(std::move(reply).error());
    return fail(edit_conflict_error(key_));
  }

  RedisLink& link_;
  std::string key_;
};

}  // namespace

// The name is checked before a link is opened, so a refused key costs no connection. Each call
// opens its own link and picks the command by the type of the edit.
Result<void> RedisConnection::edit_value(std::string_view key_view, const RedisEdit& edit) {
  if (auto name = check_new_key_name(key_view); !name) return name;
  const std::string key(key_view);
  auto link = open_selected_connection();
  if (!link) return fail(std::move(link).error());
  Editor editor(**link, key);

  return std::visit(
      [&](const auto& change) -> Result<void> {
        using Change = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<Change, RedisSetStringEdit>) {
          auto value = decode_redis_value_text(change.value, change.encoding);
          if (!value) return fail(std::move(value).error());
          std::optional<std::string> expected;
          if (change.expected) {
            // Decoded with its own encoding, since the old value may have been shown as base64
            // while the new one is typed as text, or the other way round. The comparison is then
            // on raw bytes.
            auto decoded = decode_redis_value_text(*change.expected, change.expected_encoding);
            if (!decoded) return fail(std::move(decoded).error());
            expected = std::move(*decoded);
          }
          // Without an expectation there is no WATCH and no comparison: the value is overwritten
          // whatever it is. KEEPTTL matters in both forms, as a plain SET would clear the key's
          // expiry.
          if (!expected) return exec_watched_transaction(**link, {{"SET", key, *value, "KEEPTTL"}}, key);
          return editor.guarded(
              [&] {
                return editor.same_bytes({"GET", key}, expected);
              },
              false, {"SET", key, *value, "KEEPTTL"});
        } else if constexpr (std::is_same_v<Change, RedisHSetEdit>) {
          // An expected value must still be in the field; without one the field must be absent and
          // the key must exist.
          return editor.guarded(
              [&] {
                return editor.same_text({"HGET", key, change.field}, change.expected);
              },
              !change.expected, {"HSET", key, change.field, change.value});
        } else if constexpr (std::is_same_v<Change, RedisHDelEdit>) {
          return editor.guarded(
              [&] {
                return editor.same_text({"HGET", key, change.field}, change.expected);
              },
              false, {"HDEL", key, change.field});
        } else if constexpr (std::is_same_v<Change, RedisLSetEdit>) {
          // An index can come to mean another element when someone pushes at the head. Comparing
          // the element under WATCH makes LSET hit the one the user saw.
          const std::string index = std::to_string(change.index);
          return editor.guarded(
              [&] {
                return editor.same_text({"LINDEX", key, index}, change.expected);
              },
              false, {"LSET", key, index, change.value});
        } else if constexpr (std::is_same_v<Change, RedisPushEdit>) {
          return editor.single({change.head ? "LPUSHX" : "RPUSHX", key, change.value});
        } else if constexpr (std::is_same_v<Change, RedisLRemEdit>) {
          // The count of 1 removes the first match from the head: "a, b, a" without "a" becomes
          // "b, a".
          return editor.single({"LREM", key, "1", change.value});
        } else if constexpr (std::is_same_v<Change, RedisSAddEdit>) {
          // Not a single(): SADD replies 0 when the member is already there, which is no conflict
          // here. What has to hold is that the set still exists, as SADD would otherwise create
          // it.
          return editor.guarded(
              [&]() -> Reading {
                auto exists = redis_integer(**link, {"EXISTS", key});
                if (!exists) return fail(std::move(exists).error());
                return *exists > 0;
              },
              false, {"SADD", key, change.member});
        } else if constexpr (std::is_same_v<Change, RedisSRemEdit>) {
          return editor.single({"SREM", key, change.member});
        } else if constexpr (std::is_same_v<Change, RedisZAddEdit>) {
          if (!std::isfinite(change.score)) return fail(AppError::query("A score must be a finite number."));
          return editor.guarded([&] { return editor.same_score(change.member, change.expected); }, !change.expected,
                                {"ZADD", key, format_redis_score(change.score), change.member});
        } else if constexpr (std::is_same_v<Change, RedisZRemEdit>) {
          return editor.single({"ZREM", key, change.member});
        } else if constexpr (std::is_same_v<Change, RedisXAddEdit>) {
          if (change.fields.empty()) return fail(AppError::query("A stream entry needs at least one field."));
          // Fields follow as a flat list, so (a, 1) and (b, 2) give "* a 1 b 2"; "*" lets the
          // server choose the id.
          RedisCommand command{"XADD", key, "NOMKSTREAM", "*"};
          for (const auto& [field, value] : change.fields) {
            command.push_back(field);
            command.push_back(value);
          }
          return editor.single(std::move(command));
        } else {
          // No type test here: this branch takes the alternative the others leave, so a new kind
          // of edit needs its own branch above.
          return editor.single({"XDEL", key, change.id});
        }
      },
      edit.value);
}

}  // namespace pelmar
