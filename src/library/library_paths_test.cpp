/*
 * Runs the path tests against tables of good and bad spellings, then against a real folder with
 * links. The two tables need no disk, as each row only pairs a text with the expected answer. The
 * last test builds its links in a test folder, because link resolution can't be judged from text.
 */
#include "library/library_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_test_support.hpp"

namespace pelmar {
namespace {

using library_test::write_file;
namespace fs = std::filesystem;

// The rows sit on both sides of the name limit: 200 bytes pass, 201 fail. The string with "\0" is
// given its length, 12, since a plain literal would end at the zero byte.
TEST(LibraryPaths, AbsolutePathTest) {
  const struct {
    std::string path;
    bool clean;
  } cases[] = {
      {"/", true},
      {"/lib/q.sql", true},
      {"/lib/Reports/daily report.sql", true},
      {"lib/q.sql", false},
      {"", false},
      {"/lib/q.sql:stream", false},
      {"/lib/../x.sql", false},
      {"/lib/./x.sql", false},
      {"/lib/q.sql.", false},
      {"/lib/q.sql ", false},
      {"/lib//q.sql", false},
      {"/lib/", false},
      {"/lib/aux.sql", false},
      {"/lib/COM1", false},
      {"/lib/a\\b.sql", false},
      {std::string("/lib/a\0b.sql", 12), false},
      {"/lib/tab\there.sql", false},
      {"/" + std::string(201, 'a'), false},
      {"/" + std::string(200, 'a'), true},
      {"/a" + std::string(1023, 'b'), false},
  };
  for (const auto& path_case : cases) {
    EXPECT_EQ(is_clean_absolute_path(fs::path(path_case.path)), path_case.clean) << path_case.path;
  }
}

TEST(LibraryPaths, RelativeNames) {
  const struct {
    std::string rel;
    std::vector<std::string> names;  // empty: refused
  } cases[] = {
      {"reports/daily.sql", {"reports", "daily.sql"}},
      {"reports / daily", {"reports", "daily"}},
      {"a /b", {"a", "b"}},
      {"nul", {}},
      {"com1.sql", {}},
      {"lpt¹", {}},
      {"a.", {}},
      {".git/x", {}},
      {"a:b", {}},
      {"~/x", {}},
      {"a\\b", {}},
      {"", {}},
      {"   ", {}},
      {"a//b", {}},
      {"a/", {}},
      {"/a", {}},
      {"a/./b", {}},
      {"a/../b", {}},
      {"x/con.sql", {}},
      {"C:/x", {}},
      {std::string(1025, 'a'), {}},
      {std::string("a\0b", 3), {}},
  };
  for (const auto& rel_case : cases) {
    auto names = split_library_rel(rel_case.rel);
    // An empty list can stand for refusal because a successful split holds at least one name.
    if (rel_case.names.empty()) {
      ASSERT_FALSE(names) << rel_case.rel;
      EXPECT_TRUE(names.error().message.ends_with("” is not a valid name inside the query library"));
      EXPECT_EQ(names.error().kind, ErrorKind::queryError);
    } else {
      ASSERT_TRUE(names) << rel_case.rel;
      EXPECT_EQ(*names, rel_case.names);
    }
  }
  // The zero byte alone refuses the name, but the message leaves it out, so five bytes go in and
  // "a/.." is shown.
  EXPECT_EQ(split_library_rel(std::string("a\0/..", 5)).error().message,
            "“a/..” is not a valid name inside the query library");
}

TEST(LibraryPaths, RealPathResolvesLinksAndMissingTails) {
  library_test::TestFolder folder;
  const fs::path real_folder = folder / "real";
  write_file(real_folder / "q.sql", "");
  fs::create_directory_symlink(real_folder, folder / "link");
  fs::create_symlink(folder / "missing", folder / "dangling");
  // real_path_of resolves each link on the way, also those above the test folder, so the expected
  // paths must start from the resolved form.
  const fs::path base = fs::canonical(folder.path());
  EXPECT_EQ(real_path_of(folder / "link" / "q.sql"), base / "real" / "q.sql");
  EXPECT_EQ(real_path_of(folder / "link" / "new" / "deeper.sql"), base / "real" / "new" / "deeper.sql");
  EXPECT_EQ(real_path_of(folder / "dangling"), std::nullopt);
  // Only the second round meets the link: "x.sql" is dropped first, then "dangling" stops the
  // walk.
  EXPECT_EQ(real_path_of(folder / "dangling" / "x.sql"), std::nullopt);
  EXPECT_TRUE(contains_path({"/a/b/q.sql"}, "/a//b/./q.sql"));
  EXPECT_FALSE(contains_path({"/a/b/q.sql"}, "/a/B/q.sql"));
}

}  // namespace
}  // namespace pelmar
