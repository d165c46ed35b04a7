#include "rooms/wire/room_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("pelmar-bridge-" + random_hex_token().substr(0, 12));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

RoomHandlers no_rooms() {
  return {[](std::string_view) { return false; },
          [](const RoomRequest&) -> Expected<nlohmann::json, std::string> { return nlohmann::json(); }};
}

TEST(RoomBridgeFile, EachStartWritesItsOwnAndOnlyItsOwnIsRemovedAtExit) {
  const TempDir dir;
  const fs::path file = dir.path / kBridgeFileName;
  remove_own_bridge_file(dir.path, random_hex_token());  // nothing there: nothing happens

  auto first = start_room_endpoint(dir.path, no_rooms());
  ASSERT_TRUE(first) << first.error();
  auto bridge = record::read_text<Bridge>(read_file(file));
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->url, "http://" + first->endpoint->address());
  EXPECT_EQ(bridge->token, first->token);
  EXPECT_TRUE(is_hex64(bridge->token));
  EXPECT_EQ(bridge->pid, static_cast<std::uint32_t>(::getpid()));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  auto second = start_room_endpoint(dir.path, no_rooms());
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);
  remove_own_bridge_file(dir.path, first->token);  // the second instance's file stays
  EXPECT_TRUE(fs::exists(file));

  std::string near = second->token;
  near.back() = near.back() == 'a' ? 'b' : 'a';
  for (const std::string& other : {near, second->token + "0", std::string()}) {
    remove_own_bridge_file(dir.path, other);
    EXPECT_TRUE(fs::exists(file)) << other;
  }
  remove_own_bridge_file(dir.path, second->token);
  EXPECT_FALSE(fs::exists(file));
}

TEST(RoomBridgeFile, AFileEditedByHandStays) {
  const TempDir dir;
  auto started = start_room_endpoint(dir.path, no_rooms());
  ASSERT_TRUE(started);
  const fs::path file = dir.path / kBridgeFileName;
  for (const std::string& edited : {std::string("not json"), read_file(file) + " {}"}) {
    std::ofstream(file) << edited;
    remove_own_bridge_file(dir.path, started->token);
    EXPECT_TRUE(fs::exists(file)) << edited;
  }
}

}  // namespace
}  // namespace pelmar
