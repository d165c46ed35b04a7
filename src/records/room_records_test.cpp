/*
 * Pins the JSON form of room messages, bridges, rooms and views, plus the optional parts of a
 * connection, by exact text, round trip and error message. Reading is tried both on text and on
 * values that are already parsed. The stored-room tests share one JSON constant and make each
 * broken variant from it by a small edit. Key order, null handling and error wording are therefore
 * part of what a change must keep.
 */
#include "records/room_records.hpp"

#include <gtest/gtest.h>

#include "records/connection_settings.hpp"
#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::expect_round_trip;
using request_test::text_error;
using request_test::value_error;

TEST(RoomRecordsWrite, MessageWithoutReplyWritesNull) {
  RoomMessage message{4, "pelmar", "Pelmar", MsgKind::answer, std::nullopt, "done", 1700000000000};
  EXPECT_EQ(compact(message),
            R"({"seq":4,"from":"pelmar","fromName":"Pelmar","kind":"answer","replyTo":null,"text":"done",)"
            R"("at":1700000000000})");
  // nlohmann::json keeps object keys sorted, so this text starts with at, while the compact form
  // above starts with seq.
  EXPECT_EQ(record::to_json_value(message).dump(),
            R"({"at":1700000000000,"from":"pelmar","fromName":"Pelmar","kind":"answer","replyTo":null,)"
            R"("seq":4,"text":"done"})");
  // Here replyTo is absent and x is unknown: the first reads as none and the second is skipped, so
  // the result still equals message.
  auto read = record::read_text<RoomMessage>(
      R"({"seq":4,"from":"pelmar","fromName":"Pelmar","kind":"answer","text":"done","at":1700000000000,"x":[]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, message);
}

TEST(RoomRecordsWrite, BridgeFileIsOneCompactObject) {
  EXPECT_EQ(compact(Bridge{"http://127.0.0.1:41234", "tok", 4294967295u}),
            R"({"url":"http://127.0.0.1:41234","token":"tok","pid":4294967295})");
  EXPECT_EQ(record::to_json_value(ConnectionSummary{"c1", "Shop", Engine::mysql, true, false}).dump(),
            R"({"engine":"mysql","id":"c1","isProduction":true,"name":"Shop","readOnly":false})");
}

TEST(RoomRecordsRead, RoundTrips) {
  // A negative at must survive, so the time is signed; the next message covers a set replyTo, a
  // non-ASCII letter and a newline.
  expect_round_trip(RoomMessage{1, "you", "You", MsgKind::question, std::nullopt, "why?", -5});
  expect_round_trip(RoomMessage{2, "agent-1", "Claude", MsgKind::info, 1, "\u00e9\n", 0});
  expect_round_trip(Bridge{"u", "t", 1});
}

TEST(RoomRecordsRead, Refusals) {
  // The array form goes by position: its six values stop after text, which leaves at without one.
  expect_refusals<RoomMessage>({
      {R"({"from":"a","fromName":"A","kind":"info","text":"t","at":1})", "missing field `seq`"},
      {R"({"seq":1,"from":"a","fromName":"A","kind":"info","text":"t"})", "missing field `at`"},
      {R"({"seq":1,"from":"a","fromName":"A","kind":"Info","text":"t","at":1})",
       "unknown variant `Info`, expected one of `question`, `answer`, `info`, `system`"},
      {R"([1,"a","A","info",null,"t"])", "invalid length 6, expected struct RoomMessage with 7 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct RoomMessage"},
  });
  // An enum name may also come as the single key of an object whose value is null.
  EXPECT_EQ(*record::read_value<MsgKind>(nlohmann::json::parse(R"({"info":null})")), MsgKind::info);
  EXPECT_EQ(value_error<RoomOp>(R"("Join")"), "unknown variant `Join`, expected one of `join`, `say`, `wait`, `leave`");
  EXPECT_EQ(*record::read_value<RoomOp>("leave"), RoomOp::leave);
  // A read from text adds a position, unlike the value read above: column 31 is the 1 of -1, where
  // the number ends.
  EXPECT_EQ(text_error<Bridge>(R"({"url":"u","token":"t","pid":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 31");
}

// The optional parts of a saved connection: null or a missing key is none.
TEST(RoomRecordsRead, OptionalConnectionParts) {
  for (const auto* text : {"null", " \t\r\nnull"}) {
    auto ssh = record::read_text<std::optional<SshConfig>>(text);
    ASSERT_TRUE(ssh) << ssh.error();
    EXPECT_FALSE(*ssh);
  }
  // Input that starts with n must spell null: nul runs out at column 3, while nil fails at column
  // 2, its first wrong letter.
  EXPECT_EQ(text_error<std::optional<SshConfig>>("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(text_error<std::optional<TlsConfig>>("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(text_error<std::optional<TlsConfig>>(R"({"mode":"disable"})"), "<read>");
  EXPECT_FALSE(*record::read_value<std::optional<TlsConfig>>(nullptr));
  EXPECT_FALSE(*record::read_value<std::optional<SshAuthKind>>(nullptr));
  EXPECT_EQ(*record::read_value<std::optional<SshAuthKind>>("agent"), SshAuthKind::agent);
  EXPECT_EQ(*record::read_text<std::optional<Engine>>(R"( "redis" )"), Engine::redis);
  EXPECT_FALSE(*record::read_text<std::optional<Engine>>("null"));
  EXPECT_EQ(text_error<std::optional<Engine>>(R"("MySQL")"),
            "unknown variant `MySQL`, expected one of `mysql`, `postgres`, `sqlite`, `redis`, `mssql` at line 1 "
            "column 7");
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// Leaves out closedAt, paused, answers and queue to exercise their defaults, and gives its member
// a stored active of true and an unknown key x.
constexpr std::string_view kStoredRoom =
    R"({"code":"PLM-K7Q-4MX","conversationId":"c","connectionId":"k","ownerLabel":"main","createdAt":1,)"
    R"("lastActivityAt":2,"members":[{"id":"a1","name":"Bot","kind":"agent","joinedAt":1,"active":true,"x":{}}],)"
    R"("messages":[],"options":{"model":"sonnet","effort":"low","maxRows":5}})";

// Replaces the first match only. from must occur in text: otherwise find gives npos and replace
// throws std::out_of_range, so a pattern that no longer fits the stored room can't pass unnoticed.
std::string with_replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

TEST(RoomRecordsRead, StoredRoomDefaultsAndNeverReadsPresence) {
  auto room = record::read_text<Room>(kStoredRoom);
  ASSERT_TRUE(room) << room.error();
  EXPECT_TRUE(room->is_open());
  EXPECT_FALSE(room->paused);
  EXPECT_TRUE(room->answers.empty());
  EXPECT_TRUE(room->queue.empty());
  ASSERT_EQ(room->members.size(), 1U);
  // The file says true, yet it must read as false: presence isn't restored from storage.
  EXPECT_FALSE(room->members[0].active);
  EXPECT_EQ(room->members[0].last_read_seq, 0U);
  EXPECT_FALSE(room->members[0].left);

  // The token is set in memory so that the last check can prove it stays out of the written text.
  room->members[0].token = "secret-token";
  room->members[0].active = true;
  const std::string written = *record::to_compact_json(*room);
  EXPECT_NE(written.find(R"("closedAt":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("paused":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("answers":[],"paused":null,"options":)"), std::string::npos);
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
}

TEST(RoomRecordsRead, StoredRoomRefusals) {
  struct Case {
    std::string text;
    std::string_view starts;
  };
  const std::vector<Case> cases = {
      {with_replaced(kStoredRoom, R"(,"options":{"model":"sonnet","effort":"low","maxRows":5})", ""),
       "missing field `options`"},
      {with_replaced(kStoredRoom, R"("kind":"agent")", R"("kind":"Agent")"), "unknown variant"},
      {with_replaced(kStoredRoom, R"("createdAt":1,)", R"("createdAt":1,"createdAt":1,)"),
       "duplicate field `createdAt`"},
      {with_replaced(kStoredRoom, R"("createdAt":1,)", R"("createdAt":1.5,)"), ""},
      {std::string(kStoredRoom) + " {}", ""},
  };
  // Only the start of the message is compared, so the names and position that follow "unknown
  // variant" are free to change.
  for (const Case& c : cases) {
    auto room = record::read_text<Room>(c.text);
    ASSERT_FALSE(room) << c.text;
    EXPECT_TRUE(room.error().starts_with(c.starts)) << room.error();
  }
}

// The whole text is compared, so an extra key such as ownerLabel or options would fail the test.
TEST(RoomRecordsWrite, ViewCarriesNoOwnerAnswersOrOptions) {
  RoomView view{"PLM-K7Q-4MX", "c", "k", 1, 2, std::nullopt, {}, {}, std::nullopt, {3}, 1};
  EXPECT_EQ(compact(view),
            R"({"code":"PLM-K7Q-4MX","conversationId":"c","connectionId":"k","createdAt":1,"lastActivityAt":2,)"
            R"("closedAt":null,"members":[],"messages":[],"paused":null,"queue":[3],"answersThisHour":1})");
}

}  // namespace
}  // namespace pelmar
