#include "rooms/wire/room_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A guard on a clock the test moves, and a hub whose one open room is "GOOD".
struct Endpoint {
  Instant now{};
  AttemptGuard guard{[this] { return now; }};
  int operations = 0;
  RoomHandlers handlers{[](std::string_view code) { return code == "GOOD"; },
                        [this](const RoomRequest& request, std::stop_token) -> Expected<nlohmann::json, std::string> {
                          ++operations;
                          if (std::get<RoomLeaveRequest>(request).member == "refuse")
                            return Unexpected(std::string("x"));
                          return nlohmann::json{{"ok", true}};
                        }};

  std::string send(std::string_view code, std::string_view member = "m") {
    const RoomReply reply = dispatch_room_request(
        R"({"op":"leave","code":")" + std::string(code) + R"(","member":")" + std::string(member) + R"("})", guard,
        handlers);
    return reply.status == 200 ? "served" : reply.value["error"].get<std::string>();
  }
};

TEST(RoomAttemptGuard, TenGuessesInAMinuteLockEveryRequestForAMinute) {
  Endpoint endpoint;
  for (int guess = 0; guess < 9; ++guess) EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);
  EXPECT_EQ(endpoint.send("GOOD"), "served");
  EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);  // the tenth: locks at once, still answered as a miss
  EXPECT_EQ(endpoint.send("GOOD"), kTooManyRoomAttempts);
  EXPECT_EQ(dispatch_room_request("{", endpoint.guard, endpoint.handlers).value["error"], kMalformedRoomRequest);
  endpoint.now += 59'999ms;
  EXPECT_EQ(endpoint.send("GOOD"), kTooManyRoomAttempts);  // refusals don't lengthen the lock
  endpoint.now += 1ms;
  EXPECT_EQ(endpoint.send("GOOD"), "served");
  for (int guess = 0; guess < 9; ++guess) EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);
  EXPECT_EQ(endpoint.send("GOOD"), "served");  // counting started again from nothing
  EXPECT_EQ(endpoint.operations, 3);
}

TEST(RoomAttemptGuard, GuessesOlderThanTheWindowDropOut) {
  Endpoint endpoint;
  for (int guess = 0; guess < 9; ++guess) {
    EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);
    endpoint.now += 7s;
  }
  endpoint.now = Instant{} + 60s;  // the first guess is exactly 60 s old: gone
  EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);
  EXPECT_EQ(endpoint.send("GOOD"), "served");
  EXPECT_EQ(endpoint.send("BAD"), kNoOpenRoom);  // now ten younger than 60 s
  EXPECT_EQ(endpoint.send("GOOD"), kTooManyRoomAttempts);
}

TEST(RoomAttemptGuard, AnOperationsRefusalReachesTheAgentUnchanged) {
  Endpoint endpoint;
  EXPECT_EQ(endpoint.send("GOOD", "refuse"), "x");
}

}  // namespace
}  // namespace pelmar
