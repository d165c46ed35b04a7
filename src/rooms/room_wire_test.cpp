// The whole road of an outside agent: the room client of an MCP process finds
// the endpoint through the bridge file, opens a signed session and reaches
// the hub's operations; the hub's own rules answer.
#include <gtest/gtest.h>

#include "rooms/client/room_client.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_test_support.hpp"
#include "rooms/wire/room_bridge.hpp"

namespace pelmar {
namespace {

using namespace room_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class RoomsOverTheWire : public ::testing::Test, protected HubFixture {};

TEST_F(RoomsOverTheWire, AnAgentJoinsAsksIsAnsweredAndLeaves) {
  const Room room = make_room();
  auto endpoint = start_room_endpoint(data_dir(), make_endpoint_handlers(hub));
  ASSERT_TRUE(endpoint) << endpoint.error();
  RoomClient client(data_dir());

  auto joined =
      room_client_request(client, RoomJoinRequest{room.code, "Scout", std::nullopt, "mcp:test#1"}, room.code, 0s);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["name"], "Scout");
  const std::string member = (*joined)["member"];

  auto asked =
      room_client_request(client, RoomSayRequest{room.code, member, "rows?", std::nullopt, 20, ""}, room.code, 20s);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked)["answered"], true);
  EXPECT_EQ((*asked)["messages"].back()["text"], "answer to #" + std::to_string((*asked)["seq"].get<std::uint64_t>()));

  auto guessed = room_client_request(client, RoomWaitRequest{"PLM-ZZZ-ZZZ", member, 0, ""}, "PLM-ZZZ-ZZZ", 0s);
  EXPECT_FALSE(guessed);
  EXPECT_EQ(guessed.error(), kNoOpenRoom);

  auto left = room_client_request(client, RoomLeaveRequest{room.code, member, ""}, room.code, 0s);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(client.sessions_opened(), 1U);  // one hello for the four requests

  // Closed by its owner: the code names no open room any more.
  ASSERT_TRUE(hub->close_room(room.code, "closed"));
  auto after = room_client_request(client, RoomWaitRequest{room.code, member, 0, ""}, room.code, 0s);
  EXPECT_FALSE(after);
  EXPECT_EQ(after.error(), kNoOpenRoom);
}

TEST_F(RoomsOverTheWire, AfterTheProgramRestartsTheAgentIsToldToJoinAgain) {
  const Room room = make_room();
  auto first = start_room_endpoint(data_dir(), make_endpoint_handlers(hub));
  ASSERT_TRUE(first);
  RoomClient client(data_dir());
  auto joined = room_client_request(client, RoomJoinRequest{room.code, "Scout", std::nullopt, ""}, room.code, 0s);
  ASSERT_TRUE(joined) << joined.error();
  client.remember_member(room.code, (*joined)["member"]);
  first->endpoint.reset();

  // The new run loads the room from its file, with no agent's token.
  auto host_again = std::make_shared<ScriptedHost>();
  auto again = new_room_hub(
      data_dir(), keys, host_again, [] { return generate_room_code(); }, audit_log);
  again->load_rooms();
  auto second = start_room_endpoint(data_dir(), make_endpoint_handlers(again));
  ASSERT_TRUE(second);
  auto said = room_client_request(client, RoomSayRequest{room.code, (*joined)["member"], "still there?", 1, 0, ""},
                                  room.code, 0s);
  EXPECT_FALSE(said);
  EXPECT_EQ(said.error(), "Pelmar restarted \u2014 call pelmar_join again.");
  EXPECT_FALSE(client.member_of(room.code));
  second->endpoint.reset();
  host_again->release();
  again->stop_workers();
}

}  // namespace
}  // namespace pelmar
