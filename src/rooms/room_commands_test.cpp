/*
 * Drives the room commands the way a window does: JSON arguments go in through a TestApp, and the
 * JSON reply, the hub's rooms, the host's events, the audit log and the files on disk are checked
 * afterwards. Some tests set up the hub or the files directly, where no command leads to the state
 * they need. Others start a second process or a fresh hub on the same data folder, to see what
 * instances share through files. One mounts a small disk over the rooms folder and is skipped
 * where that isn't allowed.
 */
#include "rooms/room_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit/audit_reader.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/test_app.hpp"
#include "helpers/unique_fd.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_files.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_rules.hpp"
#include "rooms/room_test_support.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using room_test::exit_status_of;
using room_test::kConversation;
using room_test::profile;
using room_test::run_second_instance;

// HubFixture is a base, so its hub, host and data folder are built before app_ and outlive it, and
// the constructor can hand them to the app. The connection store stands on the same data folder,
// so rooms_create finds the profiles a test has saved there.
class RoomCommands : public ::testing::Test, protected room_test::HubFixture {
 protected:
  RoomCommands() {
    app_.states().manage(hub);
    app_.states().manage(std::make_shared<ConnectionStore>(data_dir()));
  }
  // Keeps the reply in last_, so rejected() speaks of the latest call and must be asked before the
  // next one. The window defaults to main, which thereby owns the rooms made by create().
  Json call(std::string_view name, const Json& arguments, std::string_view window = "main") {
    last_ = app_.call(name, arguments.dump(), window);
    return Json::parse(last_.json);
  }
  bool rejected() const { return last_.outcome == Reply::Outcome::rejected; }
  static Json options_json(std::string_view model = "sonnet") {
    return {{"model", model}, {"effort", "low"}, {"maxRows", 100}};
  }
  Json create(std::string_view conversation = kConversation) {
    return call("rooms_create",
                {{"conversationId", conversation}, {"connectionId", "conn-1"}, {"options", options_json()}});
  }
  bool rejected_create(std::string_view conversation) {
    (void)create(conversation);
    return rejected();
  }
  std::vector<audit::Record> audit_records(std::string_view action) {
    auto records = audit::read_audit_records(data_dir() / "audit", std::nullopt,
                                             [&](const audit::Record& record) { return record.action == action; });
    return records ? *records : std::vector<audit::Record>{};
  }

  TestApp app_{room_commands()};
  Reply last_;
};

TEST_F(RoomCommands, CreationRefusesBadInputWithTheRightSentence) {
  ConnectionConfig production = profile("prod");
  production.is_production = true;
  // With rooms allowed on this production profile, check_rooms_allowed has nothing against it, and
  // the refusal expected below comes from the rule about the assistant.
  production.assistant.agent_rooms = true;
  save_profiles({profile(), production});
  struct Case {
    std::string conversation;
    std::string connection;
    std::string model;
    std::string message;
  };
  // The cases follow the order of the checks in rooms_create, and each is right up to the check it
  // should fail. An id in upper case isn't canonical, and the model is compared exactly, so Sonnet
  // isn't sonnet.
  const std::vector<Case> cases = {
      {"C0FFEE00-0000-4000-8000-000000000001", "conn-1", "sonnet", "Invalid conversation id."},
      {std::string(kConversation), "conn-1", "Sonnet", "Unknown model Sonnet"},
      {std::string(kConversation), "gone", "sonnet", "This connection no longer exists."},
      {std::string(kConversation), "prod", "opus",
       "“Orders” is a production connection. Allow the assistant on it first (edit the connection → Assistant)."},
  };
  for (const Case& c : cases) {
    const Json reply =
        call("rooms_create",
             {{"conversationId", c.conversation}, {"connectionId", c.connection}, {"options", options_json(c.model)}});
    EXPECT_TRUE(rejected()) << c.message;
    EXPECT_EQ(reply["message"], c.message);
    EXPECT_EQ(reply["kind"], "queryError");
  }
  EXPECT_TRUE(hub->room_codes_of_conversation(kConversation).empty());
}

TEST_F(RoomCommands, ARoomIsCreatedOnceAndPostedToByItsOwnerOnly) {
  const Json room = create();
  ASSERT_FALSE(rejected()) << room;
  const std::string code = room["code"];
  EXPECT_EQ(room.contains("ownerLabel") || room.contains("options") || room.contains("answers"), false);
  const std::size_t events = host->events().size();
  EXPECT_EQ(create()["code"], code);
  EXPECT_EQ(host->events().size(), events);

  EXPECT_EQ(call("rooms_post", {{"code", code}, {"text", "hello"}}), Json(1));
  // assistant-main counts as the window main, so it may post to main's room.
  EXPECT_EQ(call("rooms_post", {{"code", code}, {"text", "hi"}}, "assistant-main"), Json(2));
  // First a window that isn't the owner, then the owner with the code less its hyphens:
  // PLM-K7Q-4MX becomes PLMK7Q4MX, which parses but isn't canonical. Both get the same sentence,
  // so the answer doesn't tell a window whether another's room exists.
  for (const auto& [typed, window] : std::vector<std::pair<std::string, std::string>>{
           {code, "other"}, {code.substr(0, 3) + code.substr(4, 3) + code.substr(8), "main"}}) {
    const Json refused = call("rooms_post", {{"code", typed}, {"text", "x"}}, window);
    EXPECT_TRUE(rejected());
    EXPECT_EQ(refused["message"], "No open room with that code.");
  }
  EXPECT_EQ(call("rooms_send_draft", {{"code", code}, {"text", "drafted"}}), Json(3));
  const Json empty = call("rooms_post", {{"code", code}, {"text", "  "}});
  EXPECT_EQ(empty["message"], "The message is empty.");

  const auto posts = audit_records("room_post");
  // Two accepted posts and the blank one make three. The two refused for their window or code
  // ended at the ownership check, before an audit record was begun, and the draft counts as
  // room_send.
  ASSERT_EQ(posts.size(), 3U);
  EXPECT_EQ(posts[0].detail, "room=" + code + ", conversation=" + std::string(kConversation));
  EXPECT_EQ(std::ranges::count(posts, AuditOutcome::error, &audit::Record::outcome), 1);
  EXPECT_EQ(audit_records("room_send").size(), 1U);
  const Room stored = *hub->room_by_code(code);
  EXPECT_EQ(stored.messages[2].from, "pelmar");
  EXPECT_EQ(stored.messages[2].kind, MsgKind::info);
}

TEST_F(RoomCommands, ClosingTwiceAndMovingToAnotherConnection) {
  const std::string code = create()["code"];
  EXPECT_EQ(call("rooms_close", {{"code", code}}), Json(nullptr));
  // Closing a closed room succeeds and must not add a second closing message.
  EXPECT_EQ(call("rooms_close", {{"code", code}}), Json(nullptr));
  const Room closed = *hub->room_by_code(code);
  EXPECT_EQ(std::ranges::count(closed.messages, std::string("Room closed by the user."), &RoomMessage::text), 1);
  const Json refused = call("rooms_post", {{"code", code}, {"text", "late"}});
  EXPECT_EQ(refused["message"], "No open room with that code.");
  EXPECT_TRUE(audit_records("room_post").empty());
  EXPECT_EQ(call("rooms_state", {{"conversationId", kConversation}})["closedAt"], closed.closed_at.value());

  save_profiles({profile(), profile("conn-2")});
  const std::string first = create()["code"];
  const Json moved = call("rooms_create",
                          {{"conversationId", kConversation}, {"connectionId", "conn-2"}, {"options", options_json()}});
  EXPECT_NE(moved["code"], first);
  EXPECT_EQ(hub->room_by_code(first)->messages.back().text, "Room closed: the session moved to another connection.");
}

// Another desktop instance on the data folder creates the chat's room, with
// its own commands, once `go` has a byte; it exits 0 when a room was answered.
pid_t create_in_second_instance(const room_test::HubFixture& fixture, std::string conversation, int go) {
  return run_second_instance(fixture, [conversation, go](AgentRoomHub& second) {
    TestApp app{room_commands()};
    app.states().manage(second.shared_from_this());
    app.states().manage(std::make_shared<ConnectionStore>(second.data_dir()));
    char byte = 0;
    // The child waits here until the parent writes a byte. Exit status 2 means the byte didn't
    // come and 3 that the command was refused, so a failing test tells the two apart.
    if (::read(go, &byte, 1) != 1) return 2;
    const Json options = {{"model", "sonnet"}, {"effort", "low"}, {"maxRows", 100}};
    const Reply reply =
        app.call("rooms_create",
                 Json{{"conversationId", conversation}, {"connectionId", "conn-1"}, {"options", options}}.dump());
    return reply.outcome == Reply::Outcome::rejected ? 3 : 0;
  });
}

std::vector<Room> open_rooms_on_disk(room_test::HubFixture& fixture, std::string_view conversation) {
  std::vector<Room> open;
  // Reads the files themselves, so a room counts even when no hub here has loaded it. The loading
  // also closes idle rooms, but those of these tests are too fresh for that.
  for (Room& room : load_room_files(fixture.hub->files(), now_ms()).rooms) {
    if (room.conversation_id == conversation && room.is_open()) open.push_back(std::move(room));
  }
  return open;
}

// Two instances on one data folder create a room for one chat, at once and
// one after the other: the chat has one open room, and the next run shows it.
TEST_F(RoomCommands, TwoInstancesCreatingARoomForOneChatLeaveOneOpen) {
  // Rounds 0 to 9 race, and round 10 runs one after the other. Each has a chat of its own, with
  // ids ending in 100 to 110, so an earlier round's room can't satisfy a later one.
  for (int round = 0; round < 11; ++round) {
    const bool at_once = round < 10;
    const std::string conversation = fmt::format("c0ffee00-0000-4000-8000-{:012}", 100 + round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // In the last round this instance's room is finished before the other starts, so the other has
    // to answer with it rather than make one of its own.
    if (!at_once) {
      EXPECT_FALSE(rejected_create(conversation)) << "round " << round;
    }
    const pid_t other = create_in_second_instance(*this, conversation, go[0]);
    ASSERT_GT(other, 0);
    ::close(go[0]);
    // Frees the child. In a racing round this instance creates right after, so either side may get
    // the creation lock first, and both must be answered with a room.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    if (at_once) {
      EXPECT_FALSE(rejected_create(conversation)) << "round " << round;
    }
    // The child must have ended before the files are counted, or its room might still be on its
    // way to the disk.
    ASSERT_EQ(exit_status_of(other), 0) << "round " << round;
    EXPECT_EQ(open_rooms_on_disk(*this, conversation).size(), 1U) << "round " << round;
  }

  // The next run shows the chat's one open room, here and for the chat made the other way.
  for (std::string_view conversation :
       {"c0ffee00-0000-4000-8000-000000000100", "c0ffee00-0000-4000-8000-000000000110"}) {
    const std::vector<Room> open = open_rooms_on_disk(*this, conversation);
    ASSERT_EQ(open.size(), 1U);
    // A new hub on the same folder stands for the next start of the program: it knows the rooms
    // that load_rooms reads from the files.
    auto next_run = new_room_hub(
        data_dir(), keys, host, [] { return generate_room_code(); }, audit_log);
    next_run->load_rooms();
    TestApp app{room_commands()};
    app.states().manage(next_run);
    const Json shown = Json::parse(app.call("rooms_state", Json{{"conversationId", conversation}}.dump()).json);
    EXPECT_EQ(shown["code"], open[0].code) << shown;
    EXPECT_TRUE(shown["closedAt"].is_null()) << shown;
    next_run->stop_workers();
  }
}

// A data folder from before: one chat with two open rooms. The next run
// keeps the newer open and shows it; the older is closed, saying why.
TEST_F(RoomCommands, AChatWithTwoOpenRoomsOnDiskKeepsTheNewerOpen) {
  // Both rooms are written straight to disk, since rooms_create wouldn't leave a second one open.
  // Their times lie 1000 ms apart, which makes this one the older.
  Room older = new_room(generate_room_code(), std::string(kConversation), "conn-1", "main", room_test::sonnet(),
                        now_ms() - 1000);
  Room newer =
      new_room(generate_room_code(), std::string(kConversation), "conn-1", "main", room_test::sonnet(), now_ms());
  ASSERT_TRUE(save_room_file(hub->files(), older));
  ASSERT_TRUE(save_room_file(hub->files(), newer));
  auto next_run = new_room_hub(
      data_dir(), keys, host, [] { return generate_room_code(); }, audit_log);
  next_run->load_rooms();
  const std::vector<Room> open = open_rooms_on_disk(*this, kConversation);
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0].code, newer.code);
  EXPECT_EQ(next_run->room_by_code(older.code)->messages.back().text,
            "Room closed: a newer room of this chat is open.");
  TestApp app{room_commands()};
  app.states().manage(next_run);
  EXPECT_EQ(Json::parse(app.call("rooms_state", Json{{"conversationId", kConversation}}.dump()).json)["code"],
            newer.code);
  next_run->stop_workers();
}

TEST_F(RoomCommands, TheStateMovesToTheCallerOnlyWhenTheOwnerWindowIsGone) {
  const std::string code = create()["code"];
  EXPECT_EQ(call("rooms_state", {{"conversationId", kConversation}}, "second"), Json(nullptr));
  EXPECT_EQ(call("rooms_state", {{"conversationId", kConversation}}, "assistant-main")["code"], code);
  // From here the host reports second as the open window, so main counts as gone and rooms_state
  // moves the room to the caller.
  host->open_window = "second";
  EXPECT_EQ(call("rooms_state", {{"conversationId", kConversation}}, "second")["code"], code);
  EXPECT_EQ(hub->room_by_code(code)->owner_label, "second");
  EXPECT_EQ(call("rooms_state", {{"conversationId", "c0ffee00-0000-4000-8000-00000000000f"}}), Json(nullptr));
}

TEST_F(RoomCommands, TheSwitchIsAuditedOnlyWhenItChangesAndClosesRooms) {
  EXPECT_EQ(call("rooms_settings", Json::object()), Json({{"enabled", true}}));
  // Setting the value it already has writes no audit record; the later change from true to false
  // writes exactly one and closes the open room.
  EXPECT_EQ(call("rooms_set_settings", {{"settings", {{"enabled", true}}}}), Json({{"enabled", true}}));
  EXPECT_TRUE(audit_records("rooms_settings").empty());
  const std::string code = create()["code"];
  EXPECT_EQ(call("rooms_set_settings", {{"settings", {{"enabled", false}}}}), Json({{"enabled", false}}));
  const auto records = audit_records("rooms_settings");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].detail, "enabled true→false");
  EXPECT_EQ(hub->room_by_code(code)->messages.back().text, "Rooms were turned off for this connection");
  const Json refused = create();
  EXPECT_EQ(refused["message"], "Agent rooms are off — turn them on in Settings → AI agents.");
}

TEST_F(RoomCommands, ContinueLiftsThePauseAndRestartsTheCount) {
  const std::string code = create()["code"];
  // Sets the pause directly, with twenty answers stamped at the present time, so no agent has to
  // answer twenty times first. Continuing must clear both.
  ASSERT_TRUE(hub->update_room(code, [](Room& room) {
    room.paused = std::string(kHourPause);
    room.answers.assign(20, now_ms());
    return true;
  }));
  EXPECT_EQ(call("rooms_continue", {{"code", code}}), Json(nullptr));
  EXPECT_FALSE(hub->room_by_code(code)->paused);
  EXPECT_EQ(call("rooms_state", {{"conversationId", kConversation}})["answersThisHour"], 0);
}

// The rooms folder on a small disk (a 64 KiB tmpfs, which needs root to
// mount) that fills up or turns read-only: the owner's post and an agent's
// say are answered with the failure, and neither is kept nor shown.
TEST_F(RoomCommands, APostThatCanNotBeSavedIsRefusedAndNotShown) {
  const std::filesystem::path disk = hub->files().folder();
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
  }
  // Declared before the assertions that can leave the test early, so the mount is undone on those
  // ways out too. MNT_DETACH takes it off the tree even while files on it are still open.
  struct Unmount {
    std::filesystem::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{disk};
  // The settings file lies in the folder that the mount has just covered. Without a new one rooms
  // would count as off, and create() would be refused.
  ASSERT_TRUE(save_room_settings(data_dir(), RoomSettings{true}));
  const std::string code = create()["code"];
  ASSERT_FALSE(rejected());
  // Joined while the disk still takes writes, so the later refusals come from the message and not
  // from joining.
  auto joined = handle_room_op(*hub, RoomJoinRequest{code, "Bot", std::nullopt, "test"});
  ASSERT_TRUE(joined) << joined.error();
  const std::string member = (*joined)["member"];

  const auto fill_disk = [&] {
    const UniqueFd filler(::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::array<char, 4096> block{};
    // Writes blocks of 4096 bytes until one fails. 64 KiB holds sixteen at most, so the loop ends
    // soon, with no space left for saving a room.
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  };
  const auto make_read_only = [&] {
    // The filler goes first: it can't be removed from a read-only disk, and a disk still full
    // could give another reason than the one expected.
    std::filesystem::remove(disk / "filler");
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  };
  struct Case {
    std::string_view disk;
    std::function<void()> make;
    std::string reason;
  };
  // A read-only disk refuses the room file's lock before the save.
  const Case cases[] = {{"full", fill_disk, "No space left on device"},
                        {"read-only", make_read_only,
                         "Could not lock " + (disk / (code + ".json.lock")).string() + ": Read-only file system"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    c.make();
    // Taken anew for each case, once the disk is spoiled, so a trace of either refused message
    // shows as a difference below.
    const Room before = *hub->room_by_code(code);
    const std::size_t events = host->events().size();
    const std::string refusal = "Pelmar couldn't save room " + code + ": " + c.reason;

    const Json posted = call("rooms_post", {{"code", code}, {"text", "kept?"}});
    EXPECT_TRUE(rejected()) << posted;
    EXPECT_EQ(posted["message"], refusal);
    auto said = handle_room_op(*hub, RoomSayRequest{code, member, "kept?", std::nullopt, std::nullopt, "test"});
    ASSERT_FALSE(said) << *said;
    EXPECT_EQ(said.error(), refusal);

    EXPECT_EQ(*hub->room_by_code(code), before);
    EXPECT_EQ(host->events().size(), events);
  }
}

}  // namespace
}  // namespace pelmar
