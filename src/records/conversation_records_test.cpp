/*
 * Pins the saved conversation's JSON, byte for byte when written and by exact message when
 * refused, together with the Claude session inside it and the Bridge record. The tests grow their
 * input from kId, the two required members, by appending one further member at a time. That fixed
 * prefix is what makes the error columns predictable: with the opening brace it takes up columns 1
 * to 64. Changing the id's length therefore shifts nearly all columns expected for conversations.
 */
#include "records/conversation_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/request_test_support.hpp"
#include "records/room_records.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_round_trip;
using request_test::text_error;

// Has no braces, so that callers can append members before closing the object.
constexpr std::string_view kId = R"("id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","connectionId":"c1")";

// The first bracket is the turns list itself and the others nest inside it. With the object around
// them, a depth of 127 means 128 open levels.
std::string nested_turns(int depth) {
  // The conversation object and its turns list are two levels already.
  return "{" + std::string(kId) + R"(,"turns":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

StoredConversation sample() {
  StoredConversation conversation;
  conversation.id = "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";
  conversation.connection_id = "c1";
  // Mixes characters the writer must escape (quotes, a tab, the control byte 1) with ones it
  // passes through as they are (0x7f and the accented letter).
  conversation.title = "Orders \"today\"\t\x01\x7f é";
  conversation.created_at = 1700000000000;
  // Times are signed, and a negative one must survive.
  conversation.updated_at = -1;
  // Turns are free-form JSON, so a string and null are valid ones. The usage numbers cover the
  // largest unsigned 64-bit value, a fraction and a negative integer; none may be turned into
  // another number type.
  conversation.turns = {nlohmann::json::parse(R"({"text":"hi","blocks":[{"kind":"text","text":"a\nb"}],)"
                                              R"("attachments":[],"usage":{"n":18446744073709551615,"d":0.1,"m":-3}})"),
                        "a string turn", nullptr};
  conversation.stripped = true;
  return conversation;
}

// The writers' bytes: members in declaration order, turn objects in key order.
TEST(ConversationRecordsWrite, ByteForByte) {
  StoredConversation conversation = sample();
  // The database and model are unset and written as null, while an unset claude is left out
  // entirely. The literal is split around 0x7f because a raw string cannot hold that escape.
  // Inside the turn object the keys come out sorted, although sample() parses "text" before
  // "attachments".
  const std::string without_session =
      R"({"id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","connectionId":"c1","database":null,"model":null,)"
      R"("title":"Orders \"today\"\t\u0001)"
      "\x7f é"
      R"(","createdAt":1700000000000,"updatedAt":-1,)"
      R"("turns":[{"attachments":[],"blocks":[{"kind":"text","text":"a\nb"}],"text":"hi",)"
      R"("usage":{"d":0.1,"m":-3,"n":18446744073709551615}},"a string turn",null],"stripped":true})";
  EXPECT_EQ(compact(conversation), without_session);

  conversation.database = "shop";
  conversation.model = "opus";
  // A set session appears as the last member. Its own unset version is written as null, unlike the
  // claude key, which vanishes when unset.
  conversation.claude = ClaudeSession{"5c1d", true, "sys\n", std::nullopt, "sonnet"};
  EXPECT_EQ(compact(conversation),
            R"({"id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","connectionId":"c1","database":"shop","model":"opus",)"
            R"("title":"Orders \"today\"\t\u0001)"
            "\x7f é"
            R"(","createdAt":1700000000000,"updatedAt":-1,)"
            R"("turns":[{"attachments":[],"blocks":[{"kind":"text","text":"a\nb"}],"text":"hi",)"
            R"("usage":{"d":0.1,"m":-3,"n":18446744073709551615}},"a string turn",null],"stripped":true,)"
            R"("claude":{"sessionId":"5c1d","started":true,"system":"sys\n","version":null,"model":"sonnet"}})");
  expect_round_trip(conversation);
  // Repeats the round trip with a version, so both states of that nested optional are covered.
  conversation.claude->version = ServerVersion{"PostgreSQL", "16.2", "PostgreSQL 16.2"};
  expect_round_trip(conversation);

  // In a summary, turns is a count: the three entries become 3. The connection id and the session
  // are not carried over.
  EXPECT_EQ(compact(conversation_summary(conversation)),
            R"({"id":"0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","title":"Orders \"today\"\t\u0001)"
            "\x7f é"
            R"(","database":"shop","model":"opus","createdAt":1700000000000,"updatedAt":-1,"turns":3,)"
            R"("stripped":true})");
  EXPECT_EQ(compact(std::vector<ConversationSummary>{}), "[]");
  // An empty optional is written as the text null, so a reply without a conversation is still
  // valid JSON.
  EXPECT_EQ(compact(std::optional<StoredConversation>{}), "null");
}

TEST(ConversationRecordsRead, DefaultsAndEquivalentForms) {
  auto minimal = record::read_text<StoredConversation>("{" + std::string(kId) + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->title, "");
  EXPECT_EQ(minimal->created_at, 0);
  EXPECT_TRUE(minimal->turns.empty());
  EXPECT_FALSE(minimal->stripped);
  EXPECT_FALSE(minimal->claude);
  // Three texts have to equal the minimal record: one with nulls and an unknown key, one
  // surrounded by white space, and the shortest array. The array needs four elements, because
  // database and model must hold their places, while title and what follows may be left off.
  for (const std::string& text : {"{" + std::string(kId) + R"(,"claude":null,"database":null,"future":{"x":[1]}})",
                                  " \r\n\t{" + std::string(kId) + "} \n",
                                  std::string(R"(["0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f","c1",null,null])")}) {
    auto read = record::read_text<StoredConversation>(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, *minimal) << text;
  }
  // A key twice inside a turn keeps its last value; the turn's members are then written in key order.
  auto turn = record::read_text<StoredConversation>("{" + std::string(kId) +
                                                    R"(,"turns":[{"text":"a","blocks":[],"text":"b"}]})");
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->turns.at(0).dump(), R"({"blocks":[],"text":"b"})");
  // The deepest nesting accepted. One more bracket is refused in the test below.
  EXPECT_TRUE(record::read_text<StoredConversation>(nested_turns(127)));
  // Keys may come in any order and the unknown v is skipped. A missing pid reads as 0.
  auto bridge = record::read_text<Bridge>(R"({"token":"t","url":"http://127.0.0.1:1","v":2})");
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(*bridge, (Bridge{"http://127.0.0.1:1", "t", 0}));
  EXPECT_EQ(*record::read_text<Bridge>(R"(["u","t"])"), (Bridge{"u", "t", 0}));
  // Line ends after the object are allowed, and the pid may be as large as 32 bits hold.
  EXPECT_EQ(*record::read_text<Bridge>("{\"url\":\"u\",\"token\":\"t\",\"pid\":4294967295}\r\n\n"),
            (Bridge{"u", "t", 4294967295u}));
}

// Reader messages of the saved conversation and the records inside it, and
// of the bridge file, as they reach the store or the caller.
TEST(ConversationRecordsRead, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string id = std::string(kId);
  // The column tells when a fault is noticed. A missing field is known only at the closing brace:
  // column 10 in the first case, and the inner brace, column 118, for the session's model. A wrong
  // type is reported at the last character of the value, so a null title gives 73 + 4 = 77. The
  // time 9223372036854775808 is 2^63, one past the signed range. In the last case 73 characters
  // precede the brackets, and the 128th of them, at column 201, goes too deep.
  const Case conversations[] = {
      {R"({"id":"x"})", "missing field `connectionId` at line 1 column 10"},
      {"{" + id + R"(,"title":"a","title":"b"})", "duplicate field `title` at line 1 column 84"},
      {"{" + id + R"(,"title":null})", "invalid type: null, expected a string at line 1 column 77"},
      {"{" + id + R"(,"turns":null})", "invalid type: null, expected a sequence at line 1 column 77"},
      {"{" + id + R"(,"stripped":null})", "invalid type: null, expected a boolean at line 1 column 80"},
      {"{" + id + R"(,"createdAt":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 80"},
      {"{" + id + R"(,"createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 96"},
      {"{" + id + R"(,"claude":{"sessionId":"s","started":true,"system":""}})",
       "missing field `model` at line 1 column 118"},
      {"{" + id +
           R"(,"claude":{"sessionId":"s","started":true,"system":"","version":{"product":"p","version":"1"},)"
           R"("model":"m"}})",
       "missing field `display` at line 1 column 157"},
      {R"(["0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f"])",
       "invalid length 1, expected struct StoredConversation with 10 elements at line 1 column 40"},
      {"{" + id + R"(,"claude":["s",true,"sys"]})",
       "invalid length 3, expected struct ClaudeSession with 5 elements at line 1 column 90"},
      {"5", "invalid type: integer `5`, expected struct StoredConversation at line 1 column 1"},
      {"{" + id + "} {}", "trailing characters at line 1 column 67"},
      {nested_turns(128), "recursion limit exceeded at line 1 column 201"},
  };
  for (const Case& c : conversations) EXPECT_EQ(text_error<StoredConversation>(c.text), c.message) << c.text;

  // A second object right after the first is refused at its opening brace, column 24, so two
  // records in one text are not read as the first alone. The array needs url and token but not
  // pid, and a fourth element counts as trailing text. A pid of 4294967296 is refused, not wrapped
  // to 0.
  const Case bridges[] = {
      {R"({"url":"u"})", "missing field `token` at line 1 column 11"},
      {R"({"token":"t"})", "missing field `url` at line 1 column 13"},
      {R"({"url":"u","token":"t","token":"t"})", "duplicate field `token` at line 1 column 30"},
      {R"({"url":"u","token":"t","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"url":"u","token":"t","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"url":"u","token":"t","pid":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 32"},
      {R"({"url":"u","token":"t"}{"url":"u","token":"t"})", "trailing characters at line 1 column 24"},
      {R"(["u"])", "invalid length 1, expected struct Bridge with 3 elements at line 1 column 5"},
      {R"(["u","t",1,2])", "trailing characters at line 1 column 12"},
      {R"("u")", "invalid type: string \"u\", expected struct Bridge at line 1 column 3"},
  };
  for (const Case& c : bridges) EXPECT_EQ(text_error<Bridge>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace pelmar
