// The library under a user's machine's faults: two processes creating one
// name at the same moment, saves killed half-way, names deeper than the
// listing walks. Each table counts the cases that lose or hide a query.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/unique_fd.hpp"
#include "library/library_access.hpp"
#include "library/library_files.hpp"
#include "library/library_test_support.hpp"

namespace pelmar::library_faults_test {

namespace fs = std::filesystem;
using library_test::read_bytes;
using library_test::write_file;

class LibraryFaults : public ::testing::Test, protected library_test::LibraryFixture {};

// One creating process: for each byte from `go` it creates the round's name
// and writes back whether it was told the query was saved.
[[noreturn]] void create_on_signal(const Library& library, char who, int go, int report) {
  // Child and parent count the rounds separately. They stay in step because the parent sends one
  // "g" a round and waits for both answers before it sends the next.
  for (int round = 0;; ++round) {
    char signal = 0;
    // _exit skips the exit handlers the child inherited through fork, which belong to the test
    // process. A closed pipe ends the loop just as "q" does.
    if (::read(go, &signal, 1) != 1 || signal == 'q') ::_exit(0);
    // Without a header the file holds exactly select 'a' or select 'b', which tells who wrote it.
    const bool saved = create_query_file(library, "race/q" + std::to_string(round) + ".sql",
                                         std::string("select '") + who + "'", std::nullopt)
                           .has_value();
    const char answer = saved ? 1 : 0;
    if (::write(report, &answer, 1) != 1) ::_exit(2);
  }
}

// The parent's ends of the two pipes to one child: start bytes go out through `go`, answers come
// in through `report`. A pid of -1 marks a failed start.
struct Creator {
  pid_t pid = -1;
  UniqueFd go{-1};
  UniqueFd report{-1};
};

Creator start_creator(const Library& library, char who) {
  int go[2];
  int report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    // Does not return, so the child can't run on into the parent's code and the remaining tests.
    create_on_signal(library, who, go[0], report[1]);
  }
  ::close(go[0]);
  ::close(report[1]);
  return Creator{pid, UniqueFd(go[1]), UniqueFd(report[0])};
}

// Both children are asked for the same new name in each round. The answers are compared with the
// file on disk, which must belong to the one that was told "saved".
TEST_F(LibraryFaults, TwoProcessesCreatingOneNameAtOnceSaveOneAndRefuseTheOther) {
  constexpr int kTries = 60;
  Library library = make_library();
  std::array<Creator, 2> creators = {start_creator(library, 'a'), start_creator(library, 'b')};
  for (const Creator& creator : creators) ASSERT_GT(creator.pid, 0);
  int both_told_saved = 0;
  int saved_but_lost = 0;
  for (int round = 0; round < kTries; ++round) {
    // Both start bytes go out before an answer is read. Waiting for the first child here would
    // make the two create one after the other, and there would be no race to test.
    for (Creator& creator : creators) ASSERT_EQ(::write(creator.go.get(), "g", 1), 1);
    std::array<char, 2> saved{};
    // Once both answers are in, neither child is still writing, so the file read below is final
    // for the round.
    for (std::size_t index = 0; index < creators.size(); ++index) {
      ASSERT_EQ(::read(creators[index].report.get(), &saved[index], 1), 1);
    }
    const std::string text = read_bytes(root() / "race" / ("q" + std::to_string(round) + ".sql"));
    if (saved[0] && saved[1]) ++both_told_saved;
    // The one told "saved" must be the one on disk.
    if ((saved[0] && text != "select 'a'") || (saved[1] && text != "select 'b'")) ++saved_but_lost;
    // The answers are 0 or 1, so the sum counts the winners: 2 means one save was lost, 0 that
    // both were refused.
    EXPECT_EQ(saved[0] + saved[1], 1) << "round " << round;
  }
  for (Creator& creator : creators) {
    // Not an end of file: the second creator holds the first one's pipe too.
    ASSERT_EQ(::write(creator.go.get(), "q", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(creator.pid, &status, 0), creator.pid);
  }
  EXPECT_EQ(both_told_saved, 0) << "of " << kTries;
  EXPECT_EQ(saved_but_lost, 0) << "of " << kTries;
}

TEST_F(LibraryFaults, TemporaryFilesOfKilledSavesAreSweptAtStartAndByTheListing) {
  constexpr int kKills = 100;
  Library library = make_library();
  ASSERT_TRUE(create_query_file(library, "a/q.sql", "select 1", std::nullopt));
  const std::string entry = (root() / "a" / "q.sql").string();
  // The kill times are random. The seed appears with a failure so that the same delays can be
  // drawn again.
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A text this big stretches the save, so that a kill within 3 ms can land in the middle of
      // one.
      const std::string big(256 * 1024, 'x');
      for (;;) (void)write_query_file(library, entry, "select '" + big + "'", std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // SIGKILL can't be caught, so the child has no chance to remove its temporary file. The wait
    // after it makes sure the child is gone before the next one starts.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  // Goes by ".tmp-" in the name, so it counts the user's own draft below as well.
  const auto leftovers = [&] {
    int count = 0;
    for (const auto& item : fs::recursive_directory_iterator(root())) {
      count += item.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  // How many kills leave a file depends on timing, so the number is recorded and the checks below
  // are relative to it.
  const int left = leftovers();
  RecordProperty("temporary_files_left_by_kills", left);
  // Young ones stay (a save may be under way); once stale, both sweeps take them.
  write_file(root() / "a" / ".notes.tmp-draft", "the user's own");
  sweep_library_temps(library);
  EXPECT_EQ(leftovers(), left + 1);
  // Two minutes is past the 60 seconds after which a temporary file is stale. The user's draft is
  // aged too, so it is its name that keeps it, not its time.
  const auto aged = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& item : fs::recursive_directory_iterator(root())) fs::last_write_time(item.path(), aged);
  sweep_library_temps(library);
  EXPECT_EQ(leftovers(), 1);  // the user's own file
  // A fresh stale file, to show that the listing sweeps as it walks, without sweep_library_temps.
  write_file(root() / "b" / ".q.sql.tmp-1-2", "stale");
  fs::last_write_time(root() / "b" / ".q.sql.tmp-1-2", aged);
  ASSERT_TRUE(list_library_files(library));
  EXPECT_EQ(leftovers(), 1);
  EXPECT_TRUE(fs::exists(root() / "a" / ".notes.tmp-draft"));
}

TEST_F(LibraryFaults, NamesDeeperThanTheListingAreRefusedSoEverySavedQueryIsListed) {
  Library library = make_library();
  int saved_not_listed = 0;
  int refused = 0;
  // With n folders the query lies at level n and the new folder "g" would be at level n + 1. At n
  // = 7 the query is still accepted, while "g" at level 8 is refused.
  for (std::size_t folders = 0; folders <= 10; ++folders) {
    std::string rel;
    for (std::size_t depth = 1; depth <= folders; ++depth) rel += "f" + std::to_string(depth) + "/";
    const auto created = create_query_file(library, rel + "q.sql", "select 1", std::nullopt);
    const auto made = make_library_folder(library, rel + "g");
    // Taken after both creations, so that the lookup sees what was just made.
    auto listing = list_library_files(library);
    ASSERT_TRUE(listing);
    const auto listed = [&](const std::string& name) {
      for (const LibraryEntry& entry : listing->entries) {
        if (entry.rel == name) return true;
      }
      return std::ranges::find(listing->folders, name) != listing->folders.end();
    };
    if (created && !listed(rel + "q.sql")) ++saved_not_listed;
    // Looks up the rel the call answered, which is the form the listing uses.
    if (made && !listed(*made)) ++saved_not_listed;
    if (folders < kMaxLibraryFolderDepth) {
      EXPECT_TRUE(created && made) << rel;
    } else if (folders == kMaxLibraryFolderDepth) {
      EXPECT_TRUE(created) << rel;
      ASSERT_FALSE(made) << rel;
      EXPECT_EQ(made.error().message,
                "“" + rel + "g” is too deep: the query library shows folders up to 7 levels down.");
    } else {
      EXPECT_FALSE(created) << rel;
    }
    // For 8 to 10 folders the refusal of "g" is checked through this total alone.
    refused += (created ? 0 : 1) + (made ? 0 : 1);
  }
  EXPECT_EQ(saved_not_listed, 0);
  EXPECT_EQ(refused, 7);  // three files and four folders past the seventh level
}

}  // namespace pelmar::library_faults_test
