/*
 * Checks that allowed files pass from one FileScope to the next through the state file, and what a
 * scope does when that file can't be read or written.
 */
#include "desktop/file_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelmar {
namespace {

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the folders of two tests in one run apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("pelmar-scope-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(FileScopeTest, AllowedFilesSurviveARestart) {
  const auto state = folder_ / "scope.json";
  {
    // This scope ends with the block, so the second one can learn the files only from the state
    // file.
    FileScope scope;
    scope.persist_in(state);
    ASSERT_TRUE(scope.allow_file("/data/a.sqlite"));
    // Kept in normal form as /data/b.sqlite, the spelling asked for next.
    ASSERT_TRUE(scope.allow_file("/data/./b.sqlite"));
    EXPECT_TRUE(scope.allows("/data/b.sqlite"));
    EXPECT_FALSE(scope.allows("/data/c.sqlite"));
  }
  FileScope restarted;
  restarted.persist_in(state);
  EXPECT_TRUE(restarted.allows("/data/a.sqlite"));
  EXPECT_TRUE(restarted.allows("/data/b.sqlite"));
}

TEST_F(FileScopeTest, UnreadableStateStartsEmptyAndFailedSaveIsReported) {
  const auto state = folder_ / "scope.json";
  std::ofstream(state) << "{ not a list";
  FileScope scope;
  scope.persist_in(state);
  EXPECT_FALSE(scope.allows("/data/a.sqlite"));

  // A folder stands where the state file should go.
  std::filesystem::create_directories(folder_ / "blocked" / "inside");
  FileScope unwritable;
  // persist_in returns nothing, so the failure can only show in allow_file.
  unwritable.persist_in(folder_ / "blocked");
  EXPECT_FALSE(unwritable.allow_file("/data/a.sqlite"));
}

}  // namespace
}  // namespace pelmar
