// The flush shared by the writers of one folder: a writer answers without a
// flush of its own only where another's flush began after its records were
// written; every other word of ".flush" leads to its own.
#include "audit/audit_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "audit/audit_test_support.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The written word at 0, the flushed one after it, the one of a flush under way after that.
constexpr std::size_t kWordSize = kFlushWordSize;

// A month file held open by the writers, as a log holds its own.
class MonthFile {
 public:
  explicit MonthFile(const fs::path& path) : path_(path) {
    write_bytes(path, std::string(4096, 'x'));
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info {};
    EXPECT_EQ(::fstat(fd_, &info), 0);
    file_ = FlushedFile{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  ~MonthFile() { ::close(fd_); }
  MonthFile(const MonthFile&) = delete;
  MonthFile& operator=(const MonthFile&) = delete;

  int fd() const { return fd_; }
  const FlushedFile& file() const { return file_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  FlushedFile file_;
};

void overwrite_at(const fs::path& path, std::size_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Flips one byte of ".flush", as a torn or damaged write leaves it.
void damage_at(const fs::path& path, std::size_t at) {
  const std::string bytes = read_bytes(path);
  ASSERT_GT(bytes.size(), at);
  overwrite_at(path, at, std::string(1, static_cast<char>(bytes[at] ^ 0x5a)));
}

// Its members are the cases' to use.
struct SharedFlushTest : ::testing::Test {
  fs::path flush_file() const { return folder / std::string(kFlushFileName); }

  TestFolder folder;
  MonthFile month{folder / "2024-05.jsonl"};
  MonthFile other_month{folder / "2024-06.jsonl"};
  SharedFlush writer{folder.path()};
  SharedFlush other{folder.path()};
};

TEST(SharedFlush, AWriterFlushedFirstCoversTheRecordsWrittenBeforeItsFlush) {
  struct Case {
    const char* name;
    bool mine_first;  // whose records come first in the file
  };
  for (const Case& each : {Case{"mine first", true}, Case{"mine after", false}}) {
    SCOPED_TRACE(each.name);
    TestFolder folder;
    MonthFile month(folder / "2024-05.jsonl");
    SharedFlush mine(folder.path());
    SharedFlush theirs(folder.path());
    std::optional<FlushWord> my_word;
    std::optional<FlushWord> their_word;
    if (each.mine_first) {
      my_word = mine.written(month.file(), 0, 100);
      their_word = theirs.written(month.file(), 100, 200);
    } else {
      their_word = theirs.written(month.file(), 0, 100);
      my_word = mine.written(month.file(), 100, 200);
    }
    ASSERT_TRUE(my_word && their_word);
    ASSERT_TRUE(theirs.flush(their_word, month.fd()));
    ASSERT_TRUE(mine.flush(my_word, month.fd()));
    EXPECT_EQ(theirs.own_flushes(), 1u);
    EXPECT_EQ(mine.own_flushes(), 0u) << "their flush began after both records were written";
    EXPECT_EQ(mine.followed(*my_word), each.mine_first);
    EXPECT_EQ(theirs.followed(*their_word), !each.mine_first);
  }
}

// Only records published after a writer's, in the same run, tell it that
// another writer stores a later head.
TEST_F(SharedFlushTest, AWriterIsFollowedOnlyByLaterRecordsOfItsRun) {
  const std::optional<FlushWord> mine = writer.written(month.file(), 0, 100);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(writer.flush(mine, month.fd()));
  EXPECT_FALSE(writer.followed(*mine)) << "nobody wrote after it";

  ASSERT_TRUE(other.written(other_month.file(), 0, 300));
  ASSERT_TRUE(writer.flush(mine, month.fd()));
  EXPECT_FALSE(writer.followed(*mine)) << "another file's records begin another run";

  const std::optional<FlushWord> next = writer.written(month.file(), 0, 100);
  ASSERT_TRUE(next);
  ASSERT_TRUE(other.written(month.file(), 100, 200));
  ASSERT_TRUE(writer.flush(next, month.fd()));
  EXPECT_TRUE(writer.followed(*next));
  EXPECT_FALSE(writer.followed(FlushWord{next->file, next->run + 1, next->end})) << "of another run";
}

// How many wait for a flock(2) lock on the file of `inode` (/proc/locks);
// -1 where that can't be read.
int lock_waiters(ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  const std::string file = ":" + std::to_string(inode) + " ";
  int waiters = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos) ++waiters;
  return waiters;
}

// While a flush is under way (its lock held here), two writers' records
// are written; both wait for it, and the first to flush after it covers
// the other's record too.
TEST_F(SharedFlushTest, WritersThatComeDuringAFlushShareTheNext) {
  const auto first = writer.written(month.file(), 0, 100);
  const auto second = other.written(month.file(), 100, 200);
  ASSERT_TRUE(first && second);
  const int under_way = ::open(flush_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(under_way, 0);
  ASSERT_EQ(::flock(under_way, LOCK_EX), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(under_way, &info), 0);

  std::atomic<int> done{0};
  std::thread first_flush([&] {
    EXPECT_TRUE(writer.flush(first, month.fd()));
    ++done;
  });
  std::thread second_flush([&] {
    EXPECT_TRUE(other.flush(second, month.fd()));
    ++done;
  });
  int waiters = 0;
  while (done.load() < 2 && (waiters = lock_waiters(info.st_ino)) >= 0 && waiters < 2) std::this_thread::yield();
  EXPECT_GE(waiters, 0) << "/proc/locks can't be read";
  EXPECT_EQ(done.load(), 0) << "a writer flushed without waiting for the flush under way";
  ::flock(under_way, LOCK_UN);
  first_flush.join();
  second_flush.join();
  ::close(under_way);
  EXPECT_EQ(writer.own_flushes() + other.own_flushes(), 1u);
}

// Each case leaves ".flush" so that nothing shows the writer's record
// [100, 200) of `month` flushed: it flushes itself.
TEST_F(SharedFlushTest, AWriterFlushesItselfWhereNoFlushShowsItsRecordsCovered) {
  struct Case {
    const char* name;
    // Between the writer's `written` and its flush; answers its word.
    std::function<std::optional<FlushWord>(SharedFlushTest&)> between;
  };
  const auto mine = [](SharedFlushTest& test) { return test.writer.written(test.month.file(), 100, 200); };
  const auto theirs_flushed = [](SharedFlushTest& test, const MonthFile& month, off_t start, off_t end) {
    const auto word = test.other.written(month.file(), start, end);
    ASSERT_TRUE(word);
    ASSERT_TRUE(test.other.flush(word, month.fd()));
  };
  const std::vector<Case> cases = {
      {"nobody else flushed", mine},
      {"another's flush before the record was written",
       [&](SharedFlushTest& test) {
         theirs_flushed(test, test.month, 0, 100);
         return mine(test);
       }},
      {"another file's flush, past the record's end",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         theirs_flushed(test, test.other_month, 0, 4000);
         return word;
       }},
      {"a flush of the file cut back and written again (another run)",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         theirs_flushed(test, test.month, 50, 4000);
         return word;
       }},
      {"a covering flush's word damaged",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         theirs_flushed(test, test.month, 200, 300);
         damage_at(test.flush_file(), kWordSize + 33);  // in its end
         return word;
       }},
      {"a covering flush's word replaced by garbage",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         theirs_flushed(test, test.month, 200, 300);
         overwrite_at(test.flush_file(), kWordSize, std::string(kWordSize, '\x7f'));
         return word;
       }},
      {"a covering flush's word cut short",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         theirs_flushed(test, test.month, 200, 300);
         fs::resize_file(test.flush_file(), kWordSize + 40);
         return word;
       }},
      {"the written word damaged before another flushed: it covers only its own",
       [&](SharedFlushTest& test) {
         const auto their_word = test.other.written(test.month.file(), 0, 100);
         auto word = mine(test);
         damage_at(test.flush_file(), 20);
         EXPECT_TRUE(test.other.flush(their_word, test.month.fd()));
         return word;
       }},
      {"a flush under way that would reach the record, but never finished",
       [&](SharedFlushTest& test) {
         auto word = mine(test);
         const auto flushing = encode_flush_word(FlushWord{test.month.file(), word ? word->run : 0, 4000});
         overwrite_at(test.flush_file(), 2 * kWordSize, std::string(flushing.begin(), flushing.end()));
         return word;
       }},
      {"the word published nowhere (written before its file could be read)",
       [](SharedFlushTest&) { return std::optional<FlushWord>(); }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fs::remove(flush_file());
    writer.forget();
    other.forget();
    const std::uint64_t before = writer.own_flushes();
    const std::optional<FlushWord> word = each.between(*this);
    ASSERT_TRUE(writer.flush(word, month.fd()));
    EXPECT_EQ(writer.own_flushes(), before + 1);
  }
}

// A ".flush" the writer can't use as its own regular file publishes
// nothing, and every flush is its own.
TEST(SharedFlush, AFlushFileThatIsNoRegularFileIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"a link to a regular file",
       [](const fs::path& path) {
         write_bytes(path.parent_path() / "elsewhere", "");
         fs::create_symlink(path.parent_path() / "elsewhere", path);
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TestFolder folder;
    MonthFile month(folder / "2024-05.jsonl");
    each.make(folder / std::string(kFlushFileName));
    SharedFlush writer(folder.path());
    EXPECT_FALSE(writer.written(month.file(), 0, 100));
    ASSERT_TRUE(writer.flush(std::nullopt, month.fd()));
    EXPECT_EQ(writer.own_flushes(), 1u);
  }
}

// Two logs of one folder write and flush by turns; each record verifies,
// whoever flushed it.
TEST(AuditSharedFlush, LogsOfOneFolderKeepEveryRecordWhoeverFlushed) {
  TestFolder data;
  auto first = open_audit_log(data.path(), keyed());
  auto second = open_audit_log(data.path(), keyed());
  for (int turn = 0; turn < 6; ++turn) ASSERT_TRUE(record_ok(turn % 2 == 0 ? *first : *second));
  EXPECT_EQ(first->own_flushes() + second->own_flushes(), 6u) << "one after another, no flush covers the next record";
  auto report = verify_audit_chain(data / "audit", std::nullopt, test_verify_key());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->records, 6u);
  EXPECT_TRUE(report->problems.empty());
}

// Once nobody else writes, a log has no flush to share: its groups leave
// ".flush" as the first left it.
TEST(AuditSharedFlush, ALogAloneOnItsFolderPublishesNothingAfterItsFirstGroup) {
  TestFolder data;
  auto log = open_audit_log(data.path(), keyed());
  ASSERT_TRUE(record_ok(*log));
  const fs::path flush_file = data / "audit" / std::string(kFlushFileName);
  const std::string after_first = read_bytes(flush_file);
  ASSERT_TRUE(record_ok_times(*log, 3));
  EXPECT_EQ(read_bytes(flush_file), after_first);
  EXPECT_EQ(log->own_flushes(), 4u);
  // Another writer's records make it share again.
  ASSERT_TRUE(record_ok(*open_audit_log(data.path(), keyed())));
  const std::string after_other = read_bytes(flush_file);
  ASSERT_TRUE(record_ok(*log));
  EXPECT_NE(read_bytes(flush_file), after_other);
}

TEST(AuditSharedFlush, ALogWhoseFlushFileIsUnusableFlushesEveryGroupItself) {
  TestFolder data;
  fs::create_directories(data / "audit" / std::string(kFlushFileName));
  auto log = open_audit_log(data.path(), keyed());
  ASSERT_TRUE(record_ok_times(*log, 3));
  EXPECT_EQ(log->own_flushes(), 3u);
  auto report = verify_audit_chain(data / "audit", std::nullopt, test_verify_key());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->records, 3u);
}

}  // namespace
}  // namespace pelmar::audit
