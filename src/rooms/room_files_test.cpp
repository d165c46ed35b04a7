/*
 * Runs the room file store, the tombstones list, the settings switch and the connection rule
 * against a real temporary folder, checking what ends up on disk as well as what the calls return.
 * Most tests follow one path: save a room or plant raw bytes under a chosen name, call the store,
 * then compare the result, the captured standard error and the files left behind. Time is passed
 * in as a number for loading, so idle ages are exact, while purging is driven by changed file
 * times. The tests on special files, mounts and lock waits use Linux calls and /proc directly.
 */
#include "rooms/room_files.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/store/conversation_seal.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "atomic_file/test_folder.hpp"
#include "credentials/memory_store.hpp"
#include "records/connection_config.hpp"
#include "records/record_io.hpp"
#include "rooms/room_rules.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// In milliseconds, the unit of kRoomIdleCloseMs, so the tests can add idle spans to it directly.
constexpr std::int64_t kSavedAt = 1'700'000'000'000;
constexpr std::string_view kCodeA = "PLM-K7Q-4MX";
constexpr std::string_view kCodeB = "PLM-AAA-BBB";

// A room with one admitted agent. The tests find that agent, and its token, at members[2], so a
// change in how many members new_room puts in first shifts that index.
Room room_coded(std::string_view code, std::int64_t at = kSavedAt) {
  Room room = new_room(std::string(code), "c", "k", "main",
                       AiOptions{"sonnet", "low", 5, false, std::nullopt, std::nullopt, false}, at);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a Room.
  EXPECT_TRUE(admit_agent(room, "Bot", std::nullopt, at));
  return room;
}

// Member order matters: store_ is built from credentials_ and folder_, and its callback writes to
// told_, so those three are declared before it and outlive it.
class RoomFiles : public ::testing::Test {
 protected:
  MemoryCredentialStore credentials_;
  TestFolder folder_;
  std::vector<RoomFileNotice> told_;  // what the store told the windows
  RoomFileStore store_{rooms_folder(folder_.path()), std::make_shared<ConversationKeyCache>(credentials_),
                       [this](std::string id, std::string text) {
                         told_.push_back({std::move(id), std::move(text)});
                       }};
  // Several tests plant files with write_bytes before anything is saved, so the folder has to
  // exist from the start.
  void SetUp() override { fs::create_directories(store_.folder()); }
  fs::path file(std::string_view name) const { return store_.folder() / std::string(name); }
  // Drops the notices; a test that checks them calls load_room_files itself.
  std::vector<Room> load(std::int64_t now) { return load_room_files(store_, now).rooms; }
};

TEST_F(RoomFiles, ARoomReopensAfterARestartWithAgentsAwayAndNoTokens) {
  Room room = room_coded(kCodeA);
  ASSERT_TRUE(save_room_file(store_, room));
  const std::string sealed = read_bytes(file("PLM-K7Q-4MX.json"));
  // Quoted: the sealed text's base64 holds no quote, and may hold the three letters by chance.
  EXPECT_EQ(sealed.find("\"Bot\""), std::string::npos);
  // Also proves that the room had a token: searching for an empty string gives position 0, not
  // npos, and would fail here.
  EXPECT_EQ(sealed.find(room.members[2].token), std::string::npos);

  // One millisecond after saving is far inside the idle limit, so the room must come back open
  // with its messages unchanged.
  const std::vector<Room> loaded = load(kSavedAt + 1);
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_TRUE(loaded[0].is_open());
  EXPECT_EQ(loaded[0].messages, room.messages);
  for (const Member& member : loaded[0].members) {
    EXPECT_FALSE(member.active) << member.id;
    EXPECT_TRUE(member.token.empty()) << member.id;
  }
  // The decrypted document holds no token either.
  auto document = decrypt_conversation(store_.keys(), room_file_label(kCodeA), sealed);
  // Opened by hand under the label of its own code, so the check sees the stored text itself and
  // not what loading may have cleared from it.
  ASSERT_TRUE(document);
  EXPECT_EQ(document->find(room.members[2].token), std::string::npos);
}

TEST_F(RoomFiles, FilesThatDoNotOpenUnderTheirNameAreSkippedAndLeft) {
  ASSERT_TRUE(save_room_file(store_, room_coded(kCodeA)));
  ASSERT_TRUE(save_room_file(store_, room_coded(kCodeB, kSavedAt - 5)));
  // The file is intact, but its label holds the old code, so it must not open under the new name.
  fs::rename(file("PLM-K7Q-4MX.json"), file("PLM-222-333.json"));
  std::string altered = read_bytes(file("PLM-AAA-BBB.json"));
  // Another Base64 letter, so that the file still decodes and only its decryption fails.
  char& letter = altered[altered.find("\"data\":\"") + 9];
  // The searched text is 8 characters long, so +9 is the second character of the data. Choosing B
  // for an A, and A for anything else, makes sure that the byte really changes.
  letter = letter == 'A' ? 'B' : 'A';
  write_bytes(file("PLM-AAA-BBB.json"), altered);
  write_bytes(file("PLM-ZZZ-ZZZ.json"), "not an envelope");
  write_bytes(file("plm-k7q-4mx.json"), "ignored: not canonical");

  // Same folder, but keys from a separate credential store: the file is well formed and correctly
  // named, yet the fixture's store can't decrypt it.
  MemoryCredentialStore other_key;
  RoomFileStore other_store(store_.folder(), std::make_shared<ConversationKeyCache>(other_key));
  ASSERT_TRUE(save_room_file(other_store, room_coded("PLM-XYZ-XYZ")));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load(kSavedAt).empty());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const std::string undone = "A saved conversation could not be decrypted (wrong key, or the file was changed).";
  // Three causes, one message: a renamed file, changed bytes and a foreign key all fail at
  // decryption and read the same to the user.
  for (std::string_view name : {"PLM-222-333.json", "PLM-AAA-BBB.json", "PLM-XYZ-XYZ.json"}) {
    EXPECT_NE(lines.find("skipping agent room file " + std::string(name) + ": " + undone + "\n"), std::string::npos)
        << lines;
  }
  EXPECT_NE(lines.find("skipping agent room file PLM-ZZZ-ZZZ.json: A saved conversation is damaged.\n"),
            std::string::npos)
      << lines;
  // A name that is not a canonical code is passed over silently, without even a skip line.
  EXPECT_EQ(lines.find("plm-k7q-4mx"), std::string::npos);
  EXPECT_TRUE(fs::exists(file("PLM-AAA-BBB.json")));
}

TEST_F(RoomFiles, OpenRoomsIdleForMoreThanADayCloseOnLoading) {
  struct Case {
    std::int64_t idle;
    bool open;
  };
  // The limit itself still counts as open: 86,400,000 ms idle stays open, 86,400,001 ms closes.
  for (const Case c : {Case{kRoomIdleCloseMs, true}, Case{kRoomIdleCloseMs + 1, false}}) {
    Room room = room_coded(kCodeA);
    ASSERT_TRUE(save_room_file(store_, room));
    // Measured from the room's last activity, not from kSavedAt, so the idle span is exact
    // whatever time admission recorded.
    const std::vector<Room> loaded = load(room.last_activity_at + c.idle);
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].is_open(), c.open) << c.idle;
    if (!c.open) {
      EXPECT_EQ(loaded[0].messages.back().text, kIdleCloseNotice);
      // Rewritten closed: the next start loads it closed, with no second notice.
      const std::vector<Room> again = load(room.last_activity_at + 10 * kRoomIdleCloseMs);
      // Ten days later the messages are still equal, so the closing notice was stored once and not
      // appended again.
      EXPECT_EQ(again[0].messages, loaded[0].messages);
    }
  }
}

TEST_F(RoomFiles, PurgeGoesByFileTimeAndKeepsTombstones) {
  ASSERT_TRUE(save_room_file(store_, room_coded(kCodeA)));
  ASSERT_TRUE(save_room_file(store_, room_coded(kCodeB)));
  ASSERT_TRUE(add_tombstone(store_, kCodeA));
  write_bytes(file("plmk7q4mx.json"), "a code in another spelling");
  write_bytes(file("notes.json"), "not a room");
  // 31 days, one more than the 2,592,000 seconds (30 days) given to the purge below.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  for (std::string_view name : {"PLM-K7Q-4MX.json", "plmk7q4mx.json", "notes.json", "tombstones.json"}) {
    fs::last_write_time(file(name), old);
  }
  // Taking each lock leaves its .lock file behind, and the lock itself is let go at the end of the
  // statement, so the purge finds both files unheld.
  for (std::string_view name : {"PLM-K7Q-4MX.json", "PLM-AAA-BBB.json"})
    ASSERT_TRUE(atomic_file::lock_state_file(file(name)));
  // Two of the four aged files go: the canonical room and the one whose name spells a code
  // differently. notes.json and tombstones.json are just as old but stay, and PLM-AAA-BBB.json is
  // too recent.
  EXPECT_EQ(purge_room_files(store_, std::chrono::seconds(2'592'000)), 2U);
  EXPECT_FALSE(fs::exists(file("PLM-K7Q-4MX.json.lock"))) << "the purged room's lock";
  // Unheld too, but its room file still exists, so the lock file stays.
  EXPECT_TRUE(fs::exists(file("PLM-AAA-BBB.json.lock")));
  EXPECT_FALSE(fs::exists(file("PLM-K7Q-4MX.json")));
  EXPECT_FALSE(fs::exists(file("plmk7q4mx.json")));
  EXPECT_TRUE(fs::exists(file("PLM-AAA-BBB.json")));
  EXPECT_TRUE(fs::exists(file("notes.json")));
  // With the room file gone, the tombstone alone keeps the code from being issued again.
  EXPECT_TRUE(room_code_taken(store_, kCodeA));
}

TEST_F(RoomFiles, CodesOnceUsedStayTaken) {
  EXPECT_FALSE(room_code_taken(store_, kCodeA));
  // Never issued and without a file, but not canonical, so it may not be handed out.
  EXPECT_TRUE(room_code_taken(store_, "plm-k7q-4mx"));
  write_bytes(file("PLM-AAA-BBB.json"), "unreadable");
  // The file's presence is enough; its content need not open as a room.
  EXPECT_TRUE(room_code_taken(store_, kCodeB));
  ASSERT_TRUE(add_tombstone(store_, kCodeA));
  // Adding the same code again succeeds and changes nothing, so the list below holds it once.
  ASSERT_TRUE(add_tombstone(store_, kCodeA));
  EXPECT_EQ(read_bytes(file("tombstones.json")), R"(["PLM-K7Q-4MX"])");
  EXPECT_TRUE(room_code_taken(store_, kCodeA));
  // A code that is not canonical is refused here and in save_room_file, before it can become a
  // list entry or a file name.
  EXPECT_FALSE(add_tombstone(store_, "../x"));
  EXPECT_FALSE(save_room_file(store_, room_coded("plm-k7q-4mx")));
  EXPECT_FALSE(fs::exists(file("plm-k7q-4mx.json")));
}

TEST_F(RoomFiles, SettingsFileReadsAsOffUnlessItSaysOn) {
  struct Case {
    std::string_view text;
    bool enabled;
  };
  // An unknown key is ignored, while a repeated key, a wrong type or a missing field reads as off.
  // The array form counts when it holds exactly the one value: [true] is on, [] and [true,false]
  // are off.
  const Case cases[] = {
      {"{\n  \"enabled\": true\n}", true},
      {R"({"enabled":"yes"})", false},
      {"not json", false},
      {"{}", false},
      {R"({"enabled":true,"x":[1]})", true},
      {R"({"enabled":true,"enabled":true})", false},
      {"[true]", true},
      {"[]", false},
      {"[true,false]", false},
  };
  for (const Case& c : cases) {
    // Written afresh for each case, since a damaged file is moved aside by the read before.
    write_bytes(file("settings.json"), std::string(c.text));
    EXPECT_EQ(rooms_enabled(folder_.path()), c.enabled) << c.text;
  }
  // A missing file is off as well, so rooms stay off until someone turns them on.
  fs::remove(file("settings.json"));
  EXPECT_FALSE(rooms_enabled(folder_.path()));
  ASSERT_TRUE(save_room_settings(folder_.path(), RoomSettings{true}));
  EXPECT_EQ(read_bytes(file("settings.json")), "{\n  \"enabled\": true\n}");
}

// What stands at a room file's path may be anything: the start-up reading
// names it and goes on, never waiting on a pipe nor reading without end.
TEST_F(RoomFiles, OddThingsNamedLikeRoomFilesAreSkippedWithTheirReason) {
  // One good room among the odd entries shows that a skipped entry does not end the loading.
  ASSERT_TRUE(save_room_file(store_, room_coded(kCodeA)));
  struct Case {
    std::string_view name;
    std::string_view reason;
  };
  const Case cases[] = {
      {"PLM-AAA-BBB.json", "it is a folder"},
      {"PLM-CCC-DDD.json", "it is a named pipe"},
      {"PLM-EEE-FFF.json", "it is larger than a room can be"},
  };
  fs::create_directory(file(cases[0].name));
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(file(cases[1].name).c_str(), 0600), 0);
  write_bytes(file(cases[2].name), "");
  // Sets the length to 161 MiB (168,820,736 bytes) without writing that much data.
  fs::resize_file(file(cases[2].name), 161U << 20U);

  ::testing::internal::CaptureStderr();
  const std::vector<Room> loaded = load(kSavedAt);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_EQ(loaded[0].code, kCodeA);
  for (const Case& c : cases) {
    const std::string line = "skipping agent room file " + std::string(c.name) + ": " + std::string(c.reason) + "\n";
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_TRUE(fs::exists(file(c.name))) << c.name;
  }
}

// A damaged list or switch is not read as empty and then written over: its
// bytes are kept aside under a name the message gives.
// The rooms folder made read-only under the test (a bind mount, which needs
// root): the room still comes back closed, and the window hears that its file
// still says open.
TEST_F(RoomFiles, AnIdleClosingThatCantBeSavedIsToldToTheWindows) {
  const Room room = room_coded(kCodeA);
  ASSERT_TRUE(save_room_file(store_, room));
  const std::string folder = store_.folder().string();
  // Binding the folder onto itself makes it a mount of its own, so it can turn read-only without
  // touching the file system around it. Permission bits would not do, since root may write past
  // them.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  }
  // Undoes the mount on every way out, including a failed ASSERT, and before the fixture removes
  // its folder. MNT_DETACH lets it succeed even while something still uses the mount.
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{folder};
  // A second call is needed because Linux ignores the read-only flag on the call that creates a
  // bind mount.
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  ::testing::internal::CaptureStderr();
  const LoadedRooms loaded = load_room_files(store_, room.last_activity_at + kRoomIdleCloseMs + 1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.rooms.size(), 1U);
  EXPECT_FALSE(loaded.rooms[0].is_open());
  ASSERT_EQ(loaded.notices.size(), 1U);
  EXPECT_EQ(loaded.notices[0].id, "room-closing:PLM-K7Q-4MX");
  // The reason in brackets is the system's own text for the failed write, so the user learns why
  // the save failed.
  EXPECT_EQ(loaded.notices[0].text, "Agent room PLM-K7Q-4MX was idle for a day and is closed now, but its file, " +
                                        file("PLM-K7Q-4MX.json").string() +
                                        ", could not be saved (Read-only file system), so another Pelmar on this data "
                                        "folder still shows it open. Make the rooms folder writable; Pelmar closes it "
                                        "again at the next start.");
}

TEST_F(RoomFiles, DamagedTombstonesAndSettingsAreKeptAsideWithAMessage) {
  struct Case {
    std::string_view file;
    std::string bytes;
  };
  // Cut-off JSON, a byte that is not valid UTF-8, and a list that is valid JSON but 16 MiB and 2
  // bytes long: each counts as damaged. The settings rows are cut-off JSON and a value of the
  // wrong type.
  const Case cases[] = {
      {"tombstones.json", R"(["PLM-K7Q-4MX",)"},
      {"tombstones.json", "[\"PLM-K7Q-4MX\xff\"]"},
      {"tombstones.json", std::string(16U << 20U, ' ') + "[]"},
      {"settings.json", "{\"enabled\":tru"},
      {"settings.json", R"({"enabled":"yes"})"},
  };
  for (const Case& c : cases) {
    // Empties the folder so that a copy set aside by an earlier case is not counted in this one.
    for (const auto& entry : fs::directory_iterator(store_.folder())) fs::remove_all(entry.path());
    told_.clear();
    write_bytes(file(c.file), c.bytes);
    ::testing::internal::CaptureStderr();
    if (c.file == "tombstones.json") {
      // This first read sets the damaged list aside, so the add below starts a new list holding
      // just its own code.
      EXPECT_FALSE(room_code_taken(store_, kCodeB)) << c.file;
      ASSERT_TRUE(add_tombstone(store_, kCodeB));
      EXPECT_EQ(read_bytes(file(c.file)), R"(["PLM-AAA-BBB"])");
    } else {
      EXPECT_FALSE(rooms_enabled(folder_.path()));
      EXPECT_FALSE(fs::exists(file(c.file)));
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(store_.folder())) {
      if (entry.path().filename().string().starts_with(std::string(c.file) + ".damaged-")) kept.push_back(entry.path());
    }
    // Exactly one copy, although the tombstones branch touches the list twice: the second call
    // finds no damage left to set aside.
    ASSERT_EQ(kept.size(), 1U) << c.file;
    EXPECT_EQ(read_bytes(kept[0]), c.bytes) << c.file;
    EXPECT_NE(lines.find(file(c.file).string() + " is damaged ("), std::string::npos) << lines;
    EXPECT_NE(lines.find("its bytes are kept in " + kept[0].string()), std::string::npos) << lines;
    // The settings' own notice is the hub's; the tombstones' is the store's, said once.
    if (c.file == "tombstones.json") {
      ASSERT_EQ(told_.size(), 1U);
      EXPECT_EQ(told_[0].id, kRoomTombstonesNotice);
      EXPECT_TRUE(told_[0].text.starts_with("The list of agent room codes given out before was damaged ("))
          << told_[0].text;
      EXPECT_NE(told_[0].text.find("its bytes are kept in " + kept[0].string() + "."), std::string::npos)
          << told_[0].text;
    } else {
      EXPECT_TRUE(told_.empty());
    }
  }
}

// Whether /proc/locks shows a lock request waiting on `file`.
bool lock_waited_on(const fs::path& file) {
  struct stat held {};
  // No lock file yet means nobody can be waiting on it.
  if (::stat(file.c_str(), &held) != 0) return false;
  // Builds the device and inode as /proc/locks prints them, e.g. " 08:01:1234 " for device 8:1.
  // The spaces at both ends keep inode 1234 from matching 12345.
  const std::string id = fmt::format(" {:02x}:{:02x}:{} ", major(held.st_dev), minor(held.st_dev), held.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // The kernel marks a blocked request with "->"; the holder's own line has the same device and
    // inode but no arrow.
    if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

// Another instance on the data folder finds the list damaged and writes it
// anew with the code it gives out, while this one starts: the start-up read
// and the taken-code check wait for its lock, so neither sets its list aside
// and the code stays taken.
TEST_F(RoomFiles, TombstoneReadsWaitForAnotherInstancesWrite) {
  struct Case {
    std::string_view what;
    std::function<bool(const RoomFileStore&)> sees_code;
  };
  const Case cases[] = {
      {"the start-up read",
       [](const RoomFileStore& store) { return load_tombstones(store) == std::vector<std::string>{"PLM-K7Q-4MX"}; }},
      {"the taken-code check", [](const RoomFileStore& store) { return room_code_taken(store, kCodeA); }},
  };
  // A separate store has its own tombstone mutex, so only the file's lock can hold it back, as
  // with another process. It gets no keys because the list is plain JSON.
  const RoomFileStore starting(store_.folder(), std::shared_ptr<ConversationKeyCache>());
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(store_.folder())) fs::remove_all(entry.path());
    // Starts damaged, so a read that did not wait would set this list aside and lose the code.
    write_bytes(file("tombstones.json"), R"(["PLM-K7Q-4MX",)");
    ::testing::internal::CaptureStderr();
    // Declared outside the block: the future of std::async waits for its task when destroyed, and
    // that task can't finish until the lock inside the block is released.
    std::future<bool> seen;
    {
      auto writing = atomic_file::lock_state_file(file("tombstones.json"));
      ASSERT_TRUE(writing) << writing.error().message;
      // The async policy is required. A deferred task would not start before get(), and the loop
      // below would never end.
      seen = std::async(std::launch::async, [&] { return c.sees_code(starting); });
      // Until the read waits on the lock, or has ended without it.
      while (!lock_waited_on(atomic_file::lock_path(file("tombstones.json"))) &&
             seen.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::yield();
      }
      // Written while the lock is still held and the reader is waiting, so the reader's first look
      // at the list is the repaired one.
      write_bytes(file("tombstones.json"), R"(["PLM-K7Q-4MX"])");
    }
    EXPECT_TRUE(seen.get()) << c.what;
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(file("tombstones.json")), R"(["PLM-K7Q-4MX"])") << c.what;
  }
}

// When the list can't be read at all, no code counts as free and none is
// added over it; a switch that can't be read is off.
TEST_F(RoomFiles, UnreadableTombstonesTakeEveryCodeAndSettingsReadOff) {
  // A folder can't be read as a list, which differs from damage: nothing is set aside and no empty
  // list takes its place.
  fs::create_directory(file("tombstones.json"));
  ASSERT_EQ(::mkfifo(file("settings.json").c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // Never issued, yet taken: with the list unknown, handing out a code could repeat an old one.
  EXPECT_TRUE(room_code_taken(store_, kCodeA));
  EXPECT_FALSE(add_tombstone(store_, kCodeA));
  EXPECT_FALSE(rooms_enabled(folder_.path()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find(file("tombstones.json").string() + " can't be read: it is a folder"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(file("settings.json").string() + " can't be read: it is a named pipe"), std::string::npos)
      << lines;
}

TEST(RoomsAllowed, TheSwitchThenTheConnectionDecide) {
  struct Case {
    bool enabled;
    std::optional<bool> agent_rooms;
    bool production;
    std::optional<std::string_view> refusal;
  };
  // The switch comes first: off refuses even a connection that allows rooms. Then the connection's
  // own choice wins, so an explicit true permits production. Only when it is unset does production
  // decide: refused there, allowed elsewhere.
  const Case cases[] = {
      {false, true, false, "Agent rooms are off — turn them on in Settings → AI agents."},
      {true, false, false, "Agent rooms are off for this connection (Settings → AI agents)."},
      {true, std::nullopt, true,
       "Agent rooms aren't allowed on production connections unless you turn them on for this connection "
       "(Settings → AI agents)."},
      {true, std::nullopt, false, std::nullopt},
      {true, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    ConnectionConfig connection;
    connection.is_production = c.production;
    connection.assistant.agent_rooms = c.agent_rooms;
    const auto refusal = check_rooms_allowed(c.enabled, connection);
    EXPECT_EQ(refusal, c.refusal ? std::optional<std::string>(*c.refusal) : std::nullopt);
  }
}

}  // namespace
}  // namespace pelmar
