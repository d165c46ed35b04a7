/*
 * Runs the room tools against a real endpoint in the same process, whose handlers stand in for the
 * desktop program. A tool call goes through call_mcp_tool and the room client to the endpoint,
 * which finds the room by its code and passes the request to the fixture's answer(); that records
 * it and gives a canned reply. The tests compare both ends: the text the agent gets and the
 * requests that arrived. The client finds the endpoint through a bridge file, so a test that needs
 * the room writes that file before its calls. Membership is kept in the context between calls, so
 * a join has to come before say and wait.
 */
#include "mcp/mcp_room_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "dispatch/task_runtime.hpp"
#include "mcp/mcp_audit.hpp"
#include "mcp/mcp_context.hpp"
#include "mcp/mcp_tools.hpp"
#include "rooms/wire/room_endpoint.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// The form in which a code is sent and shown. Tests also pass "plm abc def" and "plm-abc_def",
// which must both end up as this one.
constexpr std::string_view kCode = "PLM-ABC-DEF";

// One room message as the endpoint sends it. Without a reply_to the "replyTo" key is still there,
// holding null.
Json message(std::uint64_t seq, std::string name, std::string kind, std::optional<std::uint64_t> reply_to,
             std::string text) {
  return Json{{"at", 1},
              {"from", "x"},
              {"fromName", std::move(name)},
              {"kind", std::move(kind)},
              {"seq", seq},
              {"text", std::move(text)},
              {"replyTo", reply_to ? Json(*reply_to) : Json()}};
}

// mkdtemp replaces the X's in the buffer itself, so it needs a writable string. The path copies
// the result before that string is gone.
std::filesystem::path new_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "room-tools-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A room endpoint with one open room; it keeps the requests it was sent.
class RoomToolsTest : public ::testing::Test {
 protected:
  // The handlers capture this and use the mutex, the request list and the flags. The constructor's
  // body runs after all members are initialised, so these exist before serve() lets the first
  // request in.
  RoomToolsTest() {
    RoomHandlers handlers{[this](std::string_view code) { return code == kCode && !closed_; },
                          [this](const RoomRequest& request, std::stop_token stop) { return answer(request, stop); }};
    auto opened = RoomEndpoint::open(token_, std::move(handlers), [] { return std::chrono::steady_clock::now(); });
    EXPECT_TRUE(opened);
    endpoint_ = std::move(*opened);
    endpoint_->serve();
  }
  ~RoomToolsTest() override { std::filesystem::remove_all(dir_); }

  // Makes the desktop program look as if it were running: the room client reads the endpoint's
  // address and token from this file.
  void write_bridge() {
    std::ofstream(dir_ / "agent-bridge.json")
        << Json{{"url", "http://" + endpoint_->address()}, {"token", token_}, {"pid", 1}}.dump();
  }
  // Folds success and failure into one string, with "error: " before a failure, so that one
  // comparison checks both which it was and its text.
  std::string call(std::string_view tool, const Json& arguments) {
    auto outcome = call_mcp_tool(context_, tool, arguments);
    return outcome ? *outcome : "error: " + outcome.error().message;
  }
  // Returns a copy taken under the lock, since the endpoint may be adding a request while the test
  // looks.
  std::vector<RoomRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The fixture's side of the room. It records the request first, then picks the reply by the
  // request's type. The "slow" case must stay ahead of the general say case, which would otherwise
  // answer at once.
  Expected<Json, std::string> answer(const RoomRequest& request, const std::stop_token& stop) {
    {
      // The lock ends with this block. Held through the slow wait below, it would block sent(),
      // which the cancelling test polls to learn that the request has arrived.
      std::lock_guard lock(mutex_);
      sent_.push_back(request);
    }
    // "slow" holds its answer until the asking agent goes away.
    if (const auto* say = std::get_if<RoomSayRequest>(&request); say && say->text == "slow") {
      // At most 3000 looks of 10 ms, about 30 s, so a stop that never comes fails the test instead
      // of hanging it.
      for (int looks = 0; looks < 3000 && !stop.stop_requested(); ++looks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      saw_stop_ = stop.stop_requested();
      return Json{{"answered", false}, {"messages", Json::array()}, {"seq", 8}};
    }
    // The credential is "m." plus the name, which lets a test see which join a later request
    // relies on: "m.Ada" comes from the join as Ada. The 3 among the members is no string and must
    // be missing from the list shown to the agent.
    if (const auto* join = std::get_if<RoomJoinRequest>(&request)) {
      return Json{{"member", "m." + join->name},
                  {"members", Json::array({"Pelmar", "You", 3, join->name})},
                  {"messages",
                   Json::array({message(1, "You", "question", {}, "hi"), message(2, "Pelmar", "answer", 1, "hello")})},
                  {"name", join->name},
                  {"purpose", "the Pelmar assistant session on \u201cshop\u201d (SQLite)"}};
    }
    if (const auto* say = std::get_if<RoomSayRequest>(&request)) {
      // A reply expects no answer, so only its number comes back. A question gets message 9 as the
      // answer to 8, with a trailing newline that the tool's text must drop.
      if (say->reply_to) return Json{{"seq", 8}};
      return Json{
          {"answered", true}, {"messages", Json::array({message(9, "Pelmar", "answer", 8, "ok\n")})}, {"seq", 8}};
    }
    if (std::holds_alternative<RoomWaitRequest>(request)) return Json{{"messages", Json::array()}};
    // What remains is a leave, which gets null.
    return Json(nullptr);
  }

  // The order of these members matters: context_ is built from dir_ and runtime_, so both are
  // declared before it.
  std::filesystem::path dir_ = new_temp_dir();
  std::string token_ = random_hex_token();
  std::unique_ptr<RoomEndpoint> endpoint_;
  TaskRuntime runtime_{2};
  McpContext context_{dir_, ExecutableStamp{}, runtime_};
  std::mutex mutex_;
  std::vector<RoomRequest> sent_;  // guarded by mutex_
  // Atomic because the test and the endpoint's handlers may use the flags from different threads.
  std::atomic<bool> closed_{false};
  std::atomic<bool> saw_stop_{false};
};

TEST_F(RoomToolsTest, WithoutTheDesktopEveryToolAsksToOpenPelmarFirst) {
  // The code is not valid either, so this also checks the order: the absent desktop is reported
  // before anything is said about the arguments.
  for (const std::string_view tool : {"pelmar_join", "pelmar_say", "pelmar_wait", "pelmar_leave"}) {
    EXPECT_EQ(call(tool, Json{{"code", "not a code"}, {"text", "hi"}}), "error: Open Pelmar to use rooms.") << tool;
  }
  // The same context finds the file on its next call, so the desktop may be opened after the MCP
  // server has started.
  write_bridge();
  EXPECT_EQ(call("pelmar_join", Json{{"code", "not a code"}}), "error: No open room with that code.");
  EXPECT_EQ(call("pelmar_say", Json{{"code", kCode}, {"text", "hi"}}),
            "error: Join the room first: call pelmar_join with its code.");
  // Leaving a room that was never joined is a plain answer and no error. The loosely typed code
  // comes back in its proper form.
  EXPECT_EQ(call("pelmar_leave", Json{{"code", "plm abc def"}}), "You aren't in room PLM-ABC-DEF.");
  // None of the calls above reached the handler: the unknown code and the absent membership were
  // both settled before it.
  EXPECT_TRUE(sent().empty());
}

TEST_F(RoomToolsTest, JoinSayWaitLeaveAndWhatEachSends) {
  write_bridge();
  // The client's name serves twice: as the default name in the room, where it stays "Scout/1", and
  // in the label sent with each request, where the slash is dropped to give "Scout1".
  context_.set_client_name("Scout/1");
  const std::string joined = call("pelmar_join", Json{{"code", "plm-abc_def"}});
  EXPECT_TRUE(
      joined.starts_with("Joined Pelmar room PLM-ABC-DEF as \u201cScout/1\u201d.\n"
                         "Room: the Pelmar assistant session on \u201cshop\u201d (SQLite)\n"
                         "Members: Pelmar, You, Scout/1\n"
                         "Recent messages:\n#1 You (question): hi\n#2 Pelmar (answer to #1): hello\n"
                         "How to talk: pelmar_say(code, text) asks"))
      << joined;
  // The spaces around the name are trimmed. Joining again under another name is allowed and
  // replaces the credential used from here on.
  EXPECT_TRUE(call("pelmar_join", Json{{"code", kCode}, {"name", "  Ada "}})
                  .starts_with("Joined Pelmar room PLM-ABC-DEF as \u201cAda\u201d.\n"));
  EXPECT_EQ(call("pelmar_say", Json{{"code", kCode}, {"text", "why?"}}), "Asked as #8.\n#9 Pelmar (answer to #8): ok");
  EXPECT_EQ(call("pelmar_say", Json{{"code", kCode}, {"text", "thanks"}, {"reply_to", 9}}), "Posted as #8.");
  // 500 is brought down to 45 before it is sent, as the fifth recorded request shows; 0 stays 0
  // and means no waiting.
  EXPECT_EQ(call("pelmar_wait", Json{{"code", kCode}, {"timeout_s", 500}}), "No new messages.");
  EXPECT_EQ(call("pelmar_wait", Json{{"code", kCode}, {"timeout_s", 0}}), "No new messages.");
  EXPECT_EQ(call("pelmar_leave", Json{{"code", kCode}}), "Left room PLM-ABC-DEF.");
  EXPECT_EQ(call("pelmar_leave", Json{{"code", kCode}}), "You aren't in room PLM-ABC-DEF.");

  const std::vector<RoomRequest> requests = sent();
  // Eight calls make seven requests: the second leave finds no membership and sends nothing.
  ASSERT_EQ(requests.size(), 7U);
  const std::string label = "mcp:Scout1#" + std::to_string(::getpid());
  EXPECT_EQ(serialize_room_request(requests[0]),
            serialize_room_request(RoomJoinRequest{std::string(kCode), "Scout/1", {}, label}));
  // The second join sends back the credential the first one got.
  EXPECT_EQ(serialize_room_request(requests[1]),
            serialize_room_request(RoomJoinRequest{std::string(kCode), "Ada", "m.Scout/1", label}));
  // Waits end within the 60 s an MCP client gives a call by default.
  EXPECT_EQ(serialize_room_request(requests[2]),
            serialize_room_request(RoomSayRequest{std::string(kCode), "m.Ada", "why?", {}, 45, label}));
  // A reply carries its target, 9, and a wait of 0, while the question before it carries no target
  // and a wait of 45.
  EXPECT_EQ(serialize_room_request(requests[3]),
            serialize_room_request(RoomSayRequest{std::string(kCode), "m.Ada", "thanks", 9, 0, label}));
  EXPECT_EQ(serialize_room_request(requests[4]),
            serialize_room_request(RoomWaitRequest{std::string(kCode), "m.Ada", 45, label}));
  EXPECT_EQ(serialize_room_request(requests[5]),
            serialize_room_request(RoomWaitRequest{std::string(kCode), "m.Ada", 0, label}));
  EXPECT_EQ(serialize_room_request(requests[6]),
            serialize_room_request(RoomLeaveRequest{std::string(kCode), "m.Ada", label}));
}

// The MCP server stops a call the client cancelled; the endpoint then learns
// that nobody waits for the operation, which leaves the answer unread.
TEST_F(RoomToolsTest, ACancelledSayStopsItsOperationAtTheEndpoint) {
  write_bridge();
  call("pelmar_join", Json{{"code", kCode}, {"name", "a"}});
  std::stop_source cancel;
  // Written by the caller thread and read only after its join(), so it needs no lock.
  std::optional<Result<std::string>> said;
  std::thread caller([&] {
    said = call_mcp_tool(context_, "pelmar_say", Json{{"code", kCode}, {"text", "slow"}}, cancel.get_token());
  });
  while (sent().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waited for two requests, the join and the slow say, so the stop meets an
  // operation that is already running at the endpoint.
  cancel.request_stop();
  caller.join();
  // The first part checks that the call returned at all, the second that it returned an error.
  ASSERT_TRUE(said && !*said);
  EXPECT_EQ(said->error().message, "The call was cancelled.");
  // The caller may return before the endpoint notices that it is gone, so the flag is polled,
  // again for about 30 s at most.
  for (int looks = 0; looks < 3000 && !saw_stop_; ++looks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_stop_);
  // The client is at once ready for the agent's next call.
  EXPECT_EQ(call("pelmar_wait", Json{{"code", kCode}, {"timeout_s", 0}}), "No new messages.");
}

TEST_F(RoomToolsTest, AnAgentWhoseRoomWasClosedIsToldSo) {
  write_bridge();
  call("pelmar_join", Json{{"code", kCode}, {"name", "a"}});
  // From here the endpoint no longer knows the code, while the client still holds its membership.
  closed_ = true;
  // The unknown code is read as a closed room because the agent had joined it. This answer also
  // drops the membership, so it is given once and the next say asks for a join.
  EXPECT_EQ(call("pelmar_wait", Json{{"code", kCode}, {"timeout_s", 0}}),
            "error: Room PLM-ABC-DEF was closed in Pelmar.");
  // Its membership went with the room; a code it never joined stays a plain unknown code.
  EXPECT_EQ(call("pelmar_say", Json{{"code", kCode}, {"text", "hi"}}),
            "error: Join the room first: call pelmar_join with its code.");
  EXPECT_EQ(call("pelmar_join", Json{{"code", kCode}}), "error: No open room with that code.");
}

TEST_F(RoomToolsTest, MessageLengthIsCountedInCharactersAndTheRequestMustFit) {
  write_bridge();
  call("pelmar_join", Json{{"code", kCode}, {"name", "a"}});
  // Repeats a piece of several bytes; the string constructor used for the letters repeats only a
  // single char.
  const auto repeated = [](std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string answer_start;
  };
  // The second case is 40,000 bytes but 20,000 characters and passes, so bytes are not what the
  // first limit counts. The last is only 17,000 characters but 17,000 * 4 = 68,000 bytes and is
  // refused for the size of the request.
  const Case cases[] = {
      {"20,000 letters", std::string(20000, 'a'), "Asked as #8."},
      {"20,000 two-byte letters", repeated("\u00e9", 20000), "Asked as #8."},
      {"20,001 letters", std::string(20001, 'a'), "error: The message is too long: at most 20,000 characters."},
      {"17,000 four-byte characters", repeated("\U0001F600", 17000),
       "error: The message is too long: as sent it takes 68"},
  };
  for (const Case& c : cases) {
    const std::string answer = call("pelmar_say", Json{{"code", kCode}, {"text", c.text}});
    // Only the start is compared. For the last case that leaves the exact size open, as the
    // request around the text adds to the 68,000 bytes.
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.name << ": " << answer.substr(0, 200);
  }
  EXPECT_EQ(sent().size(), 3U);  // the join and the two that fit
}

TEST(RoomMessagesText, NotesByKindAndReply) {
  const Json messages = Json::array({message(1, "Ada", "question", {}, "q"), message(2, "Ada", "question", 1, "r"),
                                     message(3, "P", "answer", 1, "a"), message(4, "P", "answer", {}, "b"),
                                     message(5, "S", "info", {}, "i"), message(6, "S", "system", 2, "s")});
  // A question shows its kind until it has a target, then it shows as a reply (#2). An answer
  // without a target (#4) and an info (#5) get no note, and any other kind with a target shows as
  // a reply (#6).
  EXPECT_EQ(room_messages_text(room_messages_from_json(messages)),
            "#1 Ada (question): q\n#2 Ada (reply to #1): r\n#3 P (answer to #1): a\n#4 P: b\n#5 S: i\n"
            "#6 S (reply to #2): s\n");
  // A message of an unknown kind is left out, and a value that is no array gives no messages;
  // neither is an error.
  EXPECT_TRUE(room_messages_from_json(Json::array({message(1, "A", "shout", {}, "x")})).empty());
  EXPECT_TRUE(room_messages_from_json(Json::object()).empty());
}

// Room calls name no connection, yet each is recorded: on its room, as a read, by the client.
TEST_F(RoomToolsTest, EveryRoomCallIsAuditedOnItsRoom) {
  context_.set_client_name("Scout/1");
  // The reply_to values -1, 1.5 and "4" are no message numbers and are left out of the detail. A
  // code that can't be read is recorded as "invalid" and not by its text, and so are arguments
  // that are no object.
  const struct {
    std::string_view tool;
    Json arguments;
    std::string detail;
  } cases[] = {
      {"pelmar_join", Json{{"code", "plm abc def"}, {"name", "coder"}}, "room=PLM-ABC-DEF"},
      {"pelmar_say", Json{{"code", "PLM-ABC-DEF"}, {"text", "hi"}, {"reply_to", 4}}, "room=PLM-ABC-DEF, reply_to=#4"},
      {"pelmar_say", Json{{"code", "PLM-ABC-DEF"}, {"reply_to", -1}}, "room=PLM-ABC-DEF"},
      {"pelmar_say", Json{{"code", "PLM-ABC-DEF"}, {"reply_to", 1.5}}, "room=PLM-ABC-DEF"},
      {"pelmar_wait", Json{{"code", "PLM-ABC-DEF"}, {"reply_to", "4"}}, "room=PLM-ABC-DEF"},
      {"pelmar_leave", Json{{"code", "not a code"}}, "room=invalid"},
      {"pelmar_join", Json::array({"PLM-ABC-DEF"}), "room=invalid"},
  };
  // No bridge file is written and no room joined here, so the record depends only on the arguments
  // and the client's name.
  for (const auto& c : cases) {
    const auto event = audit_mcp_call(context_, c.tool, c.arguments);
    ASSERT_TRUE(event) << c.tool << " " << c.arguments.dump();
    EXPECT_EQ(event->action, c.tool);
    EXPECT_EQ(event->actor, AuditActor::mcp("Scout/1"));
    EXPECT_EQ(event->audit_class, AuditClass::read);
    EXPECT_EQ(event->detail, c.detail) << c.arguments.dump();
    EXPECT_FALSE(event->connection_id || event->connection_name || event->sql);
  }
  // This call belongs to no room, and audit_mcp_call gives no event for it.
  EXPECT_FALSE(audit_mcp_call(context_, "list_connections", Json::object()));
}

}  // namespace
}  // namespace pelmar
