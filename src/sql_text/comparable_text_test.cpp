// Values that two engines send differently compare equal, and the ones that
// only look alike do not; the digest is SipHash-1-3 as Python computes it.
#include "sql_text/comparable_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

using nlohmann::json;

struct SameCase {
  json left;
  json right;
  bool equal;
};

TEST(ComparableText, EqualExactlyWhenTheEnginesMeanTheSame) {
  const std::vector<SameCase> cases = {
      {nullptr, "NULL", false},
      {nullptr, nullptr, true},
      {true, 1, true},
      {true, "1", true},
      {false, "false", false},
      {1.5, "1.50", true},
      {"1.0", "1", true},
      {"01", "1", false},
      {10, "10.000", true},
      {"-0.00", "0", true},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000000Z", true},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000000+02:00", false},
      {"2024-05-01 10:00:00+00:00", "2024-05-01T10:00:00Z", true},
      {R"({ "b": 1, "a": 2 })", R"({"a":2,"b":1})", true},
      {"[1, 2]", "[2,1]", false},
      {json::parse(R"({"b":1,"a":[1]})"), R"({"a": [1], "b": 1})", true},
      {"{not json", "{not json", true},
      {"+5", "5", false},
      // Documents by their exact value: numbers past a double's digits, escapes, a repeated key as the engines
      // read it, a string document against a number and by its characters.
      {"[12345678901234567890123]", "[12345678901234567890124]", false},
      {"[1.000000000000000000001]", "[1]", false},
      {R"({"n": 1.0, "m": 1e2})", R"({"m":100,"n":1})", true},
      {"[1e400]", "[1e400]", true},
      {"[1e400]", "[1e401]", false},
      {R"({"s": "\u00e9\ud83d\udc22"})", "{\"s\":\"\u00e9\U0001F422\"}", true},
      {R"({"a": 1, "a": 2})", R"({"a":2})", true},
      {R"({"a": 1, "a": 2})", R"({"a":1})", false},
      {R"("1")", "1", false},
      {R"("\u00e9")", "\"\u00e9\"", true},
      {R"("\u00E9\ud83d\udc22")", "\"\u00e9\U0001F422\"", true},
      {R"("a\/b")", R"("a/b")", true},
      {R"( "\u0009" )", R"("\t")", true},
      {R"("\u00e9")", "\u00e9", false},
      {R"("a")", R"("b")", false},
      {R"("a" "b")", R"("a" "b")", true},
      {R"("a\x")", R"("a\x")", true},
      {R"("a\x")", R"("ax")", false},
      {json::parse("[1.5, -0.25]"), "[1.50, -2.5e-1]", true},
      {R"({"x": {"bytes": [49], "subtype": null}})", R"({"x": 1})", false},
  };
  for (const SameCase& item : cases) {
    EXPECT_EQ(comparable_text(item.left) == comparable_text(item.right), item.equal)
        << item.left.dump() << " against " << item.right.dump();
  }
}

// The shortcut may only say "same" where the comparable texts are equal; where
// it says nothing, the texts decide.
TEST(ComparableText, IdenticalValuesOnlyWhereTheTextsAreEqual) {
  const std::vector<SameCase> cases = {
      {nullptr, nullptr, true},
      {true, true, true},
      {7, 7, true},
      {"abc", "abc", true},
      {1.5, 1.5, true},
      {json::binary({1, 2}), json::binary({1, 2}), true},
      {json::parse(R"({"a":[1,2.5],"b":null})"), json::parse(R"({"b":null,"a":[1,2.5]})"), true},
      {json::parse("[1,2]"), json::parse("[1,2,3]"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false},
      {9007199254740993LL, 9007199254740992.0, false},
      {0.0, -0.0, false},
      {1, 1U, false},
      {"1.5", "1.50", false},
      {true, 1, false},
  };
  for (const SameCase& item : cases) {
    EXPECT_EQ(identical_values(item.left, item.right), item.equal)
        << item.left.dump() << " against " << item.right.dump();
    if (item.equal) {
      EXPECT_EQ(comparable_text(item.left), comparable_text(item.right));
    }
  }
}

TEST(ComparableText, ExactTexts) {
  EXPECT_EQ(comparable_text(nullptr), std::string("\0NULL", 5));
  EXPECT_EQ(comparable_text("007.10"), "007.1");
  EXPECT_EQ(comparable_text("2024-05-01T10:00:00.1200+02:00"), "2024-05-01 10:00:00.12+02:00");
  EXPECT_EQ(comparable_text("{not json"), "{not json");
  // A multi-byte character from byte 18 on: not a timestamp, kept as it is.
  const std::string cut = "2024-05-01 10:00:0\xC3\xA9x";
  EXPECT_EQ(comparable_text(cut), cut);
  EXPECT_EQ(comparable_text(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(comparable_text(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(comparable_text(-0.0), "0");
  EXPECT_EQ(comparable_text(2.50), "2.5");
  EXPECT_EQ(trim_decimal_text("10."), "10");
  EXPECT_EQ(trim_decimal_text("-0"), "0");
  EXPECT_EQ(row_key_text({7, "x", "ignored"}, 2), "7\x01x");
}

TEST(ComparableText, DifferingColumnsFromTheFirstIndexToTheShorterRow) {
  const CompareRow source = {1, "a", 1.5, nullptr, "x"};
  const CompareRow target = {1, "b", "1.50", "NULL"};
  EXPECT_EQ(differing_columns(source, target, 1, 4), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(differing_columns(source, target, 2, 3).empty());
}

// Python 3.11 under PYTHONHASHSEED=0 hashes bytes with SipHash-1-3 and the
// zero key, reading the result as signed.
TEST(SipHash13, MatchesPythonsHashOfBytes) {
  std::string counting;
  for (int byte = 0; byte < 64; ++byte) counting.push_back(static_cast<char>(byte));
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"a", 4644417185603328019},
      {"abcdefgh", 4574395652268504554},
      {"hello world, sixteen+", 8843870803815674202},
      {counting, 8493894268803903686},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(siphash13(bytes)), expected) << bytes.size();
    // Pieces of any size, so that whole words and a held tail meet.
    for (const std::size_t size : {1, 3, 11}) {
      SipHash13 pieces;
      for (std::size_t at = 0; at < bytes.size(); at += size) pieces.update(std::string_view(bytes).substr(at, size));
      EXPECT_EQ(static_cast<std::int64_t>(pieces.finish()), expected) << bytes.size() << " in pieces of " << size;
    }
  }
}

TEST(ChunkDigest, FollowsRowsValuesAndTheirOrder) {
  const std::vector<CompareRow> rows = {{1, "a"}, {2, nullptr}};
  EXPECT_EQ(chunk_digest(rows), chunk_digest({{"1", "a"}, {true + 1, nullptr}}));
  EXPECT_NE(chunk_digest(rows), chunk_digest({{2, nullptr}, {1, "a"}}));
  EXPECT_NE(chunk_digest({{"a", "b"}}), chunk_digest({{"ab"}}));
  // The bytes hashed: each value's text and 0xFF, and 0xFF after the row.
  EXPECT_EQ(chunk_digest({{1, "a"}}), siphash13("1\xFF"
                                                "a\xFF\xFF"));
}

}  // namespace
}  // namespace pelmar
