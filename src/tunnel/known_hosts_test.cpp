#include "tunnel/known_hosts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

const std::string kKeyA(43, 'A');
const std::string kKeyB(43, 'B');

class KnownHostsStore : public ::testing::Test {
 protected:
  fs::path file() const { return folder_ / "data" / std::string(kKnownHostsFileName); }
  std::string contents() const { return read_bytes(file()); }

  TestFolder folder_;
};

TEST_F(KnownHostsStore, WithoutAFileLookupFindsNothingAndWritesNothing) {
  auto found = known_host_key(file(), "bastion", 22);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(KnownHostsStore, RememberCreatesTheFolderAndAOneMemberObject) {
  ASSERT_TRUE(remember_host_key(file(), "bastion", 22, kKeyA));
  EXPECT_EQ(contents(), "{\n  \"bastion:22\": \"" + kKeyA + "\"\n}");
  EXPECT_EQ(*known_host_key(file(), "bastion", 22), kKeyA);
}

TEST_F(KnownHostsStore, RememberReplacesAndForgetRemoves) {
  ASSERT_TRUE(remember_host_key(file(), "bastion", 22, kKeyA));
  ASSERT_TRUE(remember_host_key(file(), "bastion", 22, kKeyB));
  EXPECT_EQ(*known_host_key(file(), "bastion", 22), kKeyB);
  ASSERT_TRUE(forget_known_host(file(), "bastion", 22));
  EXPECT_EQ(*known_host_key(file(), "bastion", 22), std::nullopt);
  EXPECT_EQ(contents(), "{}");
}

TEST_F(KnownHostsStore, ForgetWithoutAFileWritesAnEmptyObject) {
  ASSERT_TRUE(forget_known_host(file(), "never", 2222));
  EXPECT_EQ(contents(), "{}");
}

TEST_F(KnownHostsStore, KeysAreHostAndPortAsSaved) {
  ASSERT_TRUE(remember_host_key(file(), "db.example", 22, kKeyA));
  ASSERT_TRUE(remember_host_key(file(), "db.example", 2222, kKeyB));
  ASSERT_TRUE(remember_host_key(file(), "::1", 22, kKeyA));
  ASSERT_TRUE(remember_host_key(file(), "DB.example", 22, kKeyB));
  auto hosts = load_known_hosts(file());
  ASSERT_TRUE(hosts);
  EXPECT_EQ(
      *hosts,
      (KnownHosts{{"::1:22", kKeyA}, {"DB.example:22", kKeyB}, {"db.example:22", kKeyA}, {"db.example:2222", kKeyB}}));
  ASSERT_TRUE(forget_known_host(file(), "db.example", 2222));
  EXPECT_EQ(*known_host_key(file(), "db.example", 22), kKeyA);
}

TEST_F(KnownHostsStore, TrailingWhiteSpaceIsAccepted) {
  fs::create_directories(file().parent_path());
  write_bytes(file(), "{\"h:22\": \"" + kKeyA + "\"}\n  \n");
  EXPECT_EQ(*known_host_key(file(), "h", 22), kKeyA);
}

// A damaged file fails every operation with the reader's message (which
// names the line and column) and is never written over.
TEST_F(KnownHostsStore, AnUnreadableFileFailsEveryOperationAndStaysAsItWas) {
  const std::vector<std::string> damaged{"", "[]", "{\"h:22\": 5}", "{\"h:22\": \"k\"} x", "{\"h:22\": \"k\""};
  fs::create_directories(file().parent_path());
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_bytes(file(), text);
    auto found = known_host_key(file(), "h", 22);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::internal);
    EXPECT_NE(found.error().message.find(" at line "), std::string::npos) << found.error().message;
    EXPECT_EQ(found.error().detail, std::nullopt);
    auto remembered = remember_host_key(file(), "h", 22, kKeyA);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error().message, found.error().message);
    EXPECT_FALSE(forget_known_host(file(), "h", 22));
    EXPECT_EQ(contents(), text);
  }
}

// A file that is there but cannot be read is no empty store: trusting a
// changed key because of it would let any server in.
TEST_F(KnownHostsStore, AFileThatCannotBeReadFailsClosedNamingIt) {
  struct UnreadableCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
  };
  const UnreadableCase cases[] = {
      {"symlink loop",
       [](const fs::path& file) {
         fs::create_symlink(file.filename().string() + ".other", file);
         fs::create_symlink(file.filename(), file.string() + ".other");
       }},
      {"a folder in its place", [](const fs::path& file) { fs::create_directory(file); }},
      {"not UTF-8", [](const fs::path& file) { write_bytes(file, "{\"h:22\": \"\xFF\"}"); }},
      {"damaged", [](const fs::path& file) { write_bytes(file, "{\"h:22\": "); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    test_case.make(file());

    auto found = known_host_key(file(), "h", 22);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::internal);
    EXPECT_THAT(found.error().message, ::testing::HasSubstr(file().string()));
    KnownHostsFile known(file());
    EXPECT_FALSE(known.lookup("h", 22));
    EXPECT_FALSE(known.remember("h", 22, kKeyA));
    EXPECT_FALSE(known.forget("h", 22));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file())) &&
                 read_bytes(file()).find(kKeyA) != std::string::npos);
  }
}

TEST_F(KnownHostsStore, TheLockedFileRunsTheSameOperations) {
  KnownHostsFile known(file());
  EXPECT_EQ(*known.lookup("h", 22), std::nullopt);
  ASSERT_TRUE(known.remember("h", 22, kKeyA));
  EXPECT_EQ(*known.lookup("h", 22), kKeyA);
  ASSERT_TRUE(known.forget("h", 22));
  EXPECT_EQ(contents(), "{}");
}

}  // namespace
}  // namespace pelmar
