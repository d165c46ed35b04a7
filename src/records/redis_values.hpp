// Redis keys and values as they cross to the front end and the assistant, and
// the replies of the key browser. Redis holds bytes and JSON holds text:
// anything that is not valid UTF-8 is given in base64, which a string value
// marks in its `encoding` and a key marks in its `binary` flag.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

enum class ValueEncoding { utf8, base64 };
constexpr auto enum_names(ValueEncoding) { return std::array<std::string_view, 2>{"utf8", "base64"}; }

// A [field, value] element of a hash or a stream entry, and a [member, score]
// element of a sorted set (a score that is not finite is written as null).
using FieldValuePair = std::pair<std::string, std::string>;
using ScoredMember = std::pair<std::string, double>;

struct StreamEntry {
  std::string id;
  std::vector<FieldValuePair> fields{};  // in stored order

  static constexpr std::string_view kRecordName = "StreamEntry";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &StreamEntry::id), record::required("fields", &StreamEntry::fields)};
  }
  bool operator==(const StreamEntry&) const = default;
};

// The variants of RedisValueDto. They live outside it because a nested
// struct with member initializers is not yet default-constructible where the
// enclosing struct declares its std::variant.
struct RedisStringValue {
  std::string value;
  ValueEncoding encoding = ValueEncoding::utf8;
  static constexpr std::string_view kRecordName = "String";
  static constexpr std::string_view kTag = "string";
  static constexpr auto record_fields() {
    return std::tuple{record::required("value", &RedisStringValue::value),
                      record::defaulted("encoding", &RedisStringValue::encoding)};
  }
  bool operator==(const RedisStringValue&) const = default;
};
struct RedisHashValue {
  std::vector<FieldValuePair> fields{};
  static constexpr std::string_view kRecordName = "Hash";
  static constexpr std::string_view kTag = "hash";
  static constexpr auto record_fields() { return std::tuple{record::required("fields", &RedisHashValue::fields)}; }
  bool operator==(const RedisHashValue&) const = default;
};
struct RedisListValue {
  std::vector<std::string> items{};
  static constexpr std::string_view kRecordName = "List";
  static constexpr std::string_view kTag = "list";
  static constexpr auto record_fields() { return std::tuple{record::required("items", &RedisListValue::items)}; }
  bool operator==(const RedisListValue&) const = default;
};
struct RedisSetValue {
  std::vector<std::string> members{};
  static constexpr std::string_view kRecordName = "Set";
  static constexpr std::string_view kTag = "set";
  static constexpr auto record_fields() { return std::tuple{record::required("members", &RedisSetValue::members)}; }
  bool operator==(const RedisSetValue&) const = default;
};
// The tag has a capital S although the server names the type "zset".
struct RedisZSetValue {
  std::vector<ScoredMember> members{};
  static constexpr std::string_view kRecordName = "ZSet";
  static constexpr std::string_view kTag = "zSet";
  static constexpr auto record_fields() { return std::tuple{record::required("members", &RedisZSetValue::members)}; }
  bool operator==(const RedisZSetValue&) const = default;
};
struct RedisStreamValue {
  std::vector<StreamEntry> entries{};
  static constexpr std::string_view kRecordName = "Stream";
  static constexpr std::string_view kTag = "stream";
  static constexpr auto record_fields() { return std::tuple{record::required("entries", &RedisStreamValue::entries)}; }
  bool operator==(const RedisStreamValue&) const = default;
};

// A value of one of the six Redis types, tagged by `type`.
struct RedisValueDto {
  using String = RedisStringValue;
  using Hash = RedisHashValue;
  using List = RedisListValue;
  using Set = RedisSetValue;
  using ZSet = RedisZSetValue;
  using Stream = RedisStreamValue;

  std::variant<String, Hash, List, Set, ZSet, Stream> value;
  static constexpr std::string_view kUnionName = "RedisValueDto";
  static constexpr std::string_view kTagKey = "type";
  bool operator==(const RedisValueDto&) const = default;
};

struct RedisKeyValue {
  std::string key;
  std::int64_t ttl_secs = -1;  // -1: no expiry; -2: no such key
  RedisValueDto value;         // the first page of a large collection
  std::optional<std::uint64_t> total_items{};
  bool binary = false;

  static constexpr std::string_view kRecordName = "RedisKeyValue";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("key", &RedisKeyValue::key), record::required("ttlSecs", &RedisKeyValue::ttl_secs),
        record::required("value", &RedisKeyValue::value), record::optional("totalItems", &RedisKeyValue::total_items),
        record::required("binary", &RedisKeyValue::binary)};
  }
  bool operator==(const RedisKeyValue&) const = default;
};

struct RedisKeyMeta {
  std::string type;
  std::int64_t ttl_secs = -1;
  std::optional<std::int64_t> memory_bytes{};
  std::optional<std::string> encoding{};
  std::optional<std::int64_t> length{};
  std::optional<nlohmann::json> stream{};  // the stream information of a stream key

  static constexpr std::string_view kRecordName = "RedisKeyMeta";
  static constexpr auto record_fields() {
    return std::tuple{record::required("type", &RedisKeyMeta::type),
                      record::required("ttlSecs", &RedisKeyMeta::ttl_secs),
                      record::optional("memoryBytes", &RedisKeyMeta::memory_bytes),
                      record::optional("encoding", &RedisKeyMeta::encoding),
                      record::optional("length", &RedisKeyMeta::length),
                      record::optional("stream", &RedisKeyMeta::stream)};
  }
  bool operator==(const RedisKeyMeta&) const = default;
};

// A node of the key names split at ":".
struct KeyTreeNode {
  std::string name;
  std::optional<std::string> full_key{};  // set where a key ends at this node
  std::vector<KeyTreeNode> children{};    // ascending byte order of name
  std::uint64_t count = 0;                // keys at or below this node

  static constexpr std::string_view kRecordName = "KeyTreeNode";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &KeyTreeNode::name), record::optional("fullKey", &KeyTreeNode::full_key),
                      record::required("children", &KeyTreeNode::children),
                      record::required("count", &KeyTreeNode::count)};
  }
  bool operator==(const KeyTreeNode&) const = default;
};

// The tags of a change to a value (tag key "op"); the changes themselves are
// read by the Redis engine.
enum class RedisEditName { setstring, hset, hdel, lset, push, lrem, sadd, srem, zadd, zrem, xadd, xdel };
constexpr auto enum_names(RedisEditName) {
  return std::array<std::string_view, 12>{"setstring", "hset", "hdel", "lset", "push", "lrem",
                                          "sadd",      "srem", "zadd", "zrem", "xadd", "xdel"};
}
inline constexpr std::string_view kRedisEditTagKey = "op";
inline constexpr std::array<std::string_view, 4> kRedisSetStringKeys{"value", "encoding", "expected",
                                                                     "expectedEncoding"};
inline constexpr std::array<std::string_view, 3> kRedisZAddKeys{"member", "score", "expected"};

// ------------------------------------------------------- browser replies --

struct RedisStreamPage {
  std::vector<StreamEntry> entries;
  std::optional<std::string> next;  // the next start id; none at the stream's end
  bool binary = false;

  static constexpr std::string_view kRecordName = "RedisStreamPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("entries", &RedisStreamPage::entries),
                      record::optional("next", &RedisStreamPage::next),
                      record::required("binary", &RedisStreamPage::binary)};
  }
  bool operator==(const RedisStreamPage&) const = default;
};

struct ScanPage {
  std::vector<std::string> keys;
  std::uint64_t cursor = 0;  // 0: the scan is complete

  static constexpr std::string_view kRecordName = "ScanPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("keys", &ScanPage::keys), record::required("cursor", &ScanPage::cursor)};
  }
  bool operator==(const ScanPage&) const = default;
};

struct RedisCommandReply {
  std::string command_class;  // "read" or "write", as the console guard classed it
  nlohmann::json reply;

  static constexpr std::string_view kRecordName = "RedisCommandReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("class", &RedisCommandReply::command_class),
                      record::required("reply", &RedisCommandReply::reply)};
  }
  bool operator==(const RedisCommandReply&) const = default;
};

}  // namespace pelmar
