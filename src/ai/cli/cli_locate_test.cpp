#include "ai/cli/cli_locate.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelmar {
namespace {

namespace fs = std::filesystem;

TEST(FindClaude, HomePlacesThenSystemThenAbsolutePathEntries) {
  // Whole lists are compared, so a changed order fails as well as a missing place.
  const std::vector<fs::path> expected = {"/h/.local/bin/claude",
                                          "/h/.claude/local/claude",
                                          "/opt/homebrew/bin/claude",
                                          "/usr/local/bin/claude",
                                          "/h/.npm-global/bin/claude",
                                          "/h/.bun/bin/claude",
                                          "/h/.volta/bin/claude",
                                          "/a/claude",
                                          "/b/claude"};
  // An empty and a relative entry would name the current folder: left out.
  EXPECT_EQ(find_claude(fs::path("/h"), std::string("/a::rel/bin:/b")), expected);
  const std::vector<fs::path> without_home = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  EXPECT_EQ(find_claude(std::nullopt, std::nullopt), without_home);
}

class LocateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelmar-locate-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "folder");
    // Written without execute permission, which is enough: the search asks for a regular file, not
    // for one that can be run.
    std::ofstream(root_ / "claude") << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(LocateCli, ConfiguredPathNeverFallsBackToTheSearch) {
  EXPECT_EQ(locate_cli((root_ / "claude").string()), root_ / "claude");
  EXPECT_EQ(locate_cli("  " + (root_ / "claude").string() + " "), root_ / "claude");
  // The folder exists but is no regular file. Both this and the missing path must give nothing,
  // even on a machine with a real install.
  EXPECT_EQ(locate_cli((root_ / "folder").string()), std::nullopt);
  EXPECT_EQ(locate_cli((root_ / "missing").string()), std::nullopt);
}

TEST_F(LocateCli, BlankPathSearchesThePathFolders) {
  const char* saved = std::getenv("PATH");
  // Copied, because setenv may invalidate the text that getenv pointed to.
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("PATH", root_.c_str(), 1);
  const auto found = locate_cli("   ");
  ::setenv("PATH", old.c_str(), 1);
  // A real install in a home place would win; the PATH entry is the fallback.
  ASSERT_TRUE(found.has_value());
  if (*found != root_ / "claude") {
    EXPECT_EQ(found->filename(), "claude");
  }
}

}  // namespace
}  // namespace pelmar
