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
// The position of a name is the value of its enumerator, so both lists must change together.
constexpr auto enum_names(ValueEncoding) { return std::array<std::string_view, 2>{"utf8", "base64"}; }

// A [field, value] element of a hash or a stream entry, and a [member, score]
// element of a sorted set (a score that is not finite is written as null).
using FieldValuePair = std::pair<std::string, std::string>;
using ScoredMember = std::pair<std::string, double>;

// One entry of a stream, used both in RedisStreamValue and in the pages of RedisStreamPage, so a
// change of its JSON form reaches both.
struct StreamEntry {
  std::string id;
  // A list of pairs and not a map, so repeated field names are kept as well as the order.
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
  // Holds text or base64 depending on `encoding`; the two must be set together, or a reader takes
  // base64 for the text itself.
  std::string value;
  ValueEncoding encoding = ValueEncoding::utf8;
  static constexpr std::string_view kRecordName = "String";
  static constexpr std::string_view kTag = "string";
  static constexpr auto record_fields() {
    // `{"type":"string","value":"a"}` reads as utf8 because `encoding` is defaulted, but an
    // `encoding` of null is refused.
    return std::tuple{record::required("value", &RedisStringValue::value),
                      record::defaulted("encoding", &RedisStringValue::encoding)};
  }
  bool operator==(const RedisStringValue&) const = default;
};
// Unlike RedisStringValue, this has no encoding of its own. With one field it is written as
// `{"type":"hash","fields":[["f","v"]]}`.
struct RedisHashValue {
  std::vector<FieldValuePair> fields{};
  static constexpr std::string_view kRecordName = "Hash";
  static constexpr std::string_view kTag = "hash";
  static constexpr auto record_fields() { return std::tuple{record::required("fields", &RedisHashValue::fields)}; }
  bool operator==(const RedisHashValue&) const = default;
};
struct RedisListValue {
  // The order of the items is part of the value and of its equality.
  std::vector<std::string> items{};
  static constexpr std::string_view kRecordName = "List";
  static constexpr std::string_view kTag = "list";
  static constexpr auto record_fields() { return std::tuple{record::required("items", &RedisListValue::items)}; }
  bool operator==(const RedisListValue&) const = default;
};
struct RedisSetValue {
  // Kept as a vector, so the defaulted equality depends on order: a, b and b, a compare as
  // different although they are the same Redis set.
  std::vector<std::string> members{};
  static constexpr std::string_view kRecordName = "Set";
  static constexpr std::string_view kTag = "set";
  static constexpr auto record_fields() { return std::tuple{record::required("members", &RedisSetValue::members)}; }
  bool operator==(const RedisSetValue&) const = default;
};
// The tag has a capital S although the server names the type "zset".
struct RedisZSetValue {
  // Scores are compared as doubles, so a NaN score makes a value unequal even to its own copy.
  std::vector<ScoredMember> members{};
  static constexpr std::string_view kRecordName = "ZSet";
  static constexpr std::string_view kTag = "zSet";
  static constexpr auto record_fields() { return std::tuple{record::required("members", &RedisZSetValue::members)}; }
  bool operator==(const RedisZSetValue&) const = default;
};
struct RedisStreamValue {
  // Each element is a record and not a pair, so an entry is written as an object with `id` and
  // `fields`.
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

  // Set and ZSet both store their content under `members`, so only the tag tells them apart when
  // reading. A default-constructed value holds an empty String in utf8. Values of different
  // alternatives are never equal.
  std::variant<String, Hash, List, Set, ZSet, Stream> value;
  static constexpr std::string_view kUnionName = "RedisValueDto";
  static constexpr std::string_view kTagKey = "type";
  bool operator==(const RedisValueDto&) const = default;
};

// A key with its value. The union is nested under `value`, so a string value gives
// `"value":{"type":"string","value":"a","encoding":"utf8"}`, with `value` appearing at both
// levels.
struct RedisKeyValue {
  std::string key;
  std::int64_t ttl_secs = -1;  // -1: no expiry; -2: no such key
  RedisValueDto value;         // the first page of a large collection
  // Absent is written as `"totalItems":null`; the key is not left out.
  std::optional<std::uint64_t> total_items{};
  // The initializer serves only objects built in C++. The field is required when read, so JSON
  // without `binary` fails instead of taking false.
  bool binary = false;

  static constexpr std::string_view kRecordName = "RedisKeyValue";
  static constexpr auto record_fields() {
    // The JSON keys are in camel case and differ from the member names, as in `ttlSecs` for
    // ttl_secs; renaming a member does not change the JSON, but editing a key here does.
    return std::tuple{
        record::required("key", &RedisKeyValue::key), record::required("ttlSecs", &RedisKeyValue::ttl_secs),
        record::required("value", &RedisKeyValue::value), record::optional("totalItems", &RedisKeyValue::total_items),
        record::required("binary", &RedisKeyValue::binary)};
  }
  bool operator==(const RedisKeyValue&) const = default;
};

struct RedisKeyMeta {
  // A plain string and not an enumeration, so reading does not check it against the tags of
  // RedisValueDto.
  std::string type;
  std::int64_t ttl_secs = -1;
  // Absence is kept apart from zero: an absent size is written as null, a size of 0 as 0. The same
  // holds for `length`.
  std::optional<std::int64_t> memory_bytes{};
  std::optional<std::string> encoding{};
  std::optional<std::int64_t> length{};
  // An absent value and one holding JSON null are both written as null, and null is read as
  // absent, so the difference does not survive a round trip.
  std::optional<nlohmann::json> stream{};  // the stream information of a stream key

  static constexpr std::string_view kRecordName = "RedisKeyMeta";
  static constexpr auto record_fields() {
    // Only the first two keys must be present. The other four may be missing when read, yet all of
    // them are written, with null where there is no value.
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
  // One part of the key name, not the path: for the key "user:1" the nodes are "user" and, below
  // it, "1".
  std::string name;
  // A node can be a key and a parent at once. With the keys "a" and "a:b", node "a" has full_key
  // "a" and a child "b"; with "a:b" alone, node "a" has none.
  std::optional<std::string> full_key{};  // set where a key ends at this node
  // The struct contains itself here, which std::vector allows for a type that is still incomplete.
  // Writing and comparing therefore recurse to the depth of the tree.
  std::vector<KeyTreeNode> children{};    // ascending byte order of name
  // For the keys "a", "a:b" and "a:c", node "a" counts 3 and each child 1, so a count can be
  // higher than the sum over the children.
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
// These names repeat the kTag of each alternative of RedisEdit, in the same order. Nothing here
// checks that the two agree, so a new edit needs an enumerator, a name in this array at the same
// position, and an alternative with that tag.
constexpr auto enum_names(RedisEditName) {
  return std::array<std::string_view, 12>{"setstring", "hset", "hdel", "lset", "push", "lrem",
                                          "sadd",      "srem", "zadd", "zrem", "xadd", "xdel"};
}
// Shared with RedisEdit::kTagKey, so code that looks up the tag itself uses the same key as the
// union.
inline constexpr std::string_view kRedisEditTagKey = "op";
// The same keys as in RedisSetStringEdit::record_fields, held as a separate list; a key renamed or
// added there must be changed here too.
inline constexpr std::array<std::string_view, 4> kRedisSetStringKeys{"value", "encoding", "expected",
                                                                     "expectedEncoding"};
// Mirrors the keys of RedisZAddEdit in the same way.
inline constexpr std::array<std::string_view, 3> kRedisZAddKeys{"member", "score", "expected"};

// The changes of the value editor. An absent `expected` means "did not
// exist" (hset, hdel, zadd) or "no check" (setstring).
struct RedisSetStringEdit {
  std::string value;
  ValueEncoding encoding = ValueEncoding::utf8;
  // An empty string is a real expectation and differs from an absent one, which asks for no check.
  std::optional<std::string> expected{};
  // Separate from `encoding` because the old and the new value may differ: text can replace bytes
  // that were given in base64. It has a meaning only when `expected` is present.
  ValueEncoding expected_encoding = ValueEncoding::utf8;
  static constexpr std::string_view kRecordName = "SetString";
  static constexpr std::string_view kTag = "setstring";
  static constexpr auto record_fields() {
    // The shortest accepted form is `{"op":"setstring","value":"x"}`: both encodings become utf8
    // and `expected` is absent.
    return std::tuple{record::required("value", &RedisSetStringEdit::value),
                      record::defaulted("encoding", &RedisSetStringEdit::encoding),
                      record::optional("expected", &RedisSetStringEdit::expected),
                      record::defaulted("expectedEncoding", &RedisSetStringEdit::expected_encoding)};
  }
  bool operator==(const RedisSetStringEdit&) const = default;
};
struct RedisHSetEdit {
  std::string field;
  std::string value;
  // Absent and empty differ: null says that the field did not exist, "" that it held an empty
  // string.
  std::optional<std::string> expected{};
  static constexpr std::string_view kRecordName = "HSet";
  static constexpr std::string_view kTag = "hset";
  static constexpr auto record_fields() {
    // Leaving `expected` out is the same as giving null, so an edit meant for an existing field
    // has to carry the old value.
    return std::tuple{record::required("field", &RedisHSetEdit::field),
                      record::required("value", &RedisHSetEdit::value),
                      record::optional("expected", &RedisHSetEdit::expected)};
  }
  bool operator==(const RedisHSetEdit&) const = default;
};
struct RedisHDelEdit {
  std::string field;
  // Follows the same rule as in RedisHSetEdit.
  std::optional<std::string> expected{};
  static constexpr std::string_view kRecordName = "HDel";
  static constexpr std::string_view kTag = "hdel";
  static constexpr auto record_fields() {
    return std::tuple{record::required("field", &RedisHDelEdit::field),
                      record::optional("expected", &RedisHDelEdit::expected)};
  }
  bool operator==(const RedisHDelEdit&) const = default;
};
struct RedisLSetEdit {
  // Signed, since Redis counts negative list indexes from the end, with -1 for the last item.
  std::int64_t index = 0;
  std::string value;
  // Required and not optional, unlike in the hash edits: a list edit always states the old item,
  // and JSON without it is refused. An empty string means an item that is empty.
  std::string expected;
  static constexpr std::string_view kRecordName = "LSet";
  static constexpr std::string_view kTag = "lset";
  static constexpr auto record_fields() {
    return std::tuple{record::required("index", &RedisLSetEdit::index),
                      record::required("value", &RedisLSetEdit::value),
                      record::required("expected", &RedisLSetEdit::expected)};
  }
  bool operator==(const RedisLSetEdit&) const = default;
};
struct RedisPushEdit {
  std::string value;
  // A missing key reads as false, while null is refused because the field is defaulted.
  bool head = false;
  static constexpr std::string_view kRecordName = "Push";
  static constexpr std::string_view kTag = "push";
  static constexpr auto record_fields() {
    return std::tuple{record::required("value", &RedisPushEdit::value),
                      record::defaulted("head", &RedisPushEdit::head)};
  }
  bool operator==(const RedisPushEdit&) const = default;
};
// Names the item by its content alone; it carries neither an index nor a count.
struct RedisLRemEdit {
  std::string value;
  static constexpr std::string_view kRecordName = "LRem";
  static constexpr std::string_view kTag = "lrem";
  static constexpr auto record_fields() { return std::tuple{record::required("value", &RedisLRemEdit::value)}; }
  bool operator==(const RedisLRemEdit&) const = default;
};
// Has the same single field as RedisSRemEdit and RedisZRemEdit. They stay separate types because
// each carries its own tag, and the variant in RedisEdit tells them apart by type.
struct RedisSAddEdit {
  std::string member;
  static constexpr std::string_view kRecordName = "SAdd";
  static constexpr std::string_view kTag = "sadd";
  static constexpr auto record_fields() { return std::tuple{record::required("member", &RedisSAddEdit::member)}; }
  bool operator==(const RedisSAddEdit&) const = default;
};
struct RedisSRemEdit {
  std::string member;
  static constexpr std::string_view kRecordName = "SRem";
  static constexpr std::string_view kTag = "srem";
  static constexpr auto record_fields() { return std::tuple{record::required("member", &RedisSRemEdit::member)}; }
  bool operator==(const RedisSRemEdit&) const = default;
};
struct RedisZAddEdit {
  std::string member;
  // The initializer is not a fallback for reading: the score is required, so JSON without it
  // fails.
  double score = 0;
  // An expected score of 0 is a real score and differs from an absent one, which says that the
  // member did not exist.
  std::optional<double> expected{};
  static constexpr std::string_view kRecordName = "ZAdd";
  static constexpr std::string_view kTag = "zadd";
  static constexpr auto record_fields() {
    return std::tuple{record::required("member", &RedisZAddEdit::member),
                      record::required("score", &RedisZAddEdit::score),
                      record::optional("expected", &RedisZAddEdit::expected)};
  }
  bool operator==(const RedisZAddEdit&) const = default;
};
struct RedisZRemEdit {
  std::string member;
  static constexpr std::string_view kRecordName = "ZRem";
  static constexpr std::string_view kTag = "zrem";
  static constexpr auto record_fields() { return std::tuple{record::required("member", &RedisZRemEdit::member)}; }
  bool operator==(const RedisZRemEdit&) const = default;
};
// Carries no entry id, unlike RedisXDelEdit, which needs one to name its entry.
struct RedisXAddEdit {
  // Pairs in a list, as in StreamEntry, so the order and any repeated names reach the new entry's
  // description unchanged.
  std::vector<FieldValuePair> fields{};
  static constexpr std::string_view kRecordName = "XAdd";
  static constexpr std::string_view kTag = "xadd";
  static constexpr auto record_fields() { return std::tuple{record::required("fields", &RedisXAddEdit::fields)}; }
  bool operator==(const RedisXAddEdit&) const = default;
};
struct RedisXDelEdit {
  std::string id;
  static constexpr std::string_view kRecordName = "XDel";
  static constexpr std::string_view kTag = "xdel";
  static constexpr auto record_fields() { return std::tuple{record::required("id", &RedisXDelEdit::id)}; }
  bool operator==(const RedisXDelEdit&) const = default;
};

// One change to one key's value, tagged by `op`.
struct RedisEdit {
  // `op` selects the alternative and its remaining keys are read as that record, for example
  // `{"op":"hdel","field":"f"}`. A default-constructed edit is a RedisSetStringEdit with an empty
  // value, so it is not a neutral "no change".
  std::variant<RedisSetStringEdit, RedisHSetEdit, RedisHDelEdit, RedisLSetEdit, RedisPushEdit, RedisLRemEdit,
               RedisSAddEdit, RedisSRemEdit, RedisZAddEdit, RedisZRemEdit, RedisXAddEdit, RedisXDelEdit>
      value;
  static constexpr std::string_view kUnionName = "RedisEdit";
  static constexpr std::string_view kTagKey = kRedisEditTagKey;
  bool operator==(const RedisEdit&) const = default;
};

// ------------------------------------------------------- browser replies --

struct RedisStreamPage {
  std::vector<StreamEntry> entries;
  // Written as null at the end of the stream and not left out, so the key is present on each page
  // written.
  std::optional<std::string> next;  // the next start id; none at the stream's end
  bool binary = false;

  static constexpr std::string_view kRecordName = "RedisStreamPage";
  static constexpr auto record_fields() {
    // `binary` must be present when read, although the member has a default in C++.
    return std::tuple{record::required("entries", &RedisStreamPage::entries),
                      record::optional("next", &RedisStreamPage::next),
                      record::required("binary", &RedisStreamPage::binary)};
  }
  bool operator==(const RedisStreamPage&) const = default;
};

struct ScanPage {
  // May be empty while the cursor is not 0, since a Redis SCAN step can find nothing, and a key
  // can come back in more than one step. The end is told by the cursor, not by an empty page.
  std::vector<std::string> keys;
  // Redis also takes 0 as the cursor that starts a scan, so passing back the final cursor would
  // begin again from the start.
  std::uint64_t cursor = 0;  // 0: the scan is complete

  static constexpr std::string_view kRecordName = "ScanPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("keys", &ScanPage::keys), record::required("cursor", &ScanPage::cursor)};
  }
  bool operator==(const ScanPage&) const = default;
};

struct RedisCommandReply {
  // Stored under the JSON key `class`, which cannot be a member name because it is a C++ keyword.
  std::string command_class;  // "read" or "write", as the console guard classed it
  // Free-form JSON, since the shape of a reply depends on the command; its content is not checked
  // against any record.
  nlohmann::json reply;

  static constexpr std::string_view kRecordName = "RedisCommandReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("class", &RedisCommandReply::command_class),
                      record::required("reply", &RedisCommandReply::reply)};
  }
  bool operator==(const RedisCommandReply&) const = default;
};

}  // namespace pelmar
