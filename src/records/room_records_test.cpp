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
  EXPECT_EQ(record::to_json_value(message).dump(),
            R"({"at":1700000000000,"from":"pelmar","fromName":"Pelmar","kind":"answer","replyTo":null,)"
            R"("seq":4,"text":"done"})");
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
  expect_round_trip(RoomMessage{1, "you", "You", MsgKind::question, std::nullopt, "why?", -5});
  expect_round_trip(RoomMessage{2, "agent-1", "Claude", MsgKind::info, 1, "\u00e9\n", 0});
  expect_round_trip(Bridge{"u", "t", 1});
}

TEST(RoomRecordsRead, Refusals) {
  expect_refusals<RoomMessage>({
      {R"({"from":"a","fromName":"A","kind":"info","text":"t","at":1})", "missing field `seq`"},
      {R"({"seq":1,"from":"a","fromName":"A","kind":"info","text":"t"})", "missing field `at`"},
      {R"({"seq":1,"from":"a","fromName":"A","kind":"Info","text":"t","at":1})",
       "unknown variant `Info`, expected one of `question`, `answer`, `info`, `system`"},
      {R"([1,"a","A","info",null,"t"])", "invalid length 6, expected struct RoomMessage with 7 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct RoomMessage"},
  });
  EXPECT_EQ(*record::read_value<MsgKind>(nlohmann::json::parse(R"({"info":null})")), MsgKind::info);
  EXPECT_EQ(value_error<RoomOp>(R"("Join")"), "unknown variant `Join`, expected one of `join`, `say`, `wait`, `leave`");
  EXPECT_EQ(*record::read_value<RoomOp>("leave"), RoomOp::leave);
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
