/*
 * Drives the library settings and the access checks against real folders and links on disk.
 * Refusals are compared by their complete messages, so a change of wording shows up here. The root
 * tests point HOME at a folder of their own, because the home rule reads the environment at every
 * check. Some tests make a second library from the same settings file, as that is how saved state
 * and the pruning at load become visible.
 */
#include "library/library_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "library/library_access.hpp"
#include "library/library_paths.hpp"
#include "library/library_test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using library_test::read_bytes;
using library_test::write_file;

// Must match the text of refused_root word for word; a path refused for its form or type gets the
// shorter "can't be used" message instead.
constexpr std::string_view kRefusedTail =
    " can't be the query library: choose a folder of its own (for example inside Documents), not your home folder, a "
    "system or app folder, or a hidden one.";

// Runs each root test with HOME inside the test folder. The fixture base is built before the
// constructor body, so folder_ is ready when home() is first used, and HOME is set before a test
// makes its library.
class LibraryRootTest : public ::testing::Test, protected library_test::LibraryFixture {
 protected:
  // HOME points into the test folder so that the home rules are exercised.
  LibraryRootTest() {
    // Copied at once, since setenv below can invalidate the pointer from getenv.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    fs::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
  }
  ~LibraryRootTest() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  // Two levels deep, so that its parent, which is not home but contains it, can be tested as well.
  fs::path home() const { return folder_ / "home" / "me"; }

  std::optional<std::string> saved_home_;
};

TEST_F(LibraryRootTest, RefusesSystemHomeDataHiddenAndLinkedFolders) {
  const fs::path ok_folder = folder_ / "queries";
  fs::create_directories(ok_folder);
  fs::create_directories(home() / "Documents" / "mine");
  fs::create_directories(data_dir() / "inside");
  fs::create_directories(folder_ / ".hidden" / "x");
  fs::create_directory_symlink(ok_folder, folder_ / "link-to-queries");
  // Used through "link-to-data/inside": the last entry is a plain folder, so is_link lets it pass,
  // and only its real path shows that it lies in the data folder.
  fs::create_directory_symlink(data_dir(), folder_ / "link-to-data");
  // folder_ is refused because it contains home. "/" and the path with ".." fail the form test in
  // set_root before the refusal rules run, hence the other message.
  const struct {
    fs::path path;
    std::string message;  // empty: accepted
  } cases[] = {
      {ok_folder, ""},
      {home() / "Documents" / "mine", ""},
      {home(), std::string(home()) + std::string(kRefusedTail)},
      {home().parent_path(), std::string(home().parent_path()) + std::string(kRefusedTail)},
      {data_dir(), std::string(data_dir()) + std::string(kRefusedTail)},
      {data_dir() / "inside", std::string(data_dir() / "inside") + std::string(kRefusedTail)},
      {folder_.path(), std::string(folder_.path()) + std::string(kRefusedTail)},
      {folder_ / ".hidden" / "x", std::string(folder_ / ".hidden" / "x") + std::string(kRefusedTail)},
      {"/usr/share", "/usr/share" + std::string(kRefusedTail)},
      {"/etc", "/etc" + std::string(kRefusedTail)},
      {"/", "/ can't be used as the query library folder."},
      {folder_ / "missing", std::string(folder_ / "missing") + " can't be used as the query library folder."},
      {folder_ / "queries" / ".." / "queries",
       std::string(folder_ / "queries" / ".." / "queries") + " can't be used as the query library folder."},
      {folder_ / "link-to-queries",
       std::string(folder_ / "link-to-queries") + " can't be used as the query library folder."},
      // Below a link, the real path is judged as well.
      {folder_ / "link-to-data" / "inside",
       std::string(folder_ / "link-to-data" / "inside") + std::string(kRefusedTail)},
  };
  for (const auto& root_case : cases) {
    // An accepted root was saved by an earlier case; without the removal the next library would
    // load it and current_root() would not be the default.
    fs::remove(data_dir() / "library.json");
    Library library = make_library();
    auto result = library.set_root(root_case.path);
    if (root_case.message.empty()) {
      ASSERT_TRUE(result) << root_case.path << ": " << result.error().message;
      EXPECT_EQ(result->root, root_case.path.string());
      EXPECT_FALSE(result->is_default);
    } else {
      ASSERT_FALSE(result) << root_case.path;
      EXPECT_EQ(result.error().message, root_case.message);
      EXPECT_EQ(result.error().kind, ErrorKind::queryError);
      EXPECT_EQ(library.current_root(), root());
    }
  }
}

TEST_F(LibraryRootTest, SettingsFileAndDefaultRoot) {
  Library library = make_library();
  // Choosing the default folder stores null, which the exact bytes below show, with a two-space
  // indent and no line break at the end.
  auto described = library.set_root(root());
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->is_default);
  EXPECT_EQ(read_bytes(data_dir() / "library.json"), "{\n  \"root\": null,\n  \"picked\": [],\n  \"writable\": []\n}");
  fs::create_directories(folder_ / "q");
  ASSERT_TRUE(library.set_root(folder_ / "q"));
  EXPECT_EQ(Library(data_dir() / "library.json", root()).current_root(), folder_ / "q");

  // Hand-edited to a refused folder, or unreadable: the default, silently, and the file stays.
  for (const std::string text :
       {R"({"root": "/etc"})", R"({"root": 5})", "\xEF\xBB\xBF{}", R"({"picked": [], "picked": []})"}) {
    // The first text names a folder that current_root() refuses. The others hold a number as root,
    // a byte order mark before the object, and the same key twice.
    write_file(data_dir() / "library.json", text);
    EXPECT_EQ(Library(data_dir() / "library.json", root()).describe(),
              (LibraryRoot{root().string(), root().string(), true}))
        << text;
    EXPECT_EQ(read_bytes(data_dir() / "library.json"), text);
  }
  ::setenv("XDG_DOCUMENTS_DIR", (home() / "Docs").c_str(), 1);
  // Neither "Docs" nor "Documents" exists in this home, so the third candidate wins through its
  // existing parent.
  EXPECT_EQ(default_library_root(), home() / "Pelmar Queries") << "Docs does not exist";
  fs::create_directories(home() / "Docs");
  // Now the parent of the first candidate exists, which is enough; "Pelmar Queries" itself is
  // still missing.
  EXPECT_EQ(default_library_root(), home() / "Docs" / "Pelmar Queries");
  ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST_F(LibraryRootTest, RememberedFilesMoveToFrontAndDropWhenGone) {
  Library library = make_library();
  EXPECT_EQ(library.remember_query_file(outside() / "notes.txt", false).error().message,
            "Only .sql files can be opened as query files.");
  // With 101 files and a limit of 100, "q0.sql" falls off the end of `picked`. It stays in
  // `writable`, where it is the only entry, because each list is cut on its own.
  for (int index = 0; index < 101; ++index) {
    const fs::path file = outside() / ("q" + std::to_string(index) + ".sql");
    write_file(file, "");
    ASSERT_TRUE(library.remember_query_file(file, index == 0));
  }
  ASSERT_TRUE(library.remember_query_file(outside() / "q50.sql", false));
  LibrarySettings settings = library.settings();
  EXPECT_EQ(settings.picked.size(), 100u);
  EXPECT_EQ(settings.picked.front(), outside() / "q50.sql");
  EXPECT_EQ(std::ranges::count(settings.picked, outside() / "q50.sql"), 1);
  EXPECT_EQ(settings.writable, std::vector<fs::path>{outside() / "q0.sql"});
  fs::remove(outside() / "q50.sql");
  // The entry goes when a new library loads the file, not when the query file is deleted.
  EXPECT_FALSE(contains_path(make_library().settings().picked, outside() / "q50.sql"));
}

// Leaves HOME alone: no root is stored here, and the default root is returned without the refusal
// rules.
class LibraryAccessTest : public ::testing::Test, protected library_test::LibraryFixture {};

TEST_F(LibraryAccessTest, PathsStayInsideTheRootOrAGrantedFile) {
  Library library = make_library();
  write_file(root() / "in.sql", "select 1");
  write_file(outside() / "secret.sql", "select 2");
  write_file(outside() / "chosen.sql", "select 3");
  write_file(outside() / "saved.sql", "select 4");
  // Both links lie inside the root but lead out, so a test of the written path alone would allow
  // them.
  fs::create_directory_symlink(outside(), root() / "escape");
  fs::create_symlink(outside() / "secret.sql", root() / "alias.sql");
  ASSERT_TRUE(library.remember_query_file(outside() / "chosen.sql", false));
  ASSERT_TRUE(library.remember_query_file(outside() / "saved.sql", true));
  const std::string refused =
      "Refusing to access {}: open a query file with Ctrl+O, or keep it inside the query library.";
  const auto refusal = [&](const fs::path& path) {
    std::string text = refused;
    return text.replace(text.find("{}"), 2, path.string());
  };
  // A path below the root needs no existing file: "new/later.sql" is allowed for writing. The row
  // with the zero byte gives its length, 8, and expects a message without that byte, so it can't
  // use refusal().
  const struct {
    std::string path;
    bool for_write;
    std::string message;  // empty: allowed
  } cases[] = {
      {root() / "in.sql", true, ""},
      {root() / "new" / "later.sql", true, ""},
      {outside() / "chosen.sql", false, ""},
      {outside() / "chosen.sql", true,
       (outside() / "chosen.sql").string() + " was opened read-only: confirm saving over it, or use Save As."},
      {outside() / "saved.sql", true, ""},
      {outside() / "secret.sql", false, refusal(outside() / "secret.sql")},
      {(root() / "escape" / "secret.sql").string(), false, refusal(root() / "escape" / "secret.sql")},
      {(root() / "alias.sql").string(), false, refusal(root() / "alias.sql")},
      {root().string() + "/../outside/secret.sql", false, refusal(root().string() + "/../outside/secret.sql")},
      {root().string() + "//in.sql", false, refusal(root().string() + "//in.sql")},
      {"in.sql", false, refusal("in.sql")},
      {root() / "in.txt", false, refusal(root() / "in.txt")},
      {root() / ".drafts" / "q.sql", false, refusal(root() / ".drafts" / "q.sql")},
      {root().string() + std::string("/in\0.sql", 8), false,
       "Refusing to access " + root().string() +
           "/in.sql: open a query file with Ctrl+O, or keep it inside the query library."},
  };
  for (const auto& access : cases) {
    auto result = authorize_query_path(library, access.path, access.for_write);
    if (access.message.empty()) {
      EXPECT_TRUE(result) << access.path << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << access.path;
      EXPECT_EQ(result.error().message, access.message);
    }
  }
  EXPECT_TRUE(needs_overwrite_confirmation(library, (outside() / "chosen.sql").string()));
  EXPECT_FALSE(needs_overwrite_confirmation(library, (outside() / "secret.sql").string()));
  EXPECT_EQ(library_rel_of(library, root() / "in.sql"), "in.sql");
  EXPECT_EQ(library_rel_of(library, root()), std::nullopt);
  EXPECT_EQ(*resolve_new_query_path(library, "Reports/Daily"), root() / "Reports" / "Daily.sql");
  EXPECT_EQ(*resolve_new_query_path(library, "a.SQL"), root() / "a.SQL");
  // Only a .sql ending, in any case, is kept as it is; another ending stays and gets ".sql" after
  // it.
  EXPECT_EQ(*resolve_new_query_path(library, "x.txt"), root() / "x.txt.sql");
  // The name is well formed, so the refusal comes from the link "escape", which leads outside the
  // root.
  EXPECT_EQ(resolve_new_query_path(library, "escape/x").error().message, "“escape/x” is outside the query library");
  EXPECT_EQ(resolve_library_folder(library, "escape").error().message, "“escape” is outside the query library");
}

}  // namespace
}  // namespace pelmar
