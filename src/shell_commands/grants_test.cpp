/*
 * Checks the path grants that tie a file chosen in a dialog to one later read or write. Tests
 * remember paths in a store, move a manual clock and then take the paths back, so ages are exact
 * and nothing sleeps. A successful take removes its grant, so a size has to be read before the
 * takes that follow it, and a second take of the same path shows that the first one used the grant
 * up.
 */
#include "shell_commands/grants.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell_commands/test_support.hpp"

namespace pelmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::ManualClock;

// Both separators split a path, and empty or "." components drop out, so "/t\a.txt" and
// "/t/./a.txt" both compare as root, "t", "a.txt". Letter case, "..", a trailing space and the
// leading root still count: "/t/x/../a.txt" is refused although it would lead to the same file.
TEST(PathGrants, ComparesPathsComponentByComponentWithCaseAndDotDotKept) {
  const struct {
    std::string_view picked;
    std::string_view asked;
    bool granted;
  } cases[] = {
      {"/t/a.txt", "/t/a.txt", true},
      {"/t/a.txt", "/t//a.txt", true},
      {"/t/a.txt", "/t/./a.txt", true},
      {"/t/a.txt", "\\t\\a.txt", true},
      {"/t/a.txt", "/t\\a.txt", true},
      {"/t/a.txt", "/t/a.txt/", true},
      {"/t/a.txt", "/t/A.txt", false},
      {"/t/a.txt", "/T/a.txt", false},
      {"/t/a.txt", "/t/x/../a.txt", false},
      {"/t/x/../a.txt", "/t/a.txt", false},
      {"/t/a.txt", "/t/a.txt/..", false},
      {"/t/a.txt", "t/a.txt", false},
      {"/t/a.txt", "/t/a.txt ", false},
      {"/t/a.txt", "/t/a.tx", false},
      {"/t/a.txt", "", false},
      {"/t/a.txt", "/", false},
  };
  ManualClock clock;
  for (const auto& test : cases) {
    // A refused take leaves its grant in place, so a store shared between rows could let an
    // earlier row's grant satisfy a later one.
    PathGrants grants(clock.clock());
    grants.remember(std::filesystem::path(test.picked));
    auto taken = grants.take(test.asked);
    EXPECT_EQ(taken.has_value(), test.granted) << test.picked << " asked as " << test.asked;
    if (taken) {
      EXPECT_EQ(taken->native(), test.picked) << "the picked spelling is what gets opened";
    }
  }
}

// The limit is exclusive: 1799.999 seconds is still valid, 1800 is not.
TEST(PathGrants, AGrantLastsUnder1800WholeSecondsAndIsGoneAfterAnyTake) {
  const struct {
    std::chrono::nanoseconds age;
    bool valid;
  } cases[] = {
      {seconds(0), true},     {seconds(1799), true}, {seconds(1799) + milliseconds(999), true},
      {seconds(1800), false}, {minutes(31), false},
  };
  for (const auto& test : cases) {
    ManualClock clock;
    SaveGrants grants(clock.clock());
    remember_dialog_path(grants, "/t/a.csv");
    clock.advance(test.age);
    EXPECT_EQ(take_path_grant(grants, "/t/a.csv"), test.valid) << test.age.count();
    // Holds for the expired rows too: a take that finds the grant too old removes it while
    // refusing.
    EXPECT_EQ(grants.size(), 0U);
    EXPECT_FALSE(take_path_grant(grants, "/t/a.csv")) << "one grant, one use";
  }
}

// The second pick restarts the age. With 29 minutes after it the first pick is 54 minutes old, yet
// the grant holds; 30 minutes after it is exactly 1800 seconds and refused.
TEST(PathGrants, PickingAgainRenewsTheThirtyMinutes) {
  for (const auto& [after_renewal, valid] : {std::pair{minutes(29), true}, std::pair{minutes(30), false}}) {
    ManualClock clock;
    OpenGrants grants(clock.clock());
    grants.remember("/t/a.csv");
    clock.advance(minutes(25));
    grants.remember("/t/a.csv");
    clock.advance(after_renewal);
    EXPECT_EQ(take_path_grant(grants, "/t/a.csv"), valid) << after_renewal.count();
  }
}

TEST(PathGrants, KeepsThe32MostRecentGrants) {
  ManualClock clock;
  OpenGrants grants(clock.clock());
  for (int index = 0; index < 33; ++index) {
    grants.remember(fmt::format("/t/{}.csv", index));
    // Distinct times make "/t/0.csv" the single oldest grant, so it must be the one pushed out by
    // the 33rd.
    clock.advance(seconds(1));
  }
  EXPECT_EQ(grants.size(), 32U);
  EXPECT_FALSE(take_path_grant(grants, "/t/0.csv"));
  for (int index = 1; index < 33; ++index) EXPECT_TRUE(take_path_grant(grants, fmt::format("/t/{}.csv", index)));
}

// The clock stands still, so time cannot tell the 33 grants apart. An eviction that dropped
// everything as old as the oldest would empty the store; the test counts survivors and leaves open
// which one goes.
TEST(PathGrants, EqualTimesStillEvictOnlyOne) {
  ManualClock clock;
  OpenGrants grants(clock.clock());
  for (int index = 0; index < 33; ++index) grants.remember(fmt::format("/t/{}.csv", index));
  int valid = 0;
  for (int index = 0; index < 33; ++index) valid += take_path_grant(grants, fmt::format("/t/{}.csv", index)) ? 1 : 0;
  EXPECT_EQ(valid, 32);
}

TEST(PathGrants, RememberingPurgesExpiredGrants) {
  ManualClock clock;
  SaveGrants grants(clock.clock());
  grants.remember("/t/old.csv");
  clock.advance(seconds(1800));
  grants.remember("/t/new.csv");
  // Nobody took the old grant, so a size of 1 instead of 2 means the second remember dropped it.
  EXPECT_EQ(grants.size(), 1U);
  EXPECT_TRUE(take_path_grant(grants, "/t/new.csv"));
}

TEST(PathGrants, StandardRefusalsNameThePathAsReceived) {
  ManualClock clock;
  OpenGrants open(clock.clock());
  SaveGrants save(clock.clock());
  open.remember("/t/in.csv");
  save.remember("/t/out.csv");

  auto read = check_read_grant(open, "/t//./in.csv");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->native(), "/t/in.csv");
  auto write = check_write_grant(save, "/t/out.csv");
  ASSERT_TRUE(write);

  // The check above spent the grant, so the same spelling is now refused with no time passed. The
  // message quotes the text asked for, not the picked "/t/in.csv".
  const auto refused_read = check_read_grant(open, "/t//./in.csv");
  ASSERT_FALSE(refused_read);
  EXPECT_EQ(refused_read.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused_read.error().message,
            "Refusing to read /t//./in.csv: import a file by choosing it in the Open dialog.");
  EXPECT_FALSE(refused_read.error().detail);
  const auto refused_write = check_write_grant(save, "rel/out.csv");
  ASSERT_FALSE(refused_write);
  EXPECT_EQ(refused_write.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused_write.error().message,
            "Refusing to write rel/out.csv: files can only be saved to a location chosen in the Save dialog.");
}

}  // namespace
}  // namespace pelmar
