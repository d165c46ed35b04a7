// The room a writer reserves at a month file's end: never read as records,
// a torn line before it found as without it, writers of one folder taking
// turns across it, and the file cut to its records once its log leaves it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;

// What every reader makes of a folder: the records' seqs as the reader
// lists them, the newest record of the month file, and verification's problems.
struct ReadBack {
  std::vector<std::uint64_t> seqs;
  std::optional<std::uint64_t> last_seq;
  std::vector<std::string> problems;
  bool operator==(const ReadBack&) const = default;
  friend void PrintTo(const ReadBack& seen, std::ostream* out) {
    *out << "seqs " << ::testing::PrintToString(seen.seqs) << ", last " << ::testing::PrintToString(seen.last_seq)
         << ", problems " << ::testing::PrintToString(seen.problems);
  }
};

ReadBack read_back(const fs::path& folder, const fs::path& month) {
  ReadBack seen;
  auto records = read_audit_records(folder, std::nullopt, [](const Record&) { return true; });
  EXPECT_TRUE(records) << records.error().message;
  if (records) {
    for (const Record& record : *records) seen.seqs.push_back(record.seq);
  }
  auto last = last_audit_record(month);
  EXPECT_TRUE(last) << last.error().message;
  if (last && *last) seen.last_seq = (*last)->seq;
  auto report = verify_audit_chain(folder, std::nullopt, test_verify_key());
  EXPECT_TRUE(report) << report.error().message;
  if (report) seen.problems = report->problems;
  return seen;
}

// A record of most of the 16 KiB a statement may take, so a few fill the room.
AuditEvent long_event() {
  AuditEvent event = write_event();
  event.sql = "update t set a = 1 where note = '" + std::string(16000, 'x') + "'";
  return event;
}

std::uintmax_t size_of(const fs::path& file) { return fs::file_size(file); }

class AuditRoomTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChainedAuditLog> open_log(const fs::path& data) {
    return open_audit_log(data, keyed({clock_.clock(), {}, {}}));
  }

  TestFolder data_;
  TestClock clock_{utc(2024y / May / 17, 8h)};
};

TEST_F(AuditRoomTest, AWrittenLogLeavesRoomOfZeroBytesAfterItsRecords) {
  auto log = open_log(data_.path());
  ASSERT_TRUE(record_ok_times(*log, 3));
  const fs::path month = data_ / "audit" / "2024-05.jsonl";
  const std::string bytes = read_bytes(month);
  const std::string records = month_records(month);
  EXPECT_GT(bytes.size(), records.size()) << "room reserved ahead of the records";
  EXPECT_EQ(bytes.find_first_not_of('\0', records.size()), std::string::npos) << "the room is zero bytes";
  EXPECT_EQ(audit_text_lines(records).size(), 3u);
  EXPECT_EQ(records.back(), '\n');
}

// Each shape of a month file, read and then written on, gives what the same
// file without the room gives: an old log without room goes on as before.
TEST_F(AuditRoomTest, AFileWithRoomReadsAndGoesOnAsOneWithout) {
  struct Case {
    const char* name;
    std::string after_records;  // written after three whole records
  };
  const std::vector<Case> cases = {
      {"whole records", ""},
      {"a line torn by a crash", R"({"v":2,"seq":4,"ts":"2024-05-17T08:)"},
  };
  const fs::path source = data_ / "source";
  ASSERT_TRUE(record_ok_times(*open_log(source), 3));
  const std::string records = month_records(source / "audit" / "2024-05.jsonl");
  for (const Case& test_case : cases) {
    std::vector<ReadBack> seen;
    for (const bool with_room : {false, true}) {
      const fs::path data = data_ / (std::string(test_case.name) + (with_room ? " with room" : " without"));
      fs::create_directories(data / "audit");
      fs::copy_file(source / "audit" / "head.json", data / "audit" / "head.json");
      const fs::path month = data / "audit" / "2024-05.jsonl";
      write_bytes(month, records + test_case.after_records + (with_room ? std::string(70000, '\0') : ""));
      const ReadBack before = read_back(data / "audit", month);
      EXPECT_TRUE(record_ok_times(*open_log(data), 2)) << test_case.name;
      seen.push_back(before);
      seen.push_back(read_back(data / "audit", month));
    }
    EXPECT_EQ(seen[0], seen[2]) << test_case.name << ": read before the next record";
    EXPECT_EQ(seen[1], seen[3]) << test_case.name << ": read after the next records";
    EXPECT_EQ(seen[3].seqs, (std::vector<std::uint64_t>{5, 4, 3, 2, 1})) << test_case.name;
    EXPECT_EQ(seen[3].last_seq, 5u) << test_case.name;
  }
  // The torn line was ended by the next writer and is reported where it is.
  const fs::path torn = data_ / "a line torn by a crash with room" / "audit";
  EXPECT_EQ(read_back(torn, torn / "2024-05.jsonl").problems,
            std::vector<std::string>{"2024-05.jsonl:4: unreadable line (torn by a crash or edited)"});
}

// Two logs on one folder take turns, each finding the other's records in
// the room it reserved or in room the other added; a third closing meanwhile
// cuts the file under them.
TEST_F(AuditRoomTest, WritersOfOneFolderTakeTurnsAcrossTheRoom) {
  struct Case {
    const char* name;
    bool third_closes;
  };
  for (const Case& test_case : {Case{"two in turns", false}, Case{"a third closing meanwhile", true}}) {
    const fs::path data = data_ / test_case.name;
    auto first = open_log(data);
    auto second = open_log(data);
    const fs::path month = data / "audit" / "2024-05.jsonl";
    constexpr int kTurns = 90;
    for (int turn = 0; turn < kTurns; ++turn) {
      ASSERT_TRUE(record_ok(turn % 3 == 0 ? *second : *first, long_event())) << test_case.name;
      if (test_case.third_closes && turn % 20 == 10) {
        ASSERT_TRUE(record_ok(*open_log(data))) << test_case.name;
      }
    }
    EXPECT_GT(month_records(month).size(), 1024u * 1024u) << test_case.name << ": the room was added to on the way";
    auto report = verify_audit_chain(data / "audit", std::nullopt, test_verify_key());
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->problems, std::vector<std::string>{}) << test_case.name;
    EXPECT_EQ(report->records, kTurns + (test_case.third_closes ? 4u : 0u)) << test_case.name;
  }
}

TEST_F(AuditRoomTest, TheFileALogLeavesIsCutToItsRecords) {
  struct Case {
    const char* name;
    // Has the log leave the May file; answers the file it writes next, if any.
    std::function<std::optional<fs::path>(std::shared_ptr<ChainedAuditLog>&, TestClock&)> leave;
  };
  const std::vector<Case> cases = {
      {"for a later month's",
       [](std::shared_ptr<ChainedAuditLog>& log, TestClock& clock) -> std::optional<fs::path> {
         clock.set(utc(2024y / June / 1, 0h, 5ms));
         EXPECT_TRUE(record_ok(*log));
         return log->folder() / "2024-06.jsonl";
       }},
      {"as it closes",
       [](std::shared_ptr<ChainedAuditLog>& log, TestClock&) -> std::optional<fs::path> {
         log.reset();
         return std::nullopt;
       }},
  };
  for (const Case& test_case : cases) {
    const fs::path data = data_ / test_case.name;
    clock_.set(utc(2024y / May / 17, 8h));
    auto log = open_log(data);
    auto other = open_log(data);
    ASSERT_TRUE(record_ok_times(*log, 2));
    ASSERT_TRUE(record_ok(*other));  // writes in the room the first reserved
    const fs::path may = data / "audit" / "2024-05.jsonl";
    const std::optional<fs::path> next = test_case.leave(log, clock_);
    EXPECT_EQ(size_of(may), month_records(may).size()) << test_case.name;
    EXPECT_EQ(audit_text_lines(month_records(may)).size(), 3u) << test_case.name;
    if (next) {
      EXPECT_GT(size_of(*next), month_records(*next).size()) << test_case.name << ": room in the new file";
    }
    // The other writer goes on after the cut.
    ASSERT_TRUE(record_ok(*other)) << test_case.name;
    auto report = verify_audit_chain(data / "audit", std::nullopt, test_verify_key());
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->problems, std::vector<std::string>{}) << test_case.name;
    EXPECT_EQ(report->records, next ? 5u : 4u) << test_case.name;
  }
}

// A writer that reserves no room (an older version on the same folder)
// appends at the file's end, after the room, ending the file's zero bytes
// with a line feed first: they read as no line, and its record as one.
TEST_F(AuditRoomTest, LinesAppendedAfterTheRoomReadAsRecords) {
  const fs::path data = data_ / "data";
  auto log = open_log(data);  // kept open, so its room stays
  ASSERT_TRUE(record_ok_times(*log, 3));
  const fs::path month = data / "audit" / "2024-05.jsonl";
  // The fourth record as the older writer would seal it: written on a copy.
  const fs::path copy = data_ / "copy";
  fs::copy(data, copy, fs::copy_options::recursive);
  ASSERT_TRUE(record_ok(*open_log(copy)));
  const std::string copied = month_records(copy / "audit" / "2024-05.jsonl");
  const std::vector<std::string_view> copied_lines = audit_text_lines(copied);
  ASSERT_EQ(copied_lines.size(), 4u);
  ASSERT_NE(read_bytes(month).back(), '\n');
  write_bytes(month, read_bytes(month) + "\n" + std::string(copied_lines.back()) + "\n");
  fs::copy_file(copy / "audit" / "head.json", data / "audit" / "head.json", fs::copy_options::overwrite_existing);
  EXPECT_EQ(read_back(data / "audit", month), (ReadBack{{4, 3, 2, 1}, 4, {}}));
  ASSERT_TRUE(record_ok(*log));
  EXPECT_EQ(read_back(data / "audit", month), (ReadBack{{5, 4, 3, 2, 1}, 5, {}}));
}

}  // namespace
}  // namespace pelmar::audit
