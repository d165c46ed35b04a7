// Two programs on one data folder: one trims a connection's history (the
// full rewrite after 12,000 lines) while the other appends to it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "history/history_store.hpp"

namespace pelmar::history_faults_test {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HistoryEntry entry_of(const std::string& sql, std::int64_t started) {
  HistoryEntry made;
  made.connection_id = "c";
  made.sql = sql;
  made.started_at_ms = started;
  made.status = "ok";
  return made;
}

TEST(HistoryTwoProcesses, TrimInOneKeepsWhatTheOtherAppended) {
  constexpr int kOtherAdds = 1999;
  constexpr int kOwnAdds = 4001;  // two full rewrites on the way
  TestFolder folder;
  const std::int64_t start = now_ms();
  {
    std::string lines;
    for (std::size_t index = 0; index < kEntriesKeptAfterPruning; ++index) {
      lines += serialize_history_entry(entry_of("old " + std::to_string(index), start - kHourMs)) + "\n";
    }
    fs::create_directories(folder / "history");
    write_bytes(folder / "history" / "c.jsonl", lines);
  }
  HistoryStore own(folder / "history.json");
  ASSERT_TRUE(own.add_entry(entry_of("own first", start - kHourMs + 1)));

  // The other program's entries are the newest, so no pruning may drop them.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    HistoryStore store(folder / "history.json");
    for (int index = 0; index < kOtherAdds; ++index) {
      if (!store.add_entry(entry_of("other " + std::to_string(index), start + 24 * kHourMs + index))) ::_exit(2);
    }
    ::_exit(0);
  }
  for (int index = 1; index < kOwnAdds; ++index) {
    ASSERT_TRUE(own.add_entry(entry_of("own " + std::to_string(index), start - kHourMs + 1 + index)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program failed an add";
  // One more trim after the other program is done, from a cache that never saw its entries.
  for (int index = 0; index < 2000; ++index) {
    ASSERT_TRUE(own.add_entry(entry_of("own late " + std::to_string(index), start - kHourMs / 2 + index)));
  }

  auto kept = parse_history_text(read_bytes(folder / "history" / "c.jsonl"));
  ASSERT_TRUE(kept) << kept.error().message;
  int others_kept = 0;
  for (const HistoryEntry& found : *kept) others_kept += found.sql.starts_with("other ") ? 1 : 0;
  RecordProperty("other_entries_kept", others_kept);
  EXPECT_EQ(others_kept, kOtherAdds) << "entries the other program was told were saved are gone";
}

}  // namespace pelmar::history_faults_test
