/*
 * Runs the store against real files in a temporary folder and checks both what search returns and
 * which bytes end up on disk. A store reads its retention when it is constructed and keeps loaded
 * entries in memory, so the order of writing files and constructing stores matters. Files a test
 * prepares are mostly written before the store first touches them, and a second store over the
 * same folder shows what was really persisted. Each test uses its stores from one thread and so
 * does not take the operation lock.
 */
#include "history/history_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

// Entries are stamped relative to the real clock because retention goes by age: fixed timestamps
// would one day be older than 90 days and be pruned.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The duration is fixed, so two calls with the same arguments serialize to the same bytes; the
// append and migration tests rely on that.
HistoryEntry entry(std::string connection, std::string sql, std::int64_t started, std::string status = "ok") {
  HistoryEntry made;
  made.connection_id = std::move(connection);
  made.sql = std::move(sql);
  made.started_at_ms = started;
  made.duration_ms = 3;
  made.status = std::move(status);
  return made;
}

std::vector<std::string> sqls(const HistoryPage& page) {
  std::vector<std::string> texts;
  for (const HistoryEntry& found : page.entries) texts.push_back(found.sql);
  return texts;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  fs::path legacy() const { return folder_ / "history.json"; }
  fs::path history_dir() const { return folder_ / "history"; }
  // The limit equals kMaxHistoryPage, so at most 1000 entries come back while `total` still counts
  // every match. A failed search is recorded as a test failure and yields an empty page, letting
  // the caller carry on.
  HistoryPage all(HistoryStore& store, const std::string& connection) {
    auto page = store.search(connection, "", std::nullopt, 1000, 0);
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : HistoryPage{};
  }

  TestFolder folder_;
};

TEST(HistoryFileName, PlainIdsAndHexForm) {
  std::string hex_of_101_letters;
  // The letter a is byte 0x61, so 101 of them become 202 hex digits; 101 is the first length too
  // long for the plain form.
  for (int index = 0; index < 101; ++index) hex_of_101_letters += "61";
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"pg-local_1", "pg-local_1.jsonl"},
      {"a b", "x612062.jsonl"},
      {"", "x.jsonl"},
      {std::string(100, 'a'), std::string(100, 'a') + ".jsonl"},
      {std::string(101, 'a'), "x" + hex_of_101_letters + ".jsonl"},
      {"é", "xc3a9.jsonl"},
      {"../x", "x2e2e2f78.jsonl"},
  };
  // The hex covers bytes, not characters: é is the two UTF-8 bytes c3 a9. In "../x" the dots and
  // the slash become 2e, 2e and 2f, so the name cannot lead out of the history folder.
  for (const auto& name_case : cases) EXPECT_EQ(history_file_name(name_case.id), name_case.name) << name_case.id;
}

TEST_F(HistoryStoreTest, RetentionFromSettingsFile) {
  const struct {
    std::optional<std::string> text;
    std::uint32_t days;
  } cases[] = {
      {std::nullopt, 90},
      {R"({"retentionDays":0})", 1},
      {R"({"retentionDays":5000})", 3650},
      {R"({"retentionDays":30})", 30},
      {R"({"other":1})", 90},
      {R"({"retentionDays":-1})", 90},
      {R"({"retentionDays":2.5})", 90},
      {"not json", 90},
  };
  for (const auto& settings_case : cases) {
    // Clears the settings of the previous case, so that each case sees only its own file or none.
    fs::remove_all(history_dir());
    if (settings_case.text) {
      fs::create_directories(history_dir());
      write_bytes(history_dir() / "settings.json", *settings_case.text);
    }
    HistoryStore store(legacy());
    // Whole numbers outside the range are pulled to the nearest bound (0 to 1, 5000 to 3650),
    // while a negative, fractional, absent or unparsable value falls back to 90.
    EXPECT_EQ(store.retention_days(), settings_case.days) << settings_case.text.value_or("(missing)");
  }
}

TEST_F(HistoryStoreTest, AddScrubsPersistsAndSearchesNewestFirst) {
  const std::int64_t now = now_ms();
  {
    // This store ends with the block, so the one constructed below has nothing cached and must
    // read the entries back from the file.
    HistoryStore store(legacy());
    EXPECT_FALSE(fs::exists(history_dir()));
    ASSERT_TRUE(store.add_entry(entry("c1", "select * from users", now - 3000)));
    ASSERT_TRUE(store.add_entry(entry("c1", "CREATE USER b IDENTIFIED BY 'pw'", now - 2000, "error")));
    auto failed = entry("c1", "select broken", now - 1000, "error");
    failed.error = "relation Orders does not exist";
    ASSERT_TRUE(store.add_entry(failed));
    ASSERT_TRUE(store.add_entry(entry("c2", "select 2", now)));
  }
  const std::string file = read_bytes(history_dir() / "c1.jsonl");
  EXPECT_EQ(file.find("'pw'"), std::string::npos);
  EXPECT_NE(file.find("'***'"), std::string::npos);

  HistoryStore store(legacy());
  EXPECT_EQ(sqls(all(store, "c1")),
            (std::vector<std::string>{"select broken", "CREATE USER b IDENTIFIED BY '***'", "select * from users"}));
  // The words of a search may stand in any order and case, and the error text is searched too:
  // "orders" is found only in the error of "select broken". Status is compared exactly, so "ERROR"
  // finds nothing, while "all" and an empty status do not filter.
  const struct {
    std::string text;
    std::optional<std::string> status;
    std::vector<std::string> found;
  } searches[] = {
      {"USERS select", std::nullopt, {"select * from users"}},
      {"orders", std::nullopt, {"select broken"}},
      {"", "error", {"select broken", "CREATE USER b IDENTIFIED BY '***'"}},
      {"", "ERROR", {}},
      {"  ", "all", {"select broken", "CREATE USER b IDENTIFIED BY '***'", "select * from users"}},
      {"", "", {"select broken", "CREATE USER b IDENTIFIED BY '***'", "select * from users"}},
  };
  for (const auto& search : searches) {
    auto page = store.search("c1", search.text, search.status, 200, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(sqls(*page), search.found) << search.text;
    EXPECT_EQ(page->total, search.found.size());
  }
  // Offset 1 skips the newest entry and limit 1 stops after the middle one; the total stays 3
  // because it is counted regardless of paging.
  auto paged = store.search("c1", "", std::nullopt, 1, 1);
  ASSERT_TRUE(paged);
  EXPECT_EQ(sqls(*paged), (std::vector<std::string>{"CREATE USER b IDENTIFIED BY '***'"}));
  EXPECT_EQ(paged->total, 3u);
  auto beyond = store.search("c1", "", std::nullopt, 0, 0);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->entries.empty());
  EXPECT_EQ(beyond->total, 3u);
}

TEST_F(HistoryStoreTest, UnreadableLinesAndUnfinishedLastLine) {
  fs::create_directories(history_dir());
  const std::int64_t now = now_ms();
  const std::string good = serialize_history_entry(entry("c1", "select 1", now - 10));
  // One readable line, one broken line, and the first 10 bytes of an entry without a newline, as
  // an interrupted append would leave them.
  write_bytes(history_dir() / "c1.jsonl", good + "\n{broken\n" + good.substr(0, 10));
  HistoryStore store(legacy());
  EXPECT_EQ(sqls(all(store, "c1")), (std::vector<std::string>{"select 1"}));
  ASSERT_TRUE(store.add_entry(entry("c1", "select 2", now)));
  const std::string after = read_bytes(history_dir() / "c1.jsonl");
  // The new entry must start on a line of its own; joined to the unfinished tail it would be
  // unreadable as well.
  EXPECT_TRUE(after.ends_with("\n" + serialize_history_entry(entry("c1", "select 2", now)) + "\n")) << after;
  EXPECT_TRUE(after.starts_with(good + "\n{broken\n")) << "a file with bad lines is not rewritten for them alone";

  // With no readable line at all, search and add both report an error instead of treating the
  // history as empty; clearing the file makes the connection usable again.
  write_bytes(history_dir() / "bad.jsonl", "{nope\n[1\n");
  auto failed = store.search("bad", "", std::nullopt, 10, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with("history file has no readable entries")) << failed.error().message;
  EXPECT_NE(failed.error().message.find("bad.jsonl"), std::string::npos);
  EXPECT_FALSE(store.add_entry(entry("bad", "x", now)));
  ASSERT_TRUE(store.clear("bad"));
  ASSERT_TRUE(store.add_entry(entry("bad", "x", now)));
  EXPECT_EQ(sqls(all(store, "bad")), (std::vector<std::string>{"x"}));
  ASSERT_TRUE(store.clear("never-had-history"));
}

// A history file replaced by a link to a file elsewhere: the entry is
// refused, and nothing reaches the file the link points at.
TEST_F(HistoryStoreTest, AnAppendNeverFollowsALinkPlantedForTheFile) {
  fs::create_directories(history_dir());
  const fs::path elsewhere = folder_ / "elsewhere.jsonl";
  write_bytes(elsewhere, "");
  fs::create_symlink(elsewhere, history_dir() / "c1.jsonl");
  HistoryStore store(legacy());
  auto added = store.add_entry(entry("c1", "select 1", now_ms()));
  ASSERT_FALSE(added);
  // This is the system's text for ELOOP, which opening a link with O_NOFOLLOW gives on Linux.
  EXPECT_NE(added.error().message.find("Too many levels of symbolic links"), std::string::npos)
      << added.error().message;
  EXPECT_EQ(read_bytes(elsewhere), "");
}

TEST_F(HistoryStoreTest, ClearRemovesFileAndCopy) {
  HistoryStore store(legacy());
  ASSERT_TRUE(store.add_entry(entry("c1", "select 1", now_ms())));
  // The copy is made by hand, so the test does not depend on when the store writes one.
  write_bytes(history_dir() / "c1.jsonl.bak", read_bytes(history_dir() / "c1.jsonl"));
  ASSERT_TRUE(store.clear("c1"));
  EXPECT_FALSE(fs::exists(history_dir() / "c1.jsonl"));
  EXPECT_FALSE(fs::exists(history_dir() / "c1.jsonl.bak"));
  EXPECT_TRUE(all(store, "c1").entries.empty());
}

TEST_F(HistoryStoreTest, LegacyFileMovesOnceWithoutDuplicates) {
  const std::int64_t now = now_ms();
  // Connections are mixed and out of order, so migration has to split and sort them. The
  // 400-day-old entry is past the default 90 days and must vanish. The LL matters: 400 times
  // 86,400,000 is 34,560,000,000, too large for a 32-bit int.
  const std::vector<HistoryEntry> legacy_entries = {entry("b", "select b2", now - 5), entry("a", "select a1", now - 9),
                                                    entry("b", "select b1", now - 7),
                                                    entry("a", "select old", now - 400LL * 86'400'000)};
  write_bytes(legacy(), serialize_history_list(legacy_entries));
  write_bytes(folder_ / "history.json.bak", "[]");
  // A connection file written by an earlier, failed attempt already holds one of them.
  fs::create_directories(history_dir());
  write_bytes(history_dir() / "a.jsonl", serialize_history_entry(entry("a", "select a1", now - 9)) + "\n");

  HistoryStore store(legacy());
  EXPECT_EQ(sqls(all(store, "b")), (std::vector<std::string>{"select b2", "select b1"}));
  EXPECT_EQ(sqls(all(store, "a")), (std::vector<std::string>{"select a1"}));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(folder_ / "history.json.bak"));
  // A new legacy file appears after this store has migrated; the total stays 2 because its entry
  // is not taken in.
  write_bytes(legacy(), serialize_history_list({entry("b", "select again", now)}));
  EXPECT_EQ(all(store, "b").total, 2u) << "a second operation does not migrate again";
}

TEST_F(HistoryStoreTest, RetentionChangeBoundsAndPruning) {
  const std::int64_t now = now_ms();
  HistoryStore store(legacy());
  ASSERT_TRUE(store.add_entry(entry("c1", "select recent", now - 1000)));
  ASSERT_TRUE(store.add_entry(entry("c1", "select old", now - 3LL * 86'400'000)));
  // An entry dated a day ahead is not too old under any retention, so it survives the pruning to 1
  // day and sorts as the newest.
  ASSERT_TRUE(store.add_entry(entry("c1", "select future", now + 86'400'000)));
  for (std::uint32_t refused : {0u, 3651u}) {
    auto result = store.set_retention_days(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::queryError);
    EXPECT_EQ(result.error().message, "Keep history for 1 to 3650 days.");
  }
  EXPECT_EQ(store.retention_days(), 90u);
  auto set = store.set_retention_days(1);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, 1u);
  EXPECT_EQ(read_bytes(history_dir() / "settings.json"), R"({"retentionDays":1})");
  EXPECT_EQ(sqls(all(store, "c1")), (std::vector<std::string>{"select future", "select recent"}));
  // Looks at the file as well, since the search above could be answered from memory alone.
  EXPECT_EQ(read_bytes(history_dir() / "c1.jsonl").find("select old"), std::string::npos);
  ASSERT_TRUE(store.set_retention_days(3650));
  EXPECT_EQ(HistoryStore(legacy()).retention_days(), 3650u);
}

TEST_F(HistoryStoreTest, FullRewriteOnceAppendsReachTwelveThousandLines) {
  const std::int64_t now = now_ms();
  std::string lines;
  for (int index = 0; index < 10000; ++index) {
    // Start times run from 20,000 to 10,001 ms ago and the appended ones from 5000 to 3001 ms ago,
    // so file order is also time order.
    lines += serialize_history_entry(entry("c1", "select " + std::to_string(index), now - 20000 + index)) + "\n";
  }
  fs::create_directories(history_dir());
  write_bytes(history_dir() / "c1.jsonl", lines);
  HistoryStore store(legacy());
  for (int index = 0; index < 2000; ++index) {
    ASSERT_TRUE(store.add_entry(entry("c1", "select appended " + std::to_string(index), now - 5000 + index)));
  }
  EXPECT_EQ(all(store, "c1").total, 12000u) << "appends do not prune";
  // The file now holds 12,000 lines, which is kFullRewriteLines, so this add rewrites it. Of
  // 12,001 entries the newest 10,000 stay; "select 0" to "select 2000" go.
  ASSERT_TRUE(store.add_entry(entry("c1", "select newest", now)));
  auto page = store.search("c1", "", std::nullopt, 2, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 10000u);
  EXPECT_EQ(sqls(*page), (std::vector<std::string>{"select newest", "select appended 1999"}));
  // A fresh store has to count from disk, which proves the file itself shrank.
  EXPECT_EQ(HistoryStore(legacy()).search("c1", "", std::nullopt, 0, 0)->total, 10000u);
}

}  // namespace
}  // namespace pelmar
