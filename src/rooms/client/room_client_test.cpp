/*
 * Runs RoomClient against real RoomEndpoint instances opened in the test process, with fake room
 * operations behind them. serve starts an endpoint, BridgeFolder writes the agent-bridge.json that
 * points the client at it, and room_client_request then takes the whole path from file to reply.
 * The counts of opened and idle sessions show whether a connection was reused, kept or dropped.
 * Other tests give read_agent_bridge and parse_room_code their input directly.
 */
#include "rooms/client/room_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "atomic_file/test_folder.hpp"
#include "rooms/wire/room_code_text.hpp"
#include "rooms/wire/room_endpoint.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A folder of its own holding the bridge file the client reads.
class BridgeFolder : public atomic_file::testing_support::TestFolder {
 public:
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before the client reads it. Each write replaces the previous content.
  void write_bridge(std::string_view text) const { std::ofstream(path() / "agent-bridge.json") << text; }
  void point_at(std::string_view address, std::string_view token) const {
    write_bridge(nlohmann::json{{"url", "http://" + std::string(address)}, {"token", token}, {"pid", 1}}.dump());
  }
};

// Fake room operations: "OPEN" is the only open room; a say's text picks the outcome.
RoomHandlers fake_handlers() {
  return {[](std::string_view code) { return code == "OPEN"; },
          [](const RoomRequest& request, std::stop_token) -> Expected<nlohmann::json, std::string> {
            if (const auto* say = std::get_if<RoomSayRequest>(&request)) {
              // Sleeps for longer than the reply time one test allows, so that call times out;
              // "pause" below only keeps calls overlapping.
              if (say->text == "slow") std::this_thread::sleep_for(1500ms);
              if (say->text == "pause") std::this_thread::sleep_for(300ms);
              // The client turns this exact error into kPelmarRestarted and forgets the member it
              // held for the room.
              if (say->member == "gone") return Unexpected(std::string("unknown member"));
              return nlohmann::json{{"seq", 7}};
            }
            // A null result reaches the client as an empty body, which endpoint_reply_answer reads
            // back as JSON null.
            if (std::holds_alternative<RoomLeaveRequest>(request)) return nlohmann::json();
            return nlohmann::json{{"member", "m1"}};
          }};
}

struct Served {
  // Each endpoint gets its own random token, so a second one started in the same test differs from
  // the first in both token and address.
  std::string token = random_hex_token();
  std::unique_ptr<RoomEndpoint> endpoint;
  std::string address;
};

std::unique_ptr<Served> serve(RoomEndpointLimits limits = {}) {
  auto served = std::make_unique<Served>();
  auto opened = RoomEndpoint::open(
      served->token, fake_handlers(), [] { return std::chrono::steady_clock::now(); }, limits);
  // An ASSERT can't stand here: it returns no value, and this function has to return one.
  EXPECT_TRUE(opened);
  served->endpoint = std::move(*opened);
  served->address = served->endpoint->address();
  served->endpoint->serve();
  return served;
}

// The reply's JSON text, or the agent's text after "error: ".
std::string shown(const Expected<nlohmann::json, std::string>& outcome) {
  return outcome ? outcome->dump() : "error: " + outcome.error();
}

// The room is fixed to the one fake_handlers reports as open, so a say gets past the room check
// and its text or member decides the outcome.
RoomSayRequest say(std::string member, std::string text) {
  return {"OPEN", std::move(member), std::move(text), {}, {}, "t"};
}

TEST(RoomClientBridge, OnlyALoopbackAddressWithATokenIsAccepted) {
  const BridgeFolder dir;
  EXPECT_FALSE(read_agent_bridge(dir.path()));  // no file
  const std::string token(64, 'a');
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000", true},   {"http://127.9.8.7:1", true},      {"http://[::1]:4000", true},
      {"http://localhost:4000", false},  {"http://10.0.0.5:4000", false},   {"http://127.0.0.1:4000/", false},
      {"https://127.0.0.1:4000", false}, {"http://127.0.0.1", false},       {"http://127.0.0.1:65536", false},
      {"http://[::2]:4000", false},      {"http://::1:4000", false},        {"http://127.1:4000", false},
      {"http://0.0.0.0:4000", false},    {"http://127.0.0.1:40 00", false}, {"127.0.0.1:4000", false},
  };
  for (const Case& c : cases) {
    dir.point_at(c.url.substr(std::min<std::size_t>(c.url.find("//") + 2, c.url.size())), token);
    // Entries with another scheme or none are written word for word, since point_at would make
    // them plain http addresses.
    if (!c.url.starts_with("http://")) dir.write_bridge(nlohmann::json{{"url", c.url}, {"token", token}}.dump());
    EXPECT_EQ(read_agent_bridge(dir.path()).has_value(), c.accepted) << c.url;
  }
  dir.point_at("127.0.0.1:4000", "");
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "empty token";
  dir.write_bridge(R"({"url":"http://127.0.0.1:4000","token":"t"} x)");
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "trailing text";
  dir.write_bridge(R"({"url":"http://127.0.0.1:4000","token":"t"})"
                   "\n");
  // A final newline is allowed where other trailing text isn't, and the file is accepted without a
  // "pid".
  EXPECT_EQ(read_agent_bridge(dir.path())->port, 4000);
  // What stands at the path may be anything: none is waited on or read without end.
  const std::filesystem::path file = dir.path() / "agent-bridge.json";
  std::filesystem::remove(file);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a client that waited would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "a named pipe";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "a folder";
}

// Only a file the window wrote is believed: another user's file, or one
// reached through a symlink, could name anyone's port to get the hello.
TEST(RoomClientBridge, ASymlinkOrAnotherUsersFileIsRefused) {
  const BridgeFolder dir;
  const std::filesystem::path file = dir.path() / "agent-bridge.json";
  const std::filesystem::path elsewhere = dir.path() / "elsewhere.json";
  dir.point_at("127.0.0.1:4000", std::string(64, 'a'));
  ASSERT_TRUE(read_agent_bridge(dir.path())) << "the plain file";
  std::filesystem::rename(file, elsewhere);
  // The link leads to the very file accepted above, so the refusal can only come from the link.
  std::filesystem::create_symlink(elsewhere, file);
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "a symlink to a good file";
  std::filesystem::remove(file);
  std::filesystem::rename(elsewhere, file);
  // Shows that the file is good again under its own name, which leaves the owner as the only
  // difference in the last check.
  ASSERT_TRUE(read_agent_bridge(dir.path()));
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << std::strerror(errno);
  EXPECT_FALSE(read_agent_bridge(dir.path())) << "another user's file";
}

TEST(RoomClientRequest, RepliesAndRefusalsTheAgentGets) {
  const auto served = serve();
  const BridgeFolder dir;
  dir.point_at(served->address, served->token);
  RoomClientLimits limits;
  // With a wait of 0s the client gives up after about 500 ms, well before the 1500 ms that "slow"
  // takes to answer.
  limits.request_beyond_wait = 500ms;
  RoomClient client(dir.path(), {}, limits);
  struct Case {
    std::string name;
    RoomRequest request;
    std::string expected;
  };
  const std::string wide(70000, 'x');
  const Case cases[] = {
      {"join", RoomJoinRequest{"OPEN", "a", {}, "t"}, R"({"member":"m1"})"},
      {"say", say("m1", "hi"), R"({"seq":7})"},
      {"leave answers an empty body", RoomLeaveRequest{"OPEN", "m1", "t"}, "null"},
      {"no such room", RoomJoinRequest{"SHUT", "a", {}, "t"}, "error: No open room with that code."},
      {"restarted", say("gone", "hi"), "error: " + std::string(kPelmarRestarted)},
      {"over the body limit", say("m1", wide), "error: " + std::string(kOpenPelmarForRooms)},
      {"no reply in time", say("m1", "slow"), "error: " + std::string(kPelmarStillAnswering)},
  };
  for (const Case& c : cases) {
    // Restored before each case because the "restarted" one makes the client forget it.
    client.remember_member("OPEN", "m1");
    EXPECT_EQ(shown(room_client_request(client, c.request, "OPEN", 0s)), c.expected) << c.name;
  }
  // Only "unknown member" forgets the room's credential.
  client.remember_member("OPEN", "m1");
  (void)room_client_request(client, say("m1", "slow"), "OPEN", 0s);
  // A timeout says nothing about the membership, so the credential has to survive for the next
  // call.
  EXPECT_EQ(client.member_of("OPEN"), "m1");
  (void)room_client_request(client, say("gone", "hi"), "OPEN", 0s);
  EXPECT_EQ(client.member_of("OPEN"), std::nullopt);
}

TEST(RoomClientRequest, EndpointsItMustNotTrust) {
  const auto served = serve();
  const BridgeFolder dir;
  RoomClient client(dir.path());
  const RoomRequest join = RoomJoinRequest{"OPEN", "a", {}, "t"};
  EXPECT_EQ(room_client_request(client, join, "OPEN", 0s).error(), kOpenPelmarForRooms) << "no bridge file";
  // The address is right but the token isn't the endpoint's, so the connection succeeds and the
  // hello is what fails.
  dir.point_at(served->address, random_hex_token());
  EXPECT_EQ(room_client_request(client, join, "OPEN", 0s).error(), kOpenPelmarForRooms) << "wrong hello proof";
  dir.point_at("127.0.0.1:1", served->token);
  EXPECT_EQ(room_client_request(client, join, "OPEN", 0s).error(), kOpenPelmarForRooms) << "dead port";
  // None of the failed attempts may leave a session behind for a later call to pick up.
  EXPECT_EQ(client.idle_count(), 0U);
}

TEST(RoomClientSessions, ReusedWithin45SecondsAndForTheSameBridge) {
  const auto served = serve();
  const BridgeFolder dir;
  dir.point_at(served->address, served->token);
  std::atomic<std::int64_t> seconds{0};
  const auto start = std::chrono::steady_clock::now();
  // The clock reads start and seconds by reference, so both are declared before the client and
  // outlive it. Moving seconds ages idle sessions without sleeping.
  RoomClient client(dir.path(), [&] { return start + std::chrono::seconds(seconds.load()); });
  const RoomRequest join = RoomJoinRequest{"OPEN", "a", {}, "t"};
  const auto call = [&] { return room_client_request(client, join, "OPEN", 0s).has_value(); };

  EXPECT_TRUE(call());
  EXPECT_TRUE(call());  // the second request of the session: number 2
  EXPECT_EQ(client.sessions_opened(), 1U);
  // 44 seconds idle is still under kIdleKept, and this call makes the session's idle time start
  // again from 44.
  seconds = 44;
  EXPECT_TRUE(call());
  EXPECT_EQ(client.sessions_opened(), 1U);
  // 89 - 44 = 45 seconds idle, exactly kIdleKept, so the limit itself already counts as too old
  // and a second session is opened.
  seconds = 89;
  EXPECT_TRUE(call());
  EXPECT_EQ(client.sessions_opened(), 2U);

  const auto other = serve();
  dir.point_at(other->address, other->token);  // a restart: new port and token
  EXPECT_TRUE(call());
  EXPECT_EQ(client.sessions_opened(), 3U);
  // The idle session to the first endpoint is gone as well, not just passed over; otherwise two
  // would be counted.
  EXPECT_EQ(client.idle_count(), 1U);
}

TEST(RoomClientSessions, AtMostFourKeptIdle) {
  const auto served = serve();
  const BridgeFolder dir;
  dir.point_at(served->address, served->token);
  RoomClient client(dir.path());
  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i) {
    calls.emplace_back([&] {
      // The 300 ms pause keeps all five calls in progress together, so none finds an idle session
      // to reuse and each opens its own. Only kIdleSessions, four, are kept afterwards.
      if (room_client_request(client, say("m1", "pause"), "OPEN", 0s)) ++answered;
    });
  }
  for (auto& call : calls) call.join();
  EXPECT_EQ(answered.load(), 5);
  EXPECT_EQ(client.sessions_opened(), 5U);
  EXPECT_EQ(client.idle_count(), 4U);
}

TEST(RoomClientSessions, AGenuineReplyThatClosesIsUsedAndItsSessionNotKept) {
  RoomEndpointLimits limits;
  limits.agent_slots = 1;
  const auto served = serve(limits);
  const BridgeFolder dir;
  dir.point_at(served->address, served->token);
  // Two clients are needed because each keeps its own idle sessions: a single one would reuse its
  // session and never ask for a second slot.
  RoomClient holder(dir.path());
  RoomClient late(dir.path());
  const RoomRequest join = RoomJoinRequest{"OPEN", "a", {}, "t"};
  ASSERT_TRUE(room_client_request(holder, join, "OPEN", 0s));  // its idle session keeps the one slot
  EXPECT_EQ(shown(room_client_request(late, join, "OPEN", 0s)), "error: " + std::string(kRoomsBusy));
  EXPECT_EQ(late.idle_count(), 0U);
  EXPECT_EQ(holder.idle_count(), 1U);
}

TEST(RoomCodeText, TypedFormsAndTheCanonicalOne) {
  struct Case {
    std::string typed;
    std::optional<std::string> canonical;
  };
  // Case, spaces, dashes and underscores don't matter, and a newline at the end is dropped, but a
  // tab inside the code is refused. So are the characters 0 and I, a code one character short and
  // a different prefix.
  const Case cases[] = {
      {"PLM-K7Q-4MX", "PLM-K7Q-4MX"},
      {" plm k7q 4mx\n", "PLM-K7Q-4MX"},
      {"plm_k7q-4mx", "PLM-K7Q-4MX"},
      {"PLMK7Q4MX", "PLM-K7Q-4MX"},
      {"PLM-K7Q-4M0", std::nullopt},
      {"PLM-K7Q-4MI", std::nullopt},
      {"PLM-K7Q-4M", std::nullopt},
      {"PLM-K7Q\t4MX", std::nullopt},
      {"XLM-K7Q-4MX", std::nullopt},
      {"PLM-K7Q-4M\u00c9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_room_code(c.typed), c.canonical) << c.typed;
}

}  // namespace
}  // namespace pelmar
