/*
 * Checks the JSON forms of the Redis records by comparing whole output texts and whole refusal
 * messages, so a changed key order, default or wording fails here. Values go out through the
 * compact, indented and in-memory writers and come back through the text and value readers. Tagged
 * records are covered in both directions, while key metadata and the key tree are only written.
 * The case tables pair an input with its expected result, and a failing row usually prints its
 * JSON.
 */
#include "records/redis_values.hpp"

#include <gtest/gtest.h>

#include "records/record_codec.hpp"
#include "records/request_test_support.hpp"

#include <limits>

namespace pelmar {
namespace {

using request_test::value_error;

// Leaves the encoding to the default of String, which the first case below shows to be utf8.
RedisValueDto text_value(std::string text) { return {RedisValueDto::String{std::move(text)}}; }

// The compact writer puts the tag first and then the variant's own fields. JSON has no infinity,
// so that score becomes null, and the whole score 2 is written as 2.0, which keeps it a
// floating-point number.
TEST(RedisValueWrite, EveryVariantCompact) {
  const double infinity = std::numeric_limits<double>::infinity();
  const std::pair<RedisValueDto, std::string_view> cases[] = {
      {text_value("hello"), R"({"type":"string","value":"hello","encoding":"utf8"})"},
      // The bytes FF FE are not UTF-8.
      {{RedisValueDto::String{"//4=", ValueEncoding::base64}},
       R"({"type":"string","value":"//4=","encoding":"base64"})"},
      {{RedisValueDto::Hash{}}, R"({"type":"hash","fields":[]})"},
      {{RedisValueDto::Hash{{{"f", "v"}}}}, R"({"type":"hash","fields":[["f","v"]]})"},
      {{RedisValueDto::List{{"a", "gA==", "c"}}}, R"({"type":"list","items":["a","gA==","c"]})"},
      {{RedisValueDto::Set{{"m"}}}, R"({"type":"set","members":["m"]})"},
      {{RedisValueDto::ZSet{{{"m", 1.5}, {"n", infinity}, {"o", 2}}}},
       R"({"type":"zSet","members":[["m",1.5],["n",null],["o",2.0]]})"},
      {{RedisValueDto::Stream{{{"1-0", {{"k", "v"}}}}}},
       R"({"type":"stream","entries":[{"id":"1-0","fields":[["k","v"]]}]})"},
  };
  // The comparison is on the exact text, so spacing and key order count as well as content.
  for (const auto& [value, expected] : cases) EXPECT_EQ(*record::to_compact_json(value), expected);
}

// nlohmann::json keeps object keys in sorted order, so the in-memory form loses the field order of
// the compact text: "encoding" comes before "type" here, and the tag is no longer first.
TEST(RedisValueWrite, JsonValueSortsKeysAfterTheTag) {
  EXPECT_EQ(record::to_json_value(text_value("hello")).dump(),
            R"({"encoding":"utf8","type":"string","value":"hello"})");
  // An absent total is written as null instead of being left out, so the key is present in every
  // case here.
  const RedisKeyValue key{"k", -1, text_value("v"), std::nullopt, false};
  EXPECT_EQ(record::to_json_value(key).dump(), R"({"binary":false,"key":"k","totalItems":null,"ttlSecs":-1,)"
                                               R"("value":{"encoding":"utf8","type":"string","value":"v"}})");
  // NaN has no JSON form either and ends as null, just like infinity in the compact form.
  const RedisValueDto zset{RedisValueDto::ZSet{{{"m", std::numeric_limits<double>::quiet_NaN()}}}};
  EXPECT_EQ(record::to_json_value(zset).dump(), R"({"members":[["m",null]],"type":"zSet"})");
}

TEST(RedisKeyValueWrite, CompactAndFileForms) {
  // List items carry no encoding of their own. The text "gA==" looks the same as any other item,
  // and only the record's binary flag is written beside it.
  const RedisKeyValue key{"blob", -2, {RedisValueDto::List{{"a", "gA=="}}}, 2, true};
  EXPECT_EQ(*record::to_compact_json(key),
            R"({"key":"blob","ttlSecs":-2,"value":{"type":"list","items":["a","gA=="]},"totalItems":2,"binary":true})");
  // The file form keeps the field order of the compact form, indents by two spaces and ends
  // without a newline.
  EXPECT_EQ(*record::to_file_json(RedisKeyValue{"k", 5, text_value("v"), std::nullopt, false}),
            "{\n  \"key\": \"k\",\n  \"ttlSecs\": 5,\n  \"value\": {\n    \"type\": \"string\",\n"
            "    \"value\": \"v\",\n    \"encoding\": \"utf8\"\n  },\n  \"totalItems\": null,\n  \"binary\": false\n}");
}

TEST(RedisKeyValueRead, RoundTripsEveryVariant) {
  const RedisValueDto values[] = {
      text_value("x"),
      {RedisValueDto::String{"//4=", ValueEncoding::base64}},
      {RedisValueDto::Hash{{{"f", "v"}, {"g", ""}}}},
      {RedisValueDto::List{{"a", "b"}}},
      {RedisValueDto::Set{{}}},
      {RedisValueDto::ZSet{{{"m", -0.25}}}},
      {RedisValueDto::Stream{{{"1-0", {{"k", "v"}}}, {"2-0", {}}}}},
  };
  for (const auto& value : values) {
    // The total of 7 matches none of the values; it must come back unchanged, because the reader
    // does not compare it with the number of elements.
    const RedisKeyValue key{"k", 10, value, 7, true};
    const auto compact = *record::to_compact_json(key);
    // Each variant takes three routes: compact text, indented text and the in-memory value. The
    // compact text labels a failure in any of them, showing which variant was being read.
    EXPECT_EQ(*record::read_text<RedisKeyValue>(compact), key) << compact;
    EXPECT_EQ(*record::read_text<RedisKeyValue>(*record::to_file_json(key)), key) << compact;
    EXPECT_EQ(*record::read_value<RedisKeyValue>(record::to_json_value(key)), key) << compact;
  }
}

TEST(RedisValueRead, TagRulesAndDefaults) {
  // The tag may follow the content, the unknown key "other" is skipped, and the missing encoding
  // falls back to utf8.
  auto plain = record::read_value<RedisValueDto>(R"({"value": "x", "type": "string", "other": 1})"_json);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, text_value("x"));

  // Tags are case-sensitive, so `zset` is not `zSet`. A missing encoding has a default, but an
  // explicit null is refused. Pairs must hold exactly two elements, and the wording differs by
  // direction: one element is reported as a wrong tuple size, three as too many in the sequence.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"type": "zset", "members": []})",
       "unknown variant `zset`, expected one of `string`, `hash`, `list`, `set`, `zSet`, `stream`"},
      {R"({"value": "x"})", "missing field `type`"},
      {R"({"type": "string"})", "missing field `value`"},
      {R"({"type": "string", "value": "x", "encoding": null})", "invalid type: null, expected string or map"},
      {R"({"type": "string", "value": "x", "encoding": "UTF8"})",
       "unknown variant `UTF8`, expected `utf8` or `base64`"},
      {R"({"type": "list"})", "missing field `items`"},
      {R"({"type": "hash", "fields": [["f"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"type": "hash", "fields": [["f", "v", "w"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type": "hash", "fields": [{"f": "v"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"type": "zSet", "members": [["m", "1"]]})", "invalid type: string \"1\", expected f64"},
      {R"({"type": "stream", "entries": [{"id": "1-0"}]})", "missing field `fields`"},
  };
  for (const auto& [json_text, message] : refusals)
    EXPECT_EQ(value_error<RedisValueDto>(json_text), message) << json_text;
}

TEST(RedisKeyMetaWrite, StreamInformationIsAnyValue) {
  // With no stream information the key is still written, as null.
  RedisKeyMeta meta{"string", -1, 56, "embstr", 5, std::nullopt};
  EXPECT_EQ(*record::to_compact_json(meta),
            R"({"type":"string","ttlSecs":-1,"memoryBytes":56,"encoding":"embstr","length":5,"stream":null})");
  // The stream member holds free-form JSON, so its keys come out sorted even in compact text:
  // "length" is given first but "groups" is written first. The outer keys keep their field order.
  meta = {"stream", 30, std::nullopt, std::nullopt, 2, nlohmann::json{{"length", 2}, {"groups", 0}}};
  EXPECT_EQ(*record::to_compact_json(meta),
            R"({"type":"stream","ttlSecs":30,"memoryBytes":null,"encoding":null,"length":2,)"
            R"("stream":{"groups":0,"length":2}})");
  EXPECT_EQ(record::to_json_value(meta).dump(),
            R"({"encoding":null,"length":2,"memoryBytes":null,"stream":{"groups":0,"length":2},"ttlSecs":30,)"
            R"("type":"stream"})");
}

// A node's count includes itself when it is a key, plus everything below it. Here c counts 1, b
// counts itself and c for 2, and a is only a prefix, so it has a null fullKey and still counts 2.
TEST(KeyTreeNodeWrite, NestedTreeCompact) {
  // The keys a:b:c and a:b.
  const std::vector<KeyTreeNode> tree{
      {"a", std::nullopt, {{"b", "a:b", {{"c", "a:b:c", {}, 1}}, 2}}, 2},
  };
  EXPECT_EQ(*record::to_compact_json(tree),
            R"([{"name":"a","fullKey":null,"children":[{"name":"b","fullKey":"a:b","children":)"
            R"([{"name":"c","fullKey":"a:b:c","children":[],"count":1}],"count":2}],"count":2}])");
}

// Names are compared without case folding, and the refusal lists the accepted names in order.
TEST(RedisEditNames, MatchExactly) {
  EXPECT_EQ(*record::match_enum<RedisEditName>("zadd"), RedisEditName::zadd);
  EXPECT_EQ(record::match_enum<RedisEditName>("ZADD").error(),
            "unknown variant `ZADD`, expected one of `setstring`, `hset`, `hdel`, `lset`, `push`, `lrem`, `sadd`, "
            "`srem`, `zadd`, `zrem`, `xadd`, `xdel`");
}

TEST(RedisEditRead, VariantsDefaultsAndRefusals) {
  // The tag may stand anywhere in the object. A missing "head" reads as false, the integer score
  // 10 is taken as a double, and a negative list index is accepted. The second row has a null
  // "expected" and a "ttl", yet equals an edit built from value and encoding alone.
  const std::pair<std::string_view, RedisEdit> reads[] = {
      {R"({"value": "v", "op": "setstring"})", {RedisSetStringEdit{"v"}}},
      {R"({"op": "setstring", "value": "//4=", "encoding": "base64", "expected": null, "ttl": 5})",
       {RedisSetStringEdit{"//4=", ValueEncoding::base64}}},
      {R"({"op": "hset", "field": "f", "value": "v", "expected": "old"})", {RedisHSetEdit{"f", "v", "old"}}},
      {R"({"op": "lset", "index": -1, "value": "v", "expected": "e"})", {RedisLSetEdit{-1, "v", "e"}}},
      {R"({"op": "push", "value": "v"})", {RedisPushEdit{"v", false}}},
      {R"({"op": "zadd", "member": "m", "score": 10, "expected": 1.5})", {RedisZAddEdit{"m", 10, 1.5}}},
      {R"({"op": "xadd", "fields": [["f", "v"]]})", {RedisXAddEdit{{{"f", "v"}}}}},
      {R"({"op": "xdel", "id": "1-0"})", {RedisXDelEdit{"1-0"}}},
  };
  for (const auto& [json_text, edit] : reads) {
    auto read = record::read_value<RedisEdit>(nlohmann::json::parse(json_text));
    // Stops the test before the dereference below when a row was refused, and prints the reader's
    // message.
    ASSERT_TRUE(read) << json_text << ": " << read.error();
    EXPECT_EQ(*read, edit) << json_text;
  }
  // The index "1" is refused because strings are not converted to numbers.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"op": "HSET", "field": "f", "value": "v"})",
       "unknown variant `HSET`, expected one of `setstring`, `hset`, `hdel`, `lset`, `push`, `lrem`, `sadd`, `srem`, "
       "`zadd`, `zrem`, `xadd`, `xdel`"},
      {R"({"op": "hset", "field": "f"})", "missing field `value`"},
      {R"({"field": "f"})", "missing field `op`"},
      {R"({"op": "lset", "index": "1", "value": "v", "expected": "e"})", "invalid type: string \"1\", expected i64"},
  };
  for (const auto& [json_text, message] : refusals) EXPECT_EQ(value_error<RedisEdit>(json_text), message) << json_text;
  // Only the refusal is checked from here on, not its wording. A fractional index must not be cut
  // down to 1.
  EXPECT_FALSE(record::read_value<RedisEdit>(
      nlohmann::json::parse(R"({"op": "lset", "index": 1.5, "value": "v", "expected": "e"})")));
  EXPECT_FALSE(record::read_value<RedisEdit>(nlohmann::json::parse(R"({"op": "push", "value": "v", "head": "yes"})")));
  // An array has no place for the tag, so it cannot be read as an edit.
  EXPECT_FALSE(record::read_value<RedisEdit>(nlohmann::json::parse("[1]")));
}

}  // namespace
}  // namespace pelmar
