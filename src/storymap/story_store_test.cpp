/*
 * Tests the story store through its public functions on real files in a test folder, and compares
 * the record writers with golden files. Most tests go through a fixture that owns the folder and a
 * store rooted in it; they create maps with a put or place hand-made files on disk, then check
 * both the returned record and the bytes left behind. Refused calls are checked for leaving files
 * unchanged as well as for their message. The last tests cover locking: threads sharing one store,
 * a delete that has to wait, and a forked process with a store of its own on the same folder.
 */
#include "storymap/story_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

constexpr std::string_view kConnection = "conn-1";
constexpr std::string_view kMapId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The two links differ on purpose: l1 is proven and carries evidence, while l2 has no edge,
// strength or evidence, so both the filled and the empty optional fields get written. The date is
// fixed, which keeps the golden files stable and lets a test see that the store puts its own date
// on a map.
StoryMap sample_map(std::string title = "Orders") {
  StoryMap map;
  map.title = std::move(title);
  map.question = "How do \"orders\" flow?\n";
  map.summary = "Orders point at customers.";
  map.lanes = {{"sales", "Sales", "cart"}, {"who", "Who", "user"}};
  map.tables = {{"t:public.orders", "orders", "public", "sales", "cart", "one row per order", Status::in_use, -5},
                {"t:main.legacy", "legacy", std::nullopt, "who", "table", "old", Status::legacy, std::nullopt}};
  map.routines = {{"r:public.bill", "bill", "bills orders", {"t:public.orders"}, {}}};
  map.links = {{"l1",
                "t:public.orders",
                "t:main.legacy",
                "placed by",
                "e1",
                LinkStrength::proven,
                {Evidence{EvidenceKind::declared_fk, "fk", {"customer_id"}, {"id"}, "2024-01-01T00:00:00Z"}}},
               {"l2", "t:main.legacy", "t:public.orders", "guess", std::nullopt, std::nullopt, {}}};
  map.findings = {{Severity::warn, "no index", {"t:public.orders"}}};
  map.steps = {{"Start", "An order is placed", {"t:public.orders"}, {"l1"}, {}, true}};
  map.created_at = "2024-05-06T07:08:09Z";
  return map;
}

// Set PELMAR_UPDATE_GOLDEN=1 to rewrite them after a deliberate change; review the diff.
void expect_golden(std::string_view name, const std::string& text) {
  const std::string path = std::string(PELMAR_STORYMAP_TESTDATA) + "/" + std::string(name);
  // With the variable set, the function returns before any comparison, so such a run passes
  // whatever the writers produce.
  if (std::getenv("PELMAR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // A failed ASSERT leaves only this helper: the calling test goes on to its next golden file.
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(text, read_bytes(path)) << name;
}

TEST(StoryFileForms, WritersMatchTheGoldenFiles) {
  StoryMap older = sample_map("Orders, first draft");
  // The earlier version has no findings but a follow table, the reverse of the current one, so one
  // file shows both forms of each field.
  older.findings.clear();
  older.follow = "t:public.orders";
  const StoryFile file{std::string(StoryFile::kFormat),
                       1,
                       std::string(kMapId),
                       std::string(kConnection),
                       std::nullopt,
                       sample_map(),
                       {older}};
  expect_golden("story_file_indented.json", *record::to_file_json(file));
  expect_golden("story_file_compact.json", *record::to_compact_json(file));
  // The two numbers at the end are the table count and the step count.
  const std::vector<StoryMapSummary> list{{std::string(kMapId), "Orders", "How?", "2024-05-06T07:08:09Z", 2, 0}};
  expect_golden("story_list_compact.json", *record::to_compact_json(list));
}

class StoryStoreTest : public ::testing::Test {
 protected:
  // Gives the path the store itself would use, without checking the ids, so tests can also name
  // files the store must ignore.
  fs::path file(std::string_view connection, std::string_view map) const {
    return story_file_path(store_.root, connection, map);
  }
  fs::path file(std::string_view map = kMapId) const { return file(kConnection, map); }
  // Returns an empty string when the put fails, because EXPECT_TRUE does not stop the test;
  // callers that depend on the id can assert that it isn't empty.
  std::string new_map(std::string title = "Orders") {
    auto put = put_story_map(store_, kConnection, std::nullopt, sample_map(std::move(title)), "chat-1");
    EXPECT_TRUE(put) << put.error().message;
    return put ? put->id : std::string();
  }
  // A stored file as written by hand.
  void place(const fs::path& path, const StoryFile& story) {
    // This goes round the store, which would otherwise create the connection's folder on the first
    // put.
    fs::create_directories(path.parent_path());
    write_bytes(path, *record::to_file_json(story));
  }
  // The defaults match the path given by file(), so a record placed there agrees with its own
  // location. Passing another id or connection makes one that doesn't.
  static StoryFile story_file(std::string id = std::string(kMapId), std::string connection = std::string(kConnection)) {
    return {std::string(StoryFile::kFormat), 1, std::move(id), std::move(connection), "chat-1", sample_map(), {}};
  }

  // Must stay declared before store_, whose initializer builds the store's root from it; members
  // are initialized in the order of their declaration.
  TestFolder folder_;
  StoryStore store_ = new_story_store(folder_ / "storymaps");
};

TEST_F(StoryStoreTest, IdsAreRefusedBeforeAnyFileIsTouched) {
  const std::string long_id(65, 'a');
  struct Case {
    std::string connection;
    std::string map;
    std::string_view message;
  };
  const Case cases[] = {
      {long_id, std::string(kMapId), "Invalid connection id for a table map."},
      {"", std::string(kMapId), "Invalid connection id for a table map."},
      {"a.b", std::string(kMapId), "Invalid connection id for a table map."},
      {"caf\xc3\xa9", std::string(kMapId), "Invalid connection id for a table map."},
      {"../x", "bad", "Invalid connection id for a table map."},  // both bad: the connection wins
      {"c", "0F8FAD5B-D9CB-469F-A165-70867728950E", "Invalid table map id."},
      {"c", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "Invalid table map id."},
      {"c", "0f8fad5bd9cb469fa16570867728950e", "Invalid table map id."},
      {"c", "../../x", "Invalid table map id."},
  };
  // Each bad pair goes through all five functions that take a map id, since each must do the check
  // itself: story_file_path checks nothing and would build a path from "../../x" as given.
  for (const auto& [connection, map, message] : cases) {
    EXPECT_EQ(get_story_map(store_, connection, map).error().message, message) << connection << " " << map;
    EXPECT_EQ(delete_story_map(store_, connection, map).error().message, message);
    EXPECT_EQ(restore_story_version(store_, connection, map, 0).error().message, message);
    EXPECT_EQ(update_story_link(store_, connection, map, MapLink{}).error().message, message);
    EXPECT_EQ(put_story_map(store_, connection, map, sample_map(), std::nullopt).error().message, message);
  }
  EXPECT_EQ(list_story_maps(store_, "a b").error().message, "Invalid connection id for a table map.");
  // The root was never created by the fixture, so its absence shows that no refused call got as
  // far as making a folder or a lock file.
  EXPECT_FALSE(fs::exists(store_.root));
}

TEST_F(StoryStoreTest, ListingReadsOnlyWholeMapFilesNewestFirst) {
  // A connection that has no folder yet gives an empty list, not an error.
  EXPECT_TRUE(list_story_maps(store_, kConnection)->empty());

  // Shares its date with kMapId, so the id decides: "00..." sorts before "0f...". The expected
  // order is therefore kSmaller, kMapId, then kOlder with its date in 2023.
  constexpr std::string_view kSmaller = "00000000-0000-4000-8000-000000000000";
  constexpr std::string_view kOlder = "11111111-1111-4111-8111-111111111111";
  StoryFile newer = story_file();
  StoryFile same_time = story_file(std::string(kSmaller));
  StoryFile older = story_file(std::string(kOlder));
  older.current.created_at = "2023-01-01T00:00:00Z";
  // With no steps left, the summary's last two numbers differ (2 tables, 0 steps), so swapped
  // counts would show.
  older.current.steps.clear();
  for (const StoryFile* story : {&newer, &same_time, &older}) place(file(story->id), *story);
  // Not map files, or not loadable: none is listed.
  write_bytes(file("notes"), "{}");
  // These copies hold a whole, loadable record, so only the file name can keep them out of the
  // list: a capital extension, an extra suffix, and next an id in capitals.
  write_bytes(store_.root / kConnection / (std::string(kMapId) + ".JSON"), read_bytes(file()));
  write_bytes(store_.root / kConnection / (std::string(kMapId) + ".json.bak"), read_bytes(file()));
  write_bytes(file("0F8FAD5B-D9CB-469F-A165-70867728950E"), read_bytes(file()));
  write_bytes(file("22222222-2222-4222-8222-222222222222"), "{not json");

  auto listed = list_story_maps(store_, kConnection);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> ids;
  for (const auto& summary : *listed) ids.push_back(summary.id);
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kSmaller), std::string(kMapId), std::string(kOlder)}));
  // The summary's date is the current version's created_at.
  EXPECT_EQ(listed->back(), (StoryMapSummary{std::string(kOlder), "Orders", "How do \"orders\" flow?\n",
                                             "2023-01-01T00:00:00Z", 2, 0}));
}

// A save killed mid-way leaves a whole copy of its map in a temporary file: the next listing removes it, and
// keeps the temporary files of saves still running.
TEST_F(StoryStoreTest, ListingSweepsTheTemporaryFilesOfKilledSaves) {
  // A child that exits at once and is then waited for yields a process id that was real but has
  // ended. The wait matters: an unreaped child still holds its id. The child leaves through _exit,
  // so it runs no destructors and can't remove the test folder its parent is using.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const fs::path folder = store_.root / kConnection;
  const fs::path killed = folder / ("." + std::string(kMapId) + ".json.tmp-" + std::to_string(ended) + "-1");
  // The parent process is still running while this test runs, so its id stands for a save in
  // progress by another program.
  const fs::path running = folder / ("." + std::string(kMapId) + ".json.tmp-" + std::to_string(::getppid()) + "-1");
  place(file(), story_file());
  write_bytes(killed, read_bytes(file()));
  write_bytes(running, read_bytes(file()));
  ASSERT_TRUE(list_story_maps(store_, kConnection));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(StoryStoreTest, ReadLimitBothWays) {
  const StoryFile story = story_file();
  const std::string text = *record::to_file_json(story);
  const fs::path path = file();
  fs::create_directories(path.parent_path());
  // White space pads the file to the limit and one byte over it.
  write_bytes(path, text + std::string(kStoryFileCap - text.size(), ' '));
  // The limit itself is allowed: 4194304 bytes open and 4194305 don't. White space after the
  // closing brace is valid JSON, so size is the only difference between the two files.
  EXPECT_TRUE(get_story_map(store_, kConnection, kMapId));
  EXPECT_EQ(list_story_maps(store_, kConnection)->size(), 1u);
  write_bytes(path, text + std::string(kStoryFileCap + 1 - text.size(), ' '));
  EXPECT_EQ(get_story_map(store_, kConnection, kMapId).error().message, "This table map's file is too large to open.");
  // One file that can't be opened drops out of the list without failing it.
  EXPECT_TRUE(list_story_maps(store_, kConnection)->empty());

  // A save that could not be opened again is refused, the file left as it was.
  write_bytes(path, text);
  StoryMap huge = sample_map();
  // The summary alone is as long as the limit, so the quotes and keys around it are sure to push
  // the file over. The stored file is small and loads, which leaves the save as the step that
  // refuses.
  huge.summary.assign(kStoryFileCap, 'x');
  const auto put = put_story_map(store_, kConnection, kMapId, huge, std::nullopt);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::queryError);
  EXPECT_EQ(read_bytes(path), text);
}

TEST_F(StoryStoreTest, DamagedAndMissingFiles) {
  const fs::path path = file();
  fs::create_directories(path.parent_path());
  const std::string whole = *record::to_file_json(story_file());
  struct Case {
    std::string bytes;
    std::string_view message_start;
  };
  // One case each for a file cut short, text that isn't JSON, a whole record with something after
  // it, and bytes that aren't UTF-8. Only the start of the message is compared, as the position
  // that may follow depends on the record's length.
  const Case cases[] = {
      {whole.substr(0, whole.size() / 2), "couldn't read the table map: EOF while parsing"},
      {"not json", "couldn't read the table map: expected ident at line 1 column 2"},
      {whole + "x", "couldn't read the table map: trailing characters at line"},
      {"\xff{}", "couldn't read the table map: stream did not contain valid UTF-8"},
  };
  for (const auto& [bytes, message_start] : cases) {
    write_bytes(path, bytes);
    const auto got = get_story_map(store_, kConnection, kMapId);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(message_start)) << got.error().message;
    EXPECT_EQ(got.error().kind, ErrorKind::internal);
    EXPECT_TRUE(list_story_maps(store_, kConnection)->empty());
    // Neither opening nor listing repairs or removes a damaged file.
    EXPECT_EQ(read_bytes(path), bytes);
  }
  // An extra key reads and is gone once saved again.
  write_bytes(path, "{\"remark\": [1, {\"x\": null}]," + whole.substr(1));
  // The file placed above is the whole record with its opening brace replaced by one that is
  // followed by an extra key. The put has to load it first, so its success shows that unknown keys
  // are accepted.
  ASSERT_TRUE(put_story_map(store_, kConnection, kMapId, sample_map(), std::nullopt));
  EXPECT_EQ(read_bytes(path).find("\"remark\""), std::string::npos);

  ASSERT_TRUE(delete_story_map(store_, kConnection, kMapId));
  // The second call finds no file and still succeeds.
  ASSERT_TRUE(delete_story_map(store_, kConnection, kMapId));
  // Deleting takes the map's file and leaves the connection's folder, even when that is now empty.
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_EQ(get_story_map(store_, kConnection, kMapId).error().message, "This table map was deleted.");
  // A connection that never had a map gets the same answer as a deleted map: the store sees just a
  // missing file in both cases.
  EXPECT_EQ(get_story_map(store_, "other", kMapId).error().message, "This table map was deleted.");
  // A put on a deleted map writes nothing.
  EXPECT_EQ(put_story_map(store_, kConnection, kMapId, sample_map(), std::nullopt).error().message,
            "This table map was deleted.");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoryStoreTest, FiveVersionsAreKeptAndRestoreSwaps) {
  const std::string id = new_map("v1");
  ASSERT_FALSE(id.empty());
  const StoryFile first = *get_story_map(store_, kConnection, id);
  EXPECT_EQ(first.format, "pelmar-storymap");
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.chat, "chat-1");
  EXPECT_NE(first.current.created_at, "2024-05-06T07:08:09Z");  // the store dates it
  // Puts 2 to 5 each add a version; the sixth still reports 5 because v1 falls out. That is one
  // current version plus the four of kStoryHistoryKept.
  for (int version = 2; version <= 6; ++version) {
    auto put = put_story_map(store_, kConnection, id, sample_map("v" + std::to_string(version)), "other chat");
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->id, id);
    EXPECT_EQ(put->versions, static_cast<std::size_t>(std::min(version, 5)));
  }
  auto stored = *get_story_map(store_, kConnection, id);
  EXPECT_EQ(stored.chat, "chat-1");  // never replaced by a later put
  std::vector<std::string> titles{stored.current.title};
  for (const auto& old : stored.history) titles.push_back(old.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"v6", "v5", "v4", "v3", "v2"}));

  // Restoring index 1 makes v4 current, dated now, and v6 the newest earlier one.
  std::string rewritten = read_bytes(file(id));
  // Versions written within one test may carry dates too close to tell apart. Giving v4 a date in
  // 2000 makes it visible whether the restore dates it anew. The loop replaces the date
  // everywhere, as other versions may share it.
  const std::string stale = stored.history[1].created_at;
  for (std::size_t at = rewritten.find(stale); at != std::string::npos; at = rewritten.find(stale, at + 1))
    rewritten.replace(at, stale.size(), "2000-01-01T00:00:00Z");
  write_bytes(file(id), rewritten);
  auto restored = restore_story_version(store_, kConnection, id, 1);
  ASSERT_TRUE(restored) << restored.error().message;
  // Before the restore the history is v5, v4, v3, v2. Index 1 takes v4 out and v6 goes in at the
  // front, giving v6, v5, v3, v2: one leaves and one enters, so no version is lost.
  titles = {restored->current.title};
  for (const auto& old : restored->history) titles.push_back(old.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"v4", "v6", "v5", "v3", "v2"}));
  EXPECT_NE(restored->current.created_at, "2000-01-01T00:00:00Z");
  // The returned record must equal what a new read finds, dates included.
  EXPECT_EQ(*get_story_map(store_, kConnection, id), *restored);
  EXPECT_EQ(list_story_maps(store_, kConnection)->front().title, "v4");

  const std::string before = read_bytes(file(id));
  // Four earlier versions have the indexes 0 to 3, so 4 is the first one out of range. A new map
  // has no earlier version, so there even index 0 is refused.
  EXPECT_EQ(restore_story_version(store_, kConnection, id, 4).error().message,
            "That version of the map isn't kept any more.");
  const std::string fresh = new_map();
  EXPECT_EQ(restore_story_version(store_, kConnection, fresh, 0).error().message,
            "That version of the map isn't kept any more.");
  EXPECT_EQ(read_bytes(file(id)), before);
}

TEST_F(StoryStoreTest, LinkUpdateReplacesOnlyItsLink) {
  const std::string id = new_map();
  // A second put gives the map a history, so that the comparison below also covers earlier
  // versions.
  ASSERT_TRUE(put_story_map(store_, kConnection, id, sample_map("v2"), std::nullopt));
  const StoryFile before = *get_story_map(store_, kConnection, id);

  // Takes l2, the link without an edge or strength, and fills them in as a check would. Its id,
  // from and to stay the same, since the store finds the link by those three.
  MapLink checked = before.current.links[1];
  checked.edge = "e9";
  checked.strength = LinkStrength::observed;
  auto updated = update_story_link(store_, kConnection, id, checked);
  ASSERT_TRUE(updated) << updated.error().message;
  StoryFile expected = before;
  expected.current.links[1] = checked;
  EXPECT_EQ(*updated, expected);  // createdAt and history unchanged
  EXPECT_EQ(*get_story_map(store_, kConnection, id), expected);

  const std::string bytes = read_bytes(file(id));
  // Each case changes exactly one of from, to and id while the other two still match. A match on
  // fewer than all three would let one of them through.
  for (const auto& [from, to, link_id] :
       {std::tuple<std::string, std::string, std::string>{"t:x", checked.to, checked.id},
        std::tuple<std::string, std::string, std::string>{checked.from, "t:x", checked.id},
        std::tuple<std::string, std::string, std::string>{checked.from, checked.to, "l9"}}) {
    MapLink stale = checked;
    stale.from = from;
    stale.to = to;
    stale.id = link_id;
    EXPECT_EQ(update_story_link(store_, kConnection, id, stale).error().message,
              "The map changed while the link was checked: check it again.");
  }
  EXPECT_EQ(read_bytes(file(id)), bytes);
}

// An edited or copied file is only ever written back where it was read.
TEST_F(StoryStoreTest, TamperedFilesAreWrittenOnlyWhereTheyWereRead) {
  constexpr std::string_view kOther = "11111111-1111-4111-8111-111111111111";
  // The record names a different map and connection from the path it is placed at, and a file
  // really exists where it points. A save that followed the record's own ids would overwrite that
  // file.
  StoryFile story = story_file(std::string(kOther), "victim");
  story.history = {sample_map("old")};
  place(file(kMapId), story);            // its id edited
  place(file("copied", kMapId), story);  // copied into another folder, ids of the first
  StoryFile elsewhere = story_file(std::string(kOther), "victim");
  place(file("victim", kOther), elsewhere);
  const std::string victim = read_bytes(file("victim", kOther));

  auto restored = restore_story_version(store_, kConnection, kMapId, 0);
  ASSERT_TRUE(restored) << restored.error().message;
  // The ids come from the call, not from the file, so the edited ones are put right by the first
  // save.
  EXPECT_EQ(restored->id, kMapId);
  EXPECT_EQ(restored->connection_id, kConnection);
  // The link is l1 of the current version, which the copied file holds too, so the update finds
  // its match and has to save.
  ASSERT_TRUE(update_story_link(store_, "copied", kMapId, story.current.links[0]));
  ASSERT_TRUE(put_story_map(store_, "copied", kMapId, sample_map("new"), std::nullopt));

  EXPECT_EQ(read_bytes(file("victim", kOther)), victim);
  EXPECT_EQ(get_story_map(store_, kConnection, kMapId)->current.title, "old");
  EXPECT_EQ(get_story_map(store_, "copied", kMapId)->connection_id, "copied");
  EXPECT_EQ(get_story_map(store_, "copied", kMapId)->current.title, "new");
}

TEST_F(StoryStoreTest, ConcurrentPutsKeepFiveWholeVersions) {
  const std::string id = new_map();
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 10; ++writer) {
    writers.emplace_back([&, writer] {
      EXPECT_TRUE(put_story_map(store_, kConnection, id, sample_map("w" + std::to_string(writer)), std::nullopt));
    });
  }
  for (auto& thread : writers) thread.join();
  auto stored = get_story_map(store_, kConnection, id);
  ASSERT_TRUE(stored) << stored.error().message;
  // Eleven versions were put, the first and ten more, so the history is at its cap. Which writers'
  // versions remain depends on the order in which the threads got the lock, so titles aren't
  // checked.
  EXPECT_EQ(stored->history.size(), 4u);
  for (const auto& old : stored->history) EXPECT_EQ(old.tables, sample_map().tables);
  std::vector<fs::path> left;
  // The lock file lies beside the connection's folder, not in it, so the map's file is the one
  // entry expected here.
  for (const auto& entry : fs::directory_iterator(file(id).parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, (std::vector<fs::path>{file(id)}));  // no temporary file left behind
}

// Deleting takes the store lock: a put that loaded the file before the
// delete can't write it back afterwards.
TEST_F(StoryStoreTest, DeleteWaitsForTheStoreLock) {
  const std::string id = new_map();
  // Holds the mutex the store's functions take, standing in for a put that is between its load and
  // its save.
  std::unique_lock held(*store_.lock);
  std::thread deleter([&] { EXPECT_TRUE(delete_story_map(store_, kConnection, id)); });
  // If the thread starts late, the file is still there and the check passes, so a slow machine
  // can't cause a false failure. The check is an EXPECT because leaving the test here with the
  // thread unjoined would end the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(file(id)));  // still waiting for the lock
  // Must come before the join: the deleter can't finish while this thread holds the lock.
  held.unlock();
  deleter.join();
  EXPECT_FALSE(fs::exists(file(id)));
}

// Two windows on one data folder each check their own links of one map: a
// change either was told is saved is never undone by the other's save.
TEST_F(StoryStoreTest, TwoProcessesOnOneFolderLoseNoLinkUpdate) {
  constexpr int kEach = 60;
  StoryMap map = sample_map();
  map.links.clear();
  // Makes 120 links, a0 to a59 and b0 to b59, between the same two tables, so the id alone tells
  // them apart. Each process updates its own half.
  for (const char* who : {"a", "b"}) {
    for (int index = 0; index < kEach; ++index) {
      map.links.push_back({who + std::to_string(index),
                           "t:public.orders",
                           "t:main.legacy",
                           "unchecked",
                           std::nullopt,
                           std::nullopt,
                           {}});
    }
  }
  auto put = put_story_map(store_, kConnection, std::nullopt, map, std::nullopt);
  ASSERT_TRUE(put) << put.error().message;
  // Reports failure through its return value, since in the child a failed expectation would never
  // reach the parent's test result.
  const auto check_all = [&](const StoryStore& store, const std::string& who) {
    for (int index = 0; index < kEach; ++index) {
      const MapLink checked{who + std::to_string(index),
                            "t:public.orders",
                            "t:main.legacy",
                            "checked",
                            std::nullopt,
                            LinkStrength::proven,
                            {}};
      if (!update_story_link(store, kConnection, put->id, checked)) return false;
    }
    return true;
  };
  // The test has started no threads of its own at this point, so the child can't inherit a store
  // lock held by one of them.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child's mutex lies in its own memory and can't hold back the parent, so the lock file is
  // what keeps the two apart. The exit status carries the result, and _exit keeps the child from
  // tearing down the shared folder.
  if (other == 0) ::_exit(check_all(new_story_store(folder_ / "storymaps"), "b") ? 0 : 2);
  // Runs before the wait, so that both processes save at the same time.
  EXPECT_TRUE(check_all(store_, "a"));
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed a save";
  auto stored = get_story_map(store_, kConnection, put->id);
  ASSERT_TRUE(stored) << stored.error().message;
  // A save built on an outdated load would put another link's label back to "unchecked", so one
  // lost update is enough to fail here.
  for (const MapLink& link : stored->current.links) EXPECT_EQ(link.label, "checked") << link.id;
}

}  // namespace
}  // namespace pelmar
