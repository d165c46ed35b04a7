#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "resp/resp.hpp"

namespace pelmar {
namespace {

// Every complete reply of `bytes` fed at once, and the error if one comes.
struct Parsed {
  std::vector<std::string> replies;  // describe_resp of each
  std::optional<std::string> error;
  bool mid_reply = false;
};

Parsed drain(RespParser& parser) {
  Parsed parsed;
  for (;;) {
    auto reply = parser.next();
    if (!reply) {
      parsed.error = reply.error();
      return parsed;
    }
    if (!*reply) break;
    parsed.replies.push_back(describe_resp(**reply));
  }
  parsed.mid_reply = parser.mid_reply();
  return parsed;
}

Parsed parse_whole(std::string_view bytes, RespLimits limits = {}) {
  RespParser parser(limits);
  parser.feed(bytes);
  return drain(parser);
}

// Fed in two pieces cut at `cut`, draining after each.
Parsed parse_split(std::string_view bytes, std::size_t cut) {
  RespParser parser;
  Parsed parsed;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    parser.feed(piece);
    Parsed step = drain(parser);
    parsed.replies.insert(parsed.replies.end(), step.replies.begin(), step.replies.end());
    if (step.error) {
      parsed.error = step.error;
      return parsed;
    }
    parsed.mid_reply = step.mid_reply;
  }
  return parsed;
}

struct ReplyCase {
  std::string_view bytes;
  std::vector<std::string> expected;
};

const std::vector<ReplyCase>& reply_cases() {
  static const std::vector<ReplyCase> kCases = {
      {"+OK\r\n", {"status(OK)"}},
      {"-ERR wrong\r\n", {"error(ERR wrong)"}},
      {":-42\r\n", {"int(-42)"}},
      {":9223372036854775807\r\n", {"int(9223372036854775807)"}},
      {"$5\r\nhe\r\no\r\n", {"\"he\\r\\no\""}},
      {"$0\r\n\r\n", {"\"\""}},
      {"$-1\r\n*-1\r\n_\r\n", {"nil", "nil", "nil"}},
      {"*0\r\n", {"[]"}},
      {"*2\r\n*2\r\n:1\r\n$1\r\na\r\n*0\r\n", {"[[int(1), \"a\"], []]"}},
      {"%2\r\n+k\r\n:1\r\n$1\r\nj\r\n_\r\n", {"[status(k), int(1), \"j\", nil]"}},
      {"~2\r\n:1\r\n:2\r\n", {"[int(1), int(2)]"}},
      {",3.5\r\n,inf\r\n,-inf\r\n", {"double(3.5)", "double(inf)", "double(-inf)"}},
      {"#t\r\n#f\r\n", {"bool(true)", "bool(false)"}},
      {"(3492890328409238509324850943850943825024385\r\n", {"big(3492890328409238509324850943850943825024385)"}},
      {"=15\r\ntxt:Some string\r\n", {"\"Some string\""}},
      {"!9\r\nSYNTAX no\r\n", {"error(SYNTAX no)"}},
      // The attribute map is dropped; the value it describes is the reply.
      {"|1\r\n+ttl\r\n:3\r\n*2\r\n:1\r\n|1\r\n+a\r\n+b\r\n:2\r\n", {"[int(1), int(2)]"}},
      {">2\r\n+message\r\n$2\r\nhi\r\n", {"push[status(message), \"hi\"]"}},
      {"*3\r\n:1\r\n-ERR inner\r\n$-1\r\n", {"[int(1), error(ERR inner), nil]"}},
  };
  return kCases;
}

TEST(RespParser, ParsesEveryKindOfReply) {
  for (const ReplyCase& reply : reply_cases()) {
    const Parsed parsed = parse_whole(reply.bytes);
    EXPECT_FALSE(parsed.error) << reply.bytes << ": " << *parsed.error;
    EXPECT_EQ(parsed.replies, reply.expected) << reply.bytes;
    EXPECT_FALSE(parsed.mid_reply) << reply.bytes;
  }
}

TEST(RespParser, SplitAtEveryByteParsesAsWhole) {
  for (const ReplyCase& reply : reply_cases()) {
    for (std::size_t cut = 0; cut <= reply.bytes.size(); ++cut) {
      const Parsed parsed = parse_split(reply.bytes, cut);
      EXPECT_FALSE(parsed.error) << reply.bytes << " cut at " << cut;
      EXPECT_EQ(parsed.replies, reply.expected) << reply.bytes << " cut at " << cut;
    }
  }
}

TEST(RespParser, OneByteAtATime) {
  const std::string_view bytes = "*2\r\n%1\r\n$3\r\nkey\r\n*1\r\n,1.5\r\n$3\r\nend\r\n:7\r\n";
  RespParser parser;
  std::vector<std::string> replies;
  for (char byte : bytes) {
    parser.feed(std::string_view(&byte, 1));
    auto reply = parser.next();
    ASSERT_TRUE(reply);
    if (*reply) replies.push_back(describe_resp(**reply));
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"[[\"key\", [double(1.5)]], \"end\"]", "int(7)"}));
}

TEST(RespParser, IncompleteReplyWaitsForMore) {
  for (std::string_view bytes : {"$5\r\nhel", "*2\r\n:1\r\n", "+OK", "%1\r\n+k\r\n", "|1\r\n+a\r\n+b\r\n"}) {
    const Parsed parsed = parse_whole(bytes);
    EXPECT_FALSE(parsed.error) << bytes;
    EXPECT_TRUE(parsed.replies.empty()) << bytes;
    EXPECT_TRUE(parsed.mid_reply) << bytes;
  }
}

TEST(RespParser, MalformedRepliesAreErrors) {
  const std::string_view cases[] = {
      "?3\r\n",                     // unknown type
      "+OK\n",                      // bare LF
      ":12a\r\n",                   // not a number
      ":\r\n",                      // empty number
      ":99999999999999999999\r\n",  // overflow
      "$-2\r\n",                    // negative length
      "$3\r\nabcd\r\n",             // payload longer than said
      "*-5\r\n",                    // negative count
      "%-1\r\n",                    // null map
      ",abc\r\n",                   // bad double
      "#x\r\n",                     // bad boolean
      "_x\r\n",                     // null with content
      "(12x\r\n",                   // bad big number
      "=2\r\nab\r\n",               // verbatim without its format
      "!-1\r\n",                    // null error
      "*1\r\n+OK\r\r\n",            // CR inside a line's end
  };
  for (std::string_view bytes : cases) {
    const Parsed parsed = parse_whole(bytes);
    EXPECT_TRUE(parsed.error) << bytes;
    EXPECT_TRUE(parsed.replies.empty()) << bytes;
  }
}

// A peer that isn't Redis (a TLS record, an HTTP banner, noise) fails on its
// first byte, before any line break arrives; a line of a valid type without a
// break fails once it passes the line limit, fed in pieces.
TEST(RespParser, ForeignBytesFailWithoutWaitingForALine) {
  const std::string_view cases[] = {"\x16\x03\x03\x00\x02", "HTTP/1.1 400", "*2\r\n:1\r\nX", "\xff"};
  for (std::string_view bytes : cases) {
    const Parsed parsed = parse_whole(bytes);
    ASSERT_TRUE(parsed.error) << bytes;
    EXPECT_EQ(*parsed.error, "Redis protocol error: unknown reply type") << bytes;
  }
  RespLimits limits;
  limits.max_line_bytes = 16;
  RespParser parser(limits);
  for (int piece = 0; piece < 4; ++piece) {
    parser.feed(piece == 0 ? "+" : "aaaaaa");
    const Parsed parsed = drain(parser);
    if (piece < 3) {
      EXPECT_FALSE(parsed.error) << piece;
    } else {
      ASSERT_TRUE(parsed.error);
      EXPECT_NE(parsed.error->find("line is too long"), std::string::npos) << *parsed.error;
    }
  }
  EXPECT_EQ(parser.pending_bytes(), 0u);
}

TEST(RespParser, FailedParserStaysFailed) {
  RespParser parser;
  parser.feed("?\r\n");
  ASSERT_FALSE(parser.next());
  parser.feed("+OK\r\n");
  EXPECT_FALSE(parser.next());
}

TEST(RespParser, LimitsRefuseOversizedReplies) {
  RespLimits limits;
  limits.max_bulk_bytes = 4;
  limits.max_elements = 3;
  limits.max_depth = 2;
  limits.max_line_bytes = 8;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"$5\r\n", "larger than the limit of 4 bytes"},
      {"*4\r\n", "more than 3 elements"},
      {"%2\r\n", "more than 3 elements"},
      {"*2\r\n*2\r\n:1\r\n:2\r\n", "more than 3 elements"},
      {"*1\r\n*1\r\n*1\r\n", "nested too deeply"},
      {"+123456789\r\n", "line is too long"},
  };
  for (const auto& [bytes, fragment] : cases) {
    const Parsed parsed = parse_whole(bytes, limits);
    ASSERT_TRUE(parsed.error) << bytes;
    EXPECT_NE(parsed.error->find(fragment), std::string::npos) << *parsed.error;
  }
  // At the limits exactly, and the element count starts again per reply.
  const Parsed fits =
      parse_whole("$4\r\nabcd\r\n*3\r\n:1\r\n:2\r\n:3\r\n*3\r\n:1\r\n:2\r\n:3\r\n+12345678\r\n", limits);
  EXPECT_FALSE(fits.error);
  EXPECT_EQ(fits.replies.size(), 4u);
}

TEST(RespParser, HugeCountAllocatesNothingUpFront) {
  // A claimed count within the limit holds only what actually arrived.
  const Parsed parsed = parse_whole("*3999999\r\n:1\r\n");
  EXPECT_FALSE(parsed.error);
  EXPECT_TRUE(parsed.mid_reply);
}

TEST(RespEncode, CommandsAreArraysOfBulkStrings) {
  EXPECT_EQ(encode_command({"SET", "k", std::string("a\0\r\nb", 5)}),
            std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n", 31));
  EXPECT_EQ(encode_command({"PING", ""}), "*2\r\n$4\r\nPING\r\n$0\r\n\r\n");
  // What the encoder writes the parser reads back.
  RespParser parser;
  parser.feed(encode_command({"a", "", "\xff"}));
  auto reply = parser.next();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(describe_resp(**reply), "[\"a\", \"\", \"\\xff\"]");
}

}  // namespace
}  // namespace pelmar
