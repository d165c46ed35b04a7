/*
 * Runs the reader of room requests over bodies that must read and bodies that must be refused,
 * then sends requests through the writer and back. An accepted body is compared with a whole
 * struct by its defaulted equality, so a field filled by mistake fails as well as one left out. A
 * refused body only has to yield no request; the reason given isn't compared.
 */
#include "rooms/wire/room_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmar {
namespace {

// nested(2) gives "[[]]". Both tables put the result inside an object, which is a level of its
// own: 126 arrays still read, 127 are refused.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A missing client reads as an empty string and a missing or null optional as no value, while ""
// for member stays a present, empty value. Unknown keys are skipped even when repeated, as "Op"
// is, and so are keys of another operation, such as wait_s in a wait.
TEST(RoomRequests, BodiesThatRead) {
  struct Case {
    std::string body;
    RoomRequest expected;
  };
  // 18446744073709551615 is the largest 64-bit value and must survive exactly. In the array form
  // position decides: in the say case null lands in reply_to and 7 in wait_s, and the leave case
  // may stop before client.
  const Case cases[] = {
      {R"({"code":"PLM-ABC-DEF","name":"a","op":"join"})", RoomJoinRequest{"PLM-ABC-DEF", "a", std::nullopt, ""}},
      {R"({"op":"join","code":"c","name":"a","member":null,"client":"x"})",
       RoomJoinRequest{"c", "a", std::nullopt, "x"}},
      {R"({"op":"join","code":"c","name":"a","member":""})", RoomJoinRequest{"c", "a", std::string(), ""}},
      {R"({"op":"say","code":"c","member":"m","text":"hi","reply_to":0})",
       RoomSayRequest{"c", "m", "hi", 0, std::nullopt, ""}},
      {R"({"op":"say","code":"c","member":"m","text":"","reply_to":18446744073709551615,"timeout_s":9})",
       RoomSayRequest{"c", "m", "", 18446744073709551615ULL, std::nullopt, ""}},
      {R"({"op":"wait","code":"c","member":"m","wait_s":5,"Op":"x","Op":"y"})",
       RoomWaitRequest{"c", "m", std::nullopt, ""}},
      {R"({"op":"wait","code":"c","member":"m","timeout_s":30,"x":{"deep":[[[1]]]}})",
       RoomWaitRequest{"c", "m", 30, ""}},
      {" \t\r\n[\"leave\",\"c\",\"m\"] \r\n", RoomLeaveRequest{"c", "m", ""}},
      {R"(["say","c","m","t",null,7,"mcp:x#1"])", RoomSayRequest{"c", "m", "t", std::nullopt, 7, "mcp:x#1"}},
      {R"({"op":"leave","code":"c","member":"m","x":)" + nested(126) + "}", RoomLeaveRequest{"c", "m", ""}},
  };
  for (const Case& c : cases) {
    auto read = read_room_request(c.body);
    // ASSERT leaves the test here, since error() and the dereference below each need the matching
    // state of the result.
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_TRUE(*read == c.expected) << c.body;
  }
}

// Known keys are stricter than unknown ones: a repeat is refused even with the same value, null is
// refused where the field isn't optional, and the operation's name must match in case. A number
// has to be written as a plain unsigned integer, so 2.0 and 1e3 fail although their values are
// whole.
TEST(RoomRequests, BodiesThatAreRefused) {
  const std::string refused[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{\"op\":\"leave\",\"code\":\"c\",\"member\":\"m\"}",
      "\"join\"",
      "7",
      "true",
      "null",
      "[]",
      R"(["join","c"])",
      R"(["leave","c","m","x","extra"])",
      R"({"op":"Join","code":"c","name":"a"})",
      R"({"op":"JOIN","code":"c","name":"a"})",
      R"({"op":1,"code":"c","name":"a"})",
      R"({"Op":"join","code":"c","name":"a"})",
      R"({"op":"join","op":"join","code":"c","name":"a"})",
      R"({"op":"join","code":"c","code":"c","name":"a"})",
      R"({"op":"join","code":"c","name":"a","client":null})",
      R"({"op":"join","code":null,"name":"a"})",
      R"({"op":"say","code":"c","member":"m"})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":-1})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":1.5})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":2.0})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":1e3})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":"7"})",
      R"({"op":"say","code":"c","member":"m","text":"t","reply_to":18446744073709551616})",
      R"({"op":"leave","code":"c","member":"m"} {})",
      // Bytes that aren't UTF-8, in a text or in a key: the client's writer could not send them back as they came.
      "{\"op\":\"join\",\"code\":\"PLM-ABC\xC5-DEF\",\"name\":\"a\"}",
      "{\"op\":\"leave\",\"code\":\"c\",\"member\":\"m\",\"\xFF\":1}",
      R"({"op":"leave","code":"c","member":"m"},)",
      R"({"op":"leave","code":"c","member":"m","x":)" + nested(127) + "}",
  };
  for (const std::string& body : refused) EXPECT_FALSE(read_room_request(body)) << body;
}

// The quotes and the line feed in these values have to be escaped in JSON, so the round trip
// covers the writer's escaping too.
TEST(RoomRequests, TheClientsBodiesReadBack) {
  const RoomRequest requests[] = {
      RoomJoinRequest{"PLM-ABC-DEF", "Agent \"one\"", std::nullopt, "mcp:x#1"},
      RoomSayRequest{"c", "m", "line\nnext \u00e9", 3, 60, ""},
      RoomWaitRequest{"c", "m", std::nullopt, "w"},
      RoomLeaveRequest{"c", "m", ""},
  };
  for (const RoomRequest& request : requests) {
    const std::string body = serialize_room_request(request);
    auto read = read_room_request(body);
    ASSERT_TRUE(read) << body;
    EXPECT_TRUE(*read == request) << body;
  }
  // The exact text is compared because the round trip can't see it: the reader takes keys in other
  // orders and treats a missing reply_to like null.
  EXPECT_EQ(serialize_room_request(RoomSayRequest{"c", "m", "t", std::nullopt, 5, "x"}),
            R"({"op":"say","code":"c","member":"m","text":"t","reply_to":null,"wait_s":5,"client":"x"})");
}

}  // namespace
}  // namespace pelmar
