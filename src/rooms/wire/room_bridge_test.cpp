#include "rooms/wire/room_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;

RoomHandlers no_rooms() {
  return {
      [](std::string_view) { return false; },
      [](const RoomRequest&, std::stop_token) -> Expected<nlohmann::json, std::string> { return nlohmann::json(); }};
}

TEST(RoomBridgeFile, EachStartWritesItsOwnAndOnlyItsOwnIsRemovedAtExit) {
  const TestFolder dir;
  const fs::path file = dir.path() / kBridgeFileName;
  remove_own_bridge_file(dir.path(), random_hex_token());  // nothing there: nothing happens

  auto first = start_room_endpoint(dir.path(), no_rooms());
  ASSERT_TRUE(first) << first.error();
  auto bridge = record::read_text<Bridge>(read_bytes(file));
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->url, "http://" + first->endpoint->address());
  EXPECT_EQ(bridge->token, first->token);
  EXPECT_TRUE(is_hex64(bridge->token));
  EXPECT_EQ(bridge->pid, static_cast<std::uint32_t>(::getpid()));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  auto second = start_room_endpoint(dir.path(), no_rooms());
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);
  remove_own_bridge_file(dir.path(), first->token);  // the second instance's file stays
  EXPECT_TRUE(fs::exists(file));

  std::string near = second->token;
  near.back() = near.back() == 'a' ? 'b' : 'a';
  for (const std::string& other : {near, second->token + "0", std::string()}) {
    remove_own_bridge_file(dir.path(), other);
    EXPECT_TRUE(fs::exists(file)) << other;
  }
  remove_own_bridge_file(dir.path(), second->token);
  EXPECT_FALSE(fs::exists(file));
}

TEST(RoomBridgeFile, AFileEditedByHandStays) {
  const TestFolder dir;
  auto started = start_room_endpoint(dir.path(), no_rooms());
  ASSERT_TRUE(started);
  const fs::path file = dir.path() / kBridgeFileName;
  for (const std::string& edited : {std::string("not json"), read_bytes(file) + " {}"}) {
    std::ofstream(file) << edited;
    remove_own_bridge_file(dir.path(), started->token);
    EXPECT_TRUE(fs::exists(file)) << edited;
  }
}

std::optional<std::string> file_token(const fs::path& file) {
  auto bridge = record::read_text<Bridge>(read_bytes(file));
  if (!bridge) return std::nullopt;
  return bridge->token;
}

bool eventually_token(const fs::path& file, const std::string& token) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_token(file) == token) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A second desktop instance on the same data folder, in a process of its
// own: it writes its bridge, gives its token on `ready`, and on 'n' from
// `command` leaves as at a normal exit; else it waits for a signal.
pid_t start_second_instance(const fs::path& dir, int ready, int command) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  auto started = start_room_endpoint(dir, no_rooms());
  if (!started) ::_exit(3);
  leave_bridge_on_termination(dir, *started);
  if (::write(ready, started->token.data(), started->token.size()) != 64) ::_exit(4);
  char told = 0;
  if (::read(command, &told, 1) == 1 && told == 'n') {
    leave_bridge(dir, *started);
    ::_exit(0);
  }
  for (;;) ::pause();
}

// However the other instance ends (its exit, SIGTERM, SIGKILL), the bridge
// file comes back to the one still running; while both run, the newer keeps it.
TEST(RoomBridgeFile, AfterEitherInstanceEndsAgentsReachTheOther) {
  const TestFolder dir;
  const fs::path file = dir.path() / kBridgeFileName;
  auto own = start_room_endpoint(dir.path(), no_rooms());
  ASSERT_TRUE(own) << own.error();
  keep_bridge_file(dir.path(), *own, {}, std::chrono::milliseconds(50));
  struct Case {
    std::string_view ending;
    int signal_number;  // 0: a normal exit
  };
  for (const Case c : {Case{"exit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.ending);
    int ready[2];
    int command[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(command), 0);
    const pid_t other = start_second_instance(dir.path(), ready[1], command[0]);
    ASSERT_GT(other, 0);
    std::string other_token(64, '\0');
    ASSERT_EQ(::read(ready[0], other_token.data(), other_token.size()), 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(file_token(file), other_token) << "a live instance's file is left to it";

    if (c.signal_number == 0) {
      ASSERT_EQ(::write(command[1], "n", 1), 1);
    } else {
      ASSERT_EQ(::kill(other, c.signal_number), 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    if (c.signal_number == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    }
    // Only a kill leaves the ended instance's file behind.
    if (c.signal_number != SIGKILL) {
      EXPECT_NE(file_token(file), other_token);
    }
    EXPECT_TRUE(eventually_token(file, own->token));
    for (int end : {ready[0], ready[1], command[0], command[1]}) ::close(end);
  }

  // Bytes that are no bridge are kept aside, and the file is this run's again.
  std::ofstream(file) << "not a bridge";
  EXPECT_TRUE(eventually_token(file, own->token));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(kBridgeFileName) + ".damaged-")) kept.push_back(read_bytes(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"not a bridge"});

  // Leaving stops the keeper: the file goes and stays gone.
  leave_bridge(dir.path(), *own);
  EXPECT_FALSE(fs::exists(file));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(file));
}

// What the keeper told the windows, waited for as it comes.
class ToldNotices {
 public:
  BridgeNotice tell() {
    return [this](std::string text) {
      std::lock_guard held(mutex_);
      told_.push_back(std::move(text));
      changed_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return told_.size() >= count; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> told_;
};

// The keeper may write its file again between the listing of the folder and
// the folder's removal; it never makes the folder itself.
void remove_while_kept(const fs::path& folder) {
  for (int attempt = 0; attempt < 1000 && fs::exists(folder); ++attempt) {
    std::error_code error;
    fs::remove_all(folder, error);
  }
  ASSERT_FALSE(fs::exists(folder));
}

// A file the keeper can't write again is told to the windows, and told again
// when it fails anew after a write succeeded (the user may have dismissed it).
TEST(RoomBridgeFile, AFileThatCantBeWrittenAgainIsToldToTheWindows) {
  const TestFolder dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  auto own = start_room_endpoint(data, no_rooms());
  ASSERT_TRUE(own) << own.error();
  ToldNotices notices;
  ::testing::internal::CaptureStderr();
  keep_bridge_file(data, *own, notices.tell(), std::chrono::milliseconds(20));
  remove_while_kept(data);  // nowhere to write the file again
  const std::string said = notices.wait_for(1).at(0);
  EXPECT_EQ(said, "Agents on this computer can't reach agent rooms: Pelmar could not write the bridge file " +
                      (data / kBridgeFileName).string() +
                      " again (No such file or directory). Make the data folder writable; Pelmar keeps trying.");
  fs::create_directory(data);
  EXPECT_TRUE(eventually_token(data / kBridgeFileName, own->token));
  remove_while_kept(data);
  EXPECT_EQ(notices.wait_for(2).at(1), said);
  leave_bridge(data, *own);
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace pelmar
