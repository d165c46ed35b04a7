/*
 * Runs a live watcher over a temporary folder and checks which path lists reach a recording shell.
 * Each test starts the watcher, changes files on disk, waits in settled_events and compares the
 * lists. The shell keeps its events for the whole test, so the lists pile up and later checks pick
 * one by index or take the last. Changes meant for separate events need a settled_events call
 * between them.
 */
#include "library/library_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/recording_shell.hpp"
#include "library/library_test_support.hpp"
#include "library/query_file.hpp"
#include "support/eventually.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library_test::write_file;

class LibraryWatcherTest : public ::testing::Test, protected library_test::LibraryFixture {
 protected:
  void start() { watcher_.start(library_, shell_); }

  using PathLists = std::vector<std::vector<std::string>>;

  PathLists events() const {
    PathLists lists;
    for (const auto& event : shell_.events_named(kLibraryChangedEvent)) {
      lists.push_back(event.payload["paths"].get<std::vector<std::string>>());
    }
    return lists;
  }
  // The "library:changed" path lists seen so far, once `arrived` holds of
  // them, then after a quiet spell long enough for any open window to close.
  PathLists settled_events(const std::function<bool(const PathLists&)>& arrived) {
    // An EXPECT, so a timeout marks the test failed but the lists seen so far are still returned.
    EXPECT_TRUE(test::eventually([&] { return arrived(events()); }, 10s)) << "no library:changed event came";
    // More than twice the 300 ms window, so a burst still open when `arrived` held is emitted
    // before the lists are copied.
    std::this_thread::sleep_for(700ms);
    const PathLists lists = events();
    // Counts the lists since the test began, so the next call without a predicate waits for one
    // more than these.
    looked_ = lists.size();
    return lists;
  }
  // The same once an event more than at the last look has come.
  PathLists settled_events() {
    return settled_events([before = looked_](const PathLists& lists) { return lists.size() > before; });
  }
  std::string at(const fs::path& path) const { return path.string(); }

  Library library_ = make_library();
  RecordingShell shell_;
  std::size_t looked_ = 0;
  LibraryWatcher watcher_;  // last: stopped before the shell goes
};

TEST_F(LibraryWatcherTest, OneEventPerBurstWithTheChangedPaths) {
  start();
  ASSERT_TRUE(write_library_file(root() / "saved.sql", "select 1"));
  EXPECT_EQ(settled_events(), (std::vector<std::vector<std::string>>{{at(root() / "saved.sql")}}))
      << "the temporary file of the save is not reported";

  write_file(root() / "edited.sql", "a");
  // 50 ms falls inside the window the first write opened, so both writes share one event and the
  // path is listed once.
  std::this_thread::sleep_for(50ms);
  write_file(root() / "edited.sql", "b");
  fs::create_directories(root() / "new");
  write_file(root() / "new" / "q.sql", "x");
  write_file(root() / ".gitignore", "x");
  const auto events = settled_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            (std::vector<std::string>{at(root() / "edited.sql"), at(root() / "new"), at(root() / "new" / "q.sql")}));

  (void)read_library_text(root() / "edited.sql");
  write_file(root() / ".git" / "config", "x");
  const auto later = settled_events();
  ASSERT_EQ(later.size(), 3u) << "reading raises nothing; a file inside a hidden folder does";
  EXPECT_EQ(later[2], (std::vector<std::string>{at(root() / ".git" / "config")}));
}

TEST_F(LibraryWatcherTest, ABurstOfAThousandWritesGivesFewEvents) {
  start();
  for (int index = 0; index < 1000; ++index) write_file(root() / ("q" + std::to_string(index) + ".sql"), "x");
  // A file whose writes straddle two quiet periods is named in both; each is named at least once.
  const auto named = [](const PathLists& lists) {
    std::set<std::string> paths;
    for (const auto& list : lists) paths.insert(list.begin(), list.end());
    return paths;
  };
  // Waits for distinct names, not for a number of events, as the writes may outlast one window.
  const auto events = settled_events([&](const PathLists& lists) { return named(lists).size() >= 1000; });
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 10u);
  // Equality also rules out foreign paths, such as the root, which the watcher reports when the
  // inotify queue overflows.
  EXPECT_EQ(named(events).size(), 1000u);
}

TEST_F(LibraryWatcherTest, SurvivesTheRootBeingDeletedAndCreatedAgain) {
  write_file(root() / "sub" / "old.sql", "x");
  start();
  fs::remove_all(root());
  settled_events();
  fs::create_directories(root() / "sub");
  // Lets the new root and its folder be watched and reported first; otherwise back.sql could share
  // their event and the last list would hold more than one path.
  settled_events();
  write_file(root() / "sub" / "back.sql", "x");
  const auto events = settled_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::vector<std::string>{at(root() / "sub" / "back.sql")}));
}

TEST_F(LibraryWatcherTest, WatchesRememberedFilesOutsideAndFollowsTheRoot) {
  write_file(outside() / "chosen.sql", "x");
  write_file(outside() / "other.sql", "x");
  ASSERT_TRUE(library_.remember_query_file(outside() / "chosen.sql", false));
  start();
  write_file(outside() / "chosen.sql", "changed");
  // Lies in the folder watched for chosen.sql, so its events are read too and dropped by the name
  // filter.
  write_file(outside() / "other.sql", "changed");
  EXPECT_EQ(settled_events(), (std::vector<std::vector<std::string>>{{at(outside() / "chosen.sql")}}));

  fs::create_directories(folder_ / "second");
  ASSERT_TRUE(library_.set_root(folder_ / "second"));
  start();
  // root() is the fixture's fixed path, by now the former root, whose watcher the second start
  // replaced.
  write_file(root() / "old-root.sql", "x");
  write_file(folder_ / "second" / "new-root.sql", "x");
  const auto events = settled_events();
  EXPECT_EQ(events.back(), (std::vector<std::string>{at(folder_ / "second" / "new-root.sql")}));
}

}  // namespace
}  // namespace pelmar
