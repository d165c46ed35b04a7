/*
 * Tests the connections file, the conversation folders and the pending imports, using real files
 * and a clock moved by hand. The file tests share a fixture: they set up the file or its copy,
 * directly or through upsert and remove, and then compare the loaded ids, so order counts as well
 * as membership. One test forks two writers to exercise the lock between processes, and another
 * goes through a ConnectionStore to exercise its kept list.
 */
#include "conn_io/connection_store.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai/store/conversation_store.hpp"
#include "atomic_file/atomic_file.hpp"
#include "conn_io/pending_imports.hpp"
#include "conn_io/test_support.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using conn_io_test::profile;
using conn_io_test::read_file;
using conn_io_test::TestFolder;
using conn_io_test::write_file;

std::vector<std::string> ids_of(const std::vector<ConnectionConfig>& list) {
  std::vector<std::string> ids;
  for (const auto& config : list) ids.push_back(config.id);
  return ids;
}

// Uses the same encoder as saving does, so a comparison with it covers entries and order but
// cannot notice a change in the JSON layout itself.
std::string file_text(const std::vector<ConnectionConfig>& list) { return *record::to_file_json(list); }

class SavedConnectionsFile : public ::testing::Test {
 protected:
  // A failed load is recorded as a test failure and yields an empty list, so a test that expects
  // no ids still fails when the file could not be read.
  std::vector<std::string> saved_ids() {
    auto list = load_connections(file_);
    EXPECT_TRUE(list) << list.error().message;
    return list ? ids_of(*list) : std::vector<std::string>{};
  }

  TestFolder folder_;
  // Has to stay below folder_, since members are initialised in order of declaration and this path
  // is built from it.
  const fs::path file_ = folder_ / "connections.json";
};

TEST_F(SavedConnectionsFile, MissingFileIsAnEmptyList) {
  EXPECT_TRUE(saved_ids().empty());
  EXPECT_FALSE(fs::exists(file_)) << "loading never creates the file";
}

TEST_F(SavedConnectionsFile, UpsertAppendsAndMovesToTheEnd) {
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("a", "A")));
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("b", "B")));
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("a", "A again")));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read_file(file_), file_text({profile("b", "B"), profile("a", "A again")}));
  // The copy holds the list just saved, not the one before it.
  EXPECT_EQ(read_file(atomic_file::backup_path(file_)), read_file(file_));
}

TEST_F(SavedConnectionsFile, EveryEntryOfAnIdIsReplacedOrRemoved) {
  // Two entries share the id "x". The upsert drops both and appends one, so x, y, x, z becomes y,
  // z, x.
  write_file(file_, file_text({profile("x", "1"), profile("y", "2"), profile("x", "3"), profile("z", "4")}));
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("x", "new")));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"y", "z", "x"}));
  ASSERT_TRUE(remove_connection_from_file(file_, "x"));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"y", "z"}));
  // An id that matches nothing is still a success, and the list is written back unchanged.
  ASSERT_TRUE(remove_connection_from_file(file_, "X")) << "ids match exactly";
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"y", "z"}));
}

TEST_F(SavedConnectionsFile, RemovingFromAMissingFileCreatesAnEmptyArray) {
  // The missing file loads as an empty list, and the removal writes even though it dropped
  // nothing, which leaves "[]" on disk.
  ASSERT_TRUE(remove_connection_from_file(file_, "nothing"));
  EXPECT_EQ(read_file(file_), "[]");
}

TEST_F(SavedConnectionsFile, DamagedFileFallsBackToItsCopy) {
  write_file(atomic_file::backup_path(file_), file_text({profile("kept", "K")}));
  write_file(file_, "{");
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"kept"}));
  // The upsert starts from the list recovered from the copy, so the entry "kept" survives and the
  // damaged file is replaced by a readable one.
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("new", "N")));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"kept", "new"}));
}

// The store keeps the list it read by the file's stamp: every write shows on the next load, one in place of the
// same size whose modification time was set back too.
TEST_F(SavedConnectionsFile, TheStoresNextLoadSeesEveryWrite) {
  ConnectionStore store(file_, folder_ / "conversations");
  const auto loaded = [&] {
    auto list = load_connections_locked(store);
    EXPECT_TRUE(list) << list.error().message;
    return list ? ids_of(*list) : std::vector<std::string>{};
  };
  write_file(file_, file_text({profile("a", "A")}));
  EXPECT_EQ(loaded(), std::vector<std::string>{"a"});
  const fs::file_time_type written = fs::last_write_time(file_);
  // The ids and names are one letter each, so both texts have the same length; with the time set
  // back as well, neither size nor modification time tells the two writes apart.
  write_file(file_, file_text({profile("b", "B")}));
  fs::last_write_time(file_, written);
  EXPECT_EQ(loaded(), std::vector<std::string>{"b"});
  // This writes by path and does not update the store's kept list, so the next load has to find
  // the change from the file.
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("c", "C")));
  EXPECT_EQ(loaded(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(SavedConnectionsFile, UnreadableFileAndCopyAreNeverWrittenOver) {
  // Well-formed JSON with a required field left out. Column 57 in the message below is the closing
  // brace of the entry, where the field is found to be missing.
  const std::string damaged = R"([{"id":"a","name":"A","engine":"postgres","color":"gray"}])";
  write_file(file_, damaged);
  // The second round shows that the first refusal left nothing behind, such as a copy, that would
  // let a later save through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto upsert = upsert_connection_in_file(file_, profile("b", "B"));
    ASSERT_FALSE(upsert);
    EXPECT_EQ(upsert.error().kind, ErrorKind::internal);
    EXPECT_EQ(upsert.error().message, fs::absolute(file_).string() +
                                          " is corrupted and has no usable backup: missing field `isProduction` at "
                                          "line 1 column 57");
    EXPECT_FALSE(remove_connection_from_file(file_, "a"));
    EXPECT_EQ(read_file(file_), damaged);
    EXPECT_FALSE(fs::exists(atomic_file::backup_path(file_)));
  }
}

TEST_F(SavedConnectionsFile, CopyWithoutTheFileIsTheLatestSave) {
  // A first save cut short between writing the copy and the file.
  write_file(atomic_file::backup_path(file_), file_text({profile("first", "F")}));
  // With a copy present, the missing file must not count as an empty list, or the next save would
  // drop "first".
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"first"}));
  ASSERT_TRUE(upsert_connection_in_file(file_, profile("second", "S")));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"first", "second"}));
}

// Two programs on one data folder (two windows started apart, a window and
// the command-line mode) each save their own profiles at the same time.
TEST_F(SavedConnectionsFile, TwoProcessesSavingAtOnceLoseNoProfile) {
  constexpr int kPerProcess = 200;
  std::vector<pid_t> writers;
  for (const char* prefix : {"left-", "right-"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths, so it never runs the parent's checks, the
    // fixture's teardown or the tests that follow.
    if (child == 0) {
      for (int index = 0; index < kPerProcess; ++index) {
        const std::string id = prefix + std::to_string(index);
        if (!upsert_connection_in_file(file_, profile(id, id))) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  for (const pid_t child : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed a save";
  }
  // The prefixes keep the ids apart, so no upsert replaces another's entry and 2 x 200 = 400 must
  // remain. A load and write that overlapped with the other process would lower the count.
  EXPECT_EQ(saved_ids().size(), 2u * kPerProcess);
}

TEST(ConnectionConversations, OnlyPlainIdsNameAFolder) {
  TestFolder folder;
  const fs::path conversations = folder / "conversations";
  write_file(conversations / "c-1_A" / "chat.json", "{}");
  write_file(conversations / "other" / "chat.json", "{}");
  ASSERT_TRUE(remove_connection_conversations(conversations, "c-1_A"));
  EXPECT_FALSE(fs::exists(conversations / "c-1_A"));
  EXPECT_TRUE(remove_connection_conversations(conversations, "never-had-any"));
  // One case for each refusal: empty, a dot, a parent folder, a slash, and 65 characters, one more
  // than the 64 accepted below.
  for (const std::string& id :
       {std::string(), std::string("a.b"), std::string("../other"), std::string("a/b"), std::string(65, 'x')}) {
    auto refused = remove_connection_conversations(conversations, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
    EXPECT_EQ(refused.error().message, "Invalid connection id for a saved conversation.");
  }
  EXPECT_TRUE(is_conversation_connection_id(std::string(64, 'x')));
  // Had the empty id been let through, the whole conversations folder would have gone, and this
  // file with it.
  EXPECT_TRUE(fs::exists(conversations / "other" / "chat.json"));
}

TEST(PendingImports, TokensAreGoodOnceForUnderThirtyMinutes) {
  // The clock function shares this time point, so adding to *now moves the time that pending sees.
  auto now = std::make_shared<PendingConnectionImports::Clock::time_point>();
  PendingConnectionImports pending([now] { return *now; });
  const std::vector<ConnectionConfig> configs{profile("a", "A")};
  pending.keep("t1", configs);
  pending.keep("t2", configs);
  *now += std::chrono::seconds(1799);
  EXPECT_EQ(pending.take("t1"), configs);
  EXPECT_FALSE(pending.take("t1")) << "used up";
  *now += std::chrono::seconds(1);
  // t2 was kept at 0 and is now 1799 + 1 = 1800 seconds old, the first whole second at which a
  // token is refused.
  EXPECT_FALSE(pending.take("t2")) << "1800 seconds old";
  pending.keep("t3", configs);
  *now += std::chrono::milliseconds(1800 * 1000 - 1);
  EXPECT_EQ(pending.take("t3"), configs) << "1799.999 seconds are 1799 whole seconds";
  EXPECT_FALSE(pending.take("unknown"));
}

}  // namespace
}  // namespace pelmar
