/*
 * Tests the value conversions on replies spelled out as raw RESP bytes. The helper parse runs them
 * through the real RespParser, so the cases also depend on how the parser builds each kind of
 * reply. Length prefixes count bytes, not characters, and have to be kept in step when a literal
 * is edited. The last test stands apart: it builds RedisError values by hand and checks how they
 * map to the errors users see.
 */
#include "drivers/redis/redis_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

// Takes the first complete reply from a fresh parser. A literal that is incomplete or malformed
// fails the test here, and an empty RespValue is returned so that callers don't dereference
// nothing.
RespValue parse(std::string_view bytes) {
  RespParser parser;
  parser.feed(bytes);
  auto reply = parser.next();
  EXPECT_TRUE(reply && *reply) << bytes;
  return reply && *reply ? **reply : RespValue{};
}

// C3 A9 is a complete two-byte sequence and stays text, while FF can't occur in UTF-8 at all. An
// empty value counts as UTF-8, so it comes back as empty text and not as base64.
TEST(TextOrBase64, Utf8StaysTextOtherBytesBecomeBase64) {
  EXPECT_EQ(text_or_base64(""), std::make_pair(std::string(), ValueEncoding::utf8));
  EXPECT_EQ(text_or_base64("h\xC3\xA9"), std::make_pair(std::string("h\xC3\xA9"), ValueEncoding::utf8));
  EXPECT_EQ(text_or_base64("\xFF\xFE"), std::make_pair(std::string("//4="), ValueEncoding::base64));
}

TEST(DecodeRedisValueText, Base64IsStrictAndUtf8IsKept) {
  EXPECT_EQ(*decode_redis_value_text("  a b \n", ValueEncoding::utf8), "  a b \n");
  EXPECT_EQ(*decode_redis_value_text(" //4=\n", ValueEncoding::base64), "\xFF\xFE");
  // One case for each way to be wrong: characters outside the alphabet, missing padding, and data
  // after the padding.
  for (std::string_view bad : {"%%%", "//4", "aGk=x"}) {
    auto decoded = decode_redis_value_text(bad, ValueEncoding::base64);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message, "The value is marked base64 but isn't valid base64.");
    EXPECT_EQ(decoded.error().kind, ErrorKind::queryError);
  }
}

TEST(StreamEntriesFromReply, SkipsMalformedItemsAndDropsUnpairedFields) {
  const RespValue reply = parse(
      "*4\r\n"
      "*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nk\r\n$1\r\nv\r\n"
      "*3\r\n$3\r\n2-0\r\n*0\r\n*0\r\n"                                    // three elements: skipped
      "*2\r\n$3\r\n3-0\r\n*3\r\n$1\r\na\r\n$2\r\n\xFF\xFE\r\n$1\r\nz\r\n"  // odd fields
      "*2\r\n:5\r\n:7\r\n");                                               // id not a string, fields not an array
  bool binary = false;
  const auto entries = stream_entries_from_reply(reply.elements, binary);
  EXPECT_TRUE(binary);
  // Four items give three entries: the second has three elements and is skipped, "z" has no value
  // and is dropped, and the integer id is rendered as "int(5)" with no fields. The bytes FF FE in
  // the third item are what sets `binary`.
  const std::vector<StreamEntry> expected{{"1-0", {{"k", "v"}}}, {"3-0", {{"a", "//4="}}}, {"int(5)", {}}};
  EXPECT_EQ(entries, expected);

  // Status texts are read like bulk strings: UTF-8 as it is, else base64.
  binary = false;
  // The flag was reset just above because the function doesn't clear it; otherwise the true left
  // by the first reply would hide a failure here.
  const RespValue statuses = parse("*1\r\n*2\r\n+1-0\r\n*2\r\n+f\r\n+\xFF\r\n");
  EXPECT_EQ(stream_entries_from_reply(statuses.elements, binary), (std::vector<StreamEntry>{{"1-0", {{"f", "/w=="}}}}));
  EXPECT_TRUE(binary);
}

TEST(RedisReplyToJson, EveryKindOfReply) {
  // A few results aren't obvious from the bytes. An error inside an array is an element and
  // doesn't fail the whole reply; an attribute ("|") is left out and the reply after it is
  // returned; the 7 of a verbatim text counts its "txt:" prefix, which isn't shown; NaN becomes a
  // string because JSON has no such number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"_\r\n", "null"},
      {":-5\r\n", "-5"},
      {"$2\r\nhi\r\n", "\"hi\""},
      {"$2\r\n\xFF\xFE\r\n", R"({"base64":"//4="})"},
      {"+OK\r\n", "\"OK\""},
      {"*3\r\n:1\r\n-ERR wrong type\r\n$-1\r\n", R"([1,{"error":"ERR wrong type"},null])"},
      {"%1\r\n+k\r\n:1\r\n", R"([["k",1]])"},
      {"~1\r\n:1\r\n", "[1]"},
      {"|1\r\n+a\r\n+b\r\n:3\r\n", "3"},
      {",1.5\r\n", "1.5"},
      {",nan\r\n", "\"NaN\""},
      {"#t\r\n", "true"},
      {"=7\r\ntxt:abc\r\n", "\"abc\""},
      {"(123456789012345678901234567890\r\n", "\"big(123456789012345678901234567890)\""},
      // Texts that aren't UTF-8: values as base64 like bulk strings, error
      // texts and renderings with their bad bytes replaced or escaped.
      {"|0\r\n+t\x9e\r\n", R"({"base64":"dJ4="})"},
      {"=7\r\ntxt:a\xFF\xFE\r\n", R"({"base64":"Yf/+"})"},
      {"*2\r\n-ERR \xC3\r\n!3\r\nx\xFEy\r\n", "[{\"error\":\"ERR \xEF\xBF\xBD\"},{\"error\":\"x\xEF\xBF\xBDy\"}]"},
      {">1\r\n+\xC0\r\n", "\"push[status(\\\"\\\\xc0\\\")]\""},
  };
  // dump() throws on strings that aren't UTF-8, so a bad byte let through would fail here even
  // before the texts are compared.
  for (const auto& [bytes, json] : cases) EXPECT_EQ(redis_reply_to_json(parse(bytes)).dump(), json) << bytes;
}

TEST(ConvertRedisReply, NumbersNilAndRefusals) {
  // One star opens the result, leaving the optional: nil is a success without a number. The
  // infinity check below needs a second star to reach the double.
  EXPECT_EQ(*convert_redis_reply(parse("$-1\r\n")), std::nullopt);
  EXPECT_EQ(*convert_redis_reply(parse("$4\r\n-2.5\r\n")), -2.5);
  EXPECT_EQ(*convert_redis_reply(parse(":3\r\n")), 3.0);
  EXPECT_TRUE(std::isinf(**convert_redis_reply(parse("$3\r\ninf\r\n"))));
  auto refused = convert_redis_reply(parse("$3\r\nabc\r\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RedisError::Kind::type);
  EXPECT_EQ(app_error_from_redis(refused.error()).kind, ErrorKind::queryError);
}

TEST(InfoUsedMemoryHuman, FirstMatchingLine) {
  // "used_memory:1" comes first and must not match, which the full prefix with its colon ensures.
  // The carriage return mustn't end up in the value.
  EXPECT_EQ(info_used_memory_human("# Memory\r\nused_memory:1\r\nused_memory_human:1.02M\r\n"), "1.02M");
  EXPECT_EQ(info_used_memory_human("used_memory:1\n"), std::nullopt);
}

TEST(FormatRedisScore, ShortestTextThatReadsBack) {
  EXPECT_EQ(format_redis_score(1), "1.0");
  EXPECT_EQ(format_redis_score(-0.25), "-0.25");
  EXPECT_EQ(format_redis_score(0.1), "0.1");
  // The exponent already marks the text as a fraction-capable number, so no ".0" is added.
  EXPECT_EQ(format_redis_score(1e300), "1e+300");
  EXPECT_EQ(format_redis_score(std::numeric_limits<double>::infinity()), "inf");
}

TEST(AppErrorFromRedis, InputOutputFailuresAreConnectionFailures) {
  EXPECT_EQ(app_error_from_redis({RedisError::Kind::io, "refused"}).kind, ErrorKind::connectionFailed);
  // The third member marks a time-out: the same io kind gives a connection failure without it. The
  // other four kinds in the loop become query errors with their text unchanged.
  EXPECT_EQ(app_error_from_redis({RedisError::Kind::io, "no reply", true}).kind, ErrorKind::timeout);
  for (auto kind :
       {RedisError::Kind::server, RedisError::Kind::protocol, RedisError::Kind::type, RedisError::Kind::setup}) {
    const AppError error = app_error_from_redis({kind, "text"});
    EXPECT_EQ(error.kind, ErrorKind::queryError);
    EXPECT_EQ(error.message, "text");
    EXPECT_FALSE(error.detail);
  }
}

}  // namespace
}  // namespace pelmar
