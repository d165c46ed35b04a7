/*
 * Checks the path helpers mostly through tables of cases, each row printed when it fails so that
 * it can be found. Windows rules are tested on any platform, as they work on text alone, while the
 * rows for platform rules expect POSIX separators. Only the home-folder tests depend on the
 * process environment, and their fixture puts it back.
 */
#include "helpers/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using Components = std::vector<std::string>;

// U+FFFD in UTF-8, which stands in the expected texts for the invalid byte 0xFF.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct TildeCase {
  std::string path;
  // Without a value, no home folder is known and the path must come back unchanged.
  std::optional<std::string> home;
  std::string expected;
};

// In the row with backslashes only the one after the tilde is consumed; the next is an ordinary
// character here and stays. A home folder with a trailing slash must not lead to a doubled one.
TEST(ExpandTilde, ExpandsOnlyALeadingTildeAlone) {
  const std::vector<TildeCase> cases = {
      {"~", "/home/ann", "/home/ann"},
      {"~/.ssh/id_rsa", "/home/ann", "/home/ann/.ssh/id_rsa"},
      {"~\\.ssh\\id_rsa", "/home/ann", "/home/ann/.ssh\\id_rsa"},
      {"~/a//b", "/home/ann", "/home/ann/a//b"},
      {"~/x", "/home/ann/", "/home/ann/x"},
      {"~user/x", "/home/ann", "~user/x"},
      {"a/~", "/home/ann", "a/~"},
      {"", "/home/ann", ""},
      {"~", std::nullopt, "~"},
      {"~/x", std::nullopt, "~/x"},
  };
  for (const auto& test_case : cases) {
    std::optional<std::filesystem::path> home;
    if (test_case.home) home = *test_case.home;
    EXPECT_EQ(expand_tilde(test_case.path, home).string(), test_case.expected) << test_case.path;
  }
}

// HOME belongs to the whole process, so each test's change is undone afterwards; otherwise later
// tests would see a home folder that is not the user's.
class ExpandHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not survive the setenv and
    // unsetenv calls that follow.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      // A variable that was unset is removed again and not left empty, as the two are different
      // states of the environment.
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(ExpandHome, UsesTheHomeVariable) {
  setenv("HOME", "/srv/ann", 1);
  EXPECT_EQ(expand_home("~/.ssh/config").string(), "/srv/ann/.ssh/config");
  // A path without a tilde must ignore HOME.
  EXPECT_EQ(expand_home("/etc/hosts").string(), "/etc/hosts");
}

TEST_F(ExpandHome, FallsBackToThePasswordDatabase) {
  // Removing the variable makes the first lookup fail, so the result can only come from the
  // password database.
  unsetenv("HOME");
  passwd* entry = getpwuid(getuid());
  // The test needs an entry for the current user and stops here without one, before the pointer is
  // used.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(expand_home("~").string(), entry->pw_dir);
}

// Near misses sit beside the accepted forms: "\\?\UNC" lacks the closing separator, "Unc" mixes
// its case, "1:" is no drive letter, and "C:data" has no separator after the colon. All of these
// must come back unchanged.
TEST(StripVerbatimPrefix, RemovesOnlyTheVerbatimForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\?\\C:\\data", "C:\\data"},
      {"\\\\?\\C:", "C:"},
      {"\\\\?\\z:\\", "z:\\"},
      {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"\\\\?\\UNC\\", "\\\\"},
      {"\\\\?\\Unc\\server\\share", "\\\\?\\Unc\\server\\share"},
      {"\\\\?\\C:data", "\\\\?\\C:data"},
      {"\\\\?\\1:\\data", "\\\\?\\1:\\data"},
      {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
      {"\\\\?\\UNC", "\\\\?\\UNC"},
      {"C:\\data", "C:\\data"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_verbatim_prefix(input), expected) << input;
}

// Both slashes separate, and doubled or trailing ones add nothing. "." and ".." stay in the list
// because the split is textual: "\x\..\.\y" is not shortened to "y".
TEST(NormalizePath, SplitsTextUnderWindowsRules) {
  const std::vector<std::pair<std::string, Components>> cases = {
      {"C:\\x", {"C:", "x"}},
      {"C:/Users//Ann/", {"C:", "Users", "Ann"}},
      {"\\\\server\\share\\a", {"\\\\", "server", "share", "a"}},
      {"//server/share", {"\\\\", "server", "share"}},
      {"\\\\?\\UNC\\srv\\sh", {"\\\\", "srv", "sh"}},
      {"\\\\?\\C:\\data", {"C:", "data"}},
      {"\\x\\..\\.\\y", {"x", "..", ".", "y"}},
      {"", {}},
      {"a\xFF", {std::string("a") + kReplacement}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path(input, true), expected) << input;
}

TEST(NormalizePath, UsesPlatformComponentsWithoutWindowsRules) {
  EXPECT_EQ(normalize_path("/a//b/", false), (Components{"/", "a", "b"}));
  // Without Windows rules a backslash is part of the name, so this is one component.
  EXPECT_EQ(normalize_path("a\\b", false), (Components{"a\\b"}));
  EXPECT_EQ(normalize_path("", false), Components{});
}

// Shared by three tests: `a` and `b` are single components in the first, whole paths in the
// second, and a path with its base in the third.
struct MatchCase {
  std::string a;
  std::string b;
  bool windows_rules;
  bool case_sensitive;
  bool expected;
};

// The fourth row turns case sensitivity off without Windows rules and still expects a mismatch, as
// the flag has no effect there. The rows with accents and Greek letters show that lower-casing
// goes beyond ASCII.
TEST(ComponentMatches, IgnoresCaseOnlyUnderWindowsRulesWhenAsked) {
  const std::vector<MatchCase> cases = {
      {"Ann", "Ann", false, true, true},
      {"Ann", "ann", true, false, true},
      {"Ann", "ann", true, true, false},
      {"Ann", "ann", false, false, false},
      {"\xC3\x84rger", "\xC3\xA4rger", true, false, true},  // Ärger / ärger
      {"\xCE\xA3", "\xCF\x83", true, false, true},          // Σ / σ
      {"Stra\u00DFe", "STRASSE", true, false, false},       // lower-casing, not case folding
      {"a", "b", true, false, false},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(component_matches(test_case.a, test_case.b, test_case.windows_rules, test_case.case_sensitive),
              test_case.expected)
        << test_case.a << " / " << test_case.b;
  }
}

// The first two rows differ only in `case_sensitive`, with slashes, verbatim prefix and trailing
// separator varied at once. "\\srv\share" and "\srv\share" must differ, one being a UNC path and
// the other a rooted one.
TEST(SamePath, ComparesComponents) {
  const std::vector<MatchCase> cases = {
      {"C:/Users/Ann/Docs", "\\\\?\\c:\\users\\ann\\docs\\", true, false, true},
      {"C:/Users/Ann/Docs", "\\\\?\\c:\\users\\ann\\docs\\", true, true, false},
      {"C:\\a", "C:\\a\\b", true, false, false},
      {"\\\\srv\\share", "\\srv\\share", true, false, false},
      {"", "", true, false, true},
      {"/a/b", "/a/b/", false, true, true},
      {"/a//b", "/a/b", false, true, true},
      {"/a/b", "/a/B", false, false, false},
      {"a/b", "/a/b", false, true, false},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(same_path(test_case.a, test_case.b, test_case.windows_rules, test_case.case_sensitive),
              test_case.expected)
        << test_case.a << " / " << test_case.b;
  }
}

// "C:\DataX" and "/srv/libx" begin with the text of their base but not with its components, so a
// plain string comparison would get them wrong. An empty base contains nothing under Windows
// rules, not even the empty path.
TEST(PathStartsWith, IsTrueForTheBaseAndBelowIt) {
  // a is the path, b the base.
  const std::vector<MatchCase> cases = {
      {"C:\\Data\\Lib\\q.sql", "c:\\data", true, false, true},
      {"C:\\Data\\Lib\\q.sql", "c:\\data", true, true, false},
      {"C:\\Data", "C:\\Data\\", true, false, true},
      {"C:\\DataX", "C:\\Data", true, false, false},
      {"C:\\Data", "C:\\Data\\Lib", true, false, false},
      {"C:\\x", "", true, false, false},
      {"", "", true, false, false},
      {"/srv/lib/q.sql", "/srv/lib", false, true, true},
      {"/srv/lib/q.sql", "/srv/lib/", false, true, true},
      {"/srv/libx", "/srv/lib", false, true, false},
      {"/srv/Lib/q.sql", "/srv/lib", false, false, false},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(path_starts_with(test_case.a, test_case.b, test_case.windows_rules, test_case.case_sensitive),
              test_case.expected)
        << test_case.a << " / " << test_case.b;
  }
}

struct RelativeCase {
  std::string path;
  std::string base;
  bool windows_rules;
  // An empty list means that path and base are the same; no value means that the path is not below
  // the base.
  std::optional<Components> expected;
};

// The row ending in the byte 0xFF lies below its base and still gives nothing, since that name has
// no valid UTF-8 text.
TEST(RelativeComponents, ListsWhatLiesBelowTheBase) {
  const std::vector<RelativeCase> cases = {
      {"C:\\Data\\Lib\\q.sql", "c:\\data", true, Components{"Lib", "q.sql"}},
      {"C:/Data/", "c:\\data", true, Components{}},
      {"C:\\DataX\\q.sql", "C:\\Data", true, std::nullopt},
      {"C:\\Data", "", true, std::nullopt},
      {"/srv/lib/a/b.sql", "/srv/lib", false, Components{"a", "b.sql"}},
      {"/srv/lib", "/srv/lib", false, Components{}},
      {"/srv/other", "/srv/lib", false, std::nullopt},
      {"/srv/lib/\xFF", "/srv/lib", false, std::nullopt},
  };
  for (const auto& test_case : cases) {
    // Case sensitivity is off for all rows, which lets "c:\data" match "C:\Data" in the first two.
    EXPECT_EQ(relative_components(test_case.path, test_case.base, test_case.windows_rules, false), test_case.expected)
        << test_case.path << " / " << test_case.base;
  }
}

TEST(IsReservedDeviceName, RecognisesWindowsDevices) {
  // Covers mixed case, one or several extensions, spaces before the dot or at the end, and
  // superscript digits.
  for (const char* name : {"con.txt", "Con .log", "LPT3", "com\xC2\xB2", "NUL", "conin$", "CONOUT$.x", "aux.tar.gz",
                           "COM9", "lpt\xC2\xB9", "PRN  "}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // "lpt" with the bytes C2 B4 shares its lead byte with the superscripts one to three, and the
  // last "COM" name ends in a superscript four; neither is reserved. "COM" has no number at all,
  // and " CON" starts with a space.
  for (const char* name : {"console", "COM0", "LPT10", "CON1", "", "COM", " CON", "com\xC2\xB9x", "lpt\xC2\xB4",
                           "COM\xE2\x81\xB4", "xcon"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

struct HostCase {
  std::string host;
  std::optional<std::string> computer_name;
  bool expected;
};

// "desk-7" appears with and without a computer name, as it is local only when that name is given.
// The row with both texts empty guards against two empty names counting as equal.
TEST(IsLocalHost, RecognisesThisMachine) {
  const std::vector<HostCase> cases = {
      {"[::1]", std::nullopt, true},
      {"LOCALHOST", std::nullopt, true},
      {"localhost.localdomain", std::nullopt, true},
      {"127.5.5.5", std::nullopt, true},
      {".", std::nullopt, true},
      {"?", std::nullopt, true},
      {"0--1.IPV6-LITERAL.NET", std::nullopt, true},
      {"[[localhost]]", std::nullopt, true},
      {"localhost2", std::nullopt, false},
      {"128.0.0.1", std::nullopt, false},
      {"", std::nullopt, false},
      {"desk-7", std::nullopt, false},
      {"desk-7", "DESK-7", true},
      {"desk-8", "DESK-7", false},
      {"", "", false},
      {"\xC3\xA4lpha", "\xC3\x84LPHA", true},  // älpha / ÄLPHA
  };
  for (const auto& test_case : cases) {
    std::optional<std::string_view> computer_name;
    // The view points into the string held by the row, which outlives the call.
    if (test_case.computer_name) computer_name = *test_case.computer_name;
    EXPECT_EQ(is_local_host(test_case.host, computer_name), test_case.expected) << test_case.host;
  }
}

// An absent and an empty schema must both give the bare name, without a leading dot.
TEST(QualifiedTableName, PrefixesANonEmptySchema) {
  EXPECT_EQ(qualified_table_name(TableInfo{std::nullopt, "orders", TableKind::table}), "orders");
  EXPECT_EQ(qualified_table_name(TableInfo{"", "orders", TableKind::table}), "orders");
  EXPECT_EQ(qualified_table_name(TableInfo{"sales", "orders", TableKind::view}), "sales.orders");
}

// "a/." names "a" because a dot is skipped, while "a/.." gives nothing because its last component
// is no name.
TEST(FileNameText, GivesTheLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.sql", "b.sql"},
      {"b.sql", "b.sql"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"a/..", ""},
      {"/", ""},
      {"", ""},
      {".", ""},
      {"a/\xFF", kReplacement},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(file_name_text(input), expected) << input;
}

}  // namespace
}  // namespace pelmar
