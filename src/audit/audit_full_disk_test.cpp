// The audit log on a small disk that fills: a tmpfs mounted over the audit
// folder in a mount namespace of the test's own (root only), so that no
// other process sees it and it goes with the test's process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/audit_chain.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;

constexpr std::string_view kRefusalStart = "Pelmar couldn't write its audit log (";
constexpr std::string_view kNoSpace = "No space left on device";

class AuditFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "a mount namespace of its own needs root: " << std::strerror(errno);
    }
    if (::mount("tmpfs", folder().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0) {
      GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder().c_str(), MNT_DETACH);
  }

  fs::path folder() const { return data_ / "audit"; }
  fs::path filler() const { return folder() / "filler"; }
  std::shared_ptr<ChainedAuditLog> open_log() { return open_audit_log(data_.path(), keyed({clock_.clock(), {}, {}})); }

  // Every byte the disk has left taken; `spare` bytes of them given back.
  void fill_disk(off_t spare = 0) {
    const UniqueFd file(::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    const std::array<char, 4096> block{};
    while (::write(file.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    const off_t length = ::lseek(file.get(), 0, SEEK_END);
    ASSERT_EQ(::ftruncate(file.get(), std::max<off_t>(0, length - spare)), 0);
  }
  void free_disk() { fs::remove(filler()); }

  std::vector<Record> records() const {
    auto read = read_audit_records(folder(), std::nullopt, [](const Record&) { return true; });
    EXPECT_TRUE(read) << read.error().message;
    return read ? std::vector<Record>(read->rbegin(), read->rend()) : std::vector<Record>();
  }
  VerifyReport verified() const {
    auto report = verify_audit_chain(folder(), std::nullopt, test_verify_key());
    EXPECT_TRUE(report) << report.error().message;
    return report ? *report : VerifyReport{};
  }

  TestFolder data_;
  TestClock clock_{utc(2027y / January / 10, hours(12))};
  bool mounted_ = false;
};

// The events of the cases: a write of the desktop user, an outside agent's read.
std::vector<AuditEvent> events() {
  AuditEvent read = write_event("query");
  read.actor = AuditActor::mcp("agent");
  read.audit_class = AuditClass::read;
  read.sql = "select * from t";
  return {write_event(), read};
}

// Leave for an event: the action it would run, and its refusal when refused.
struct Leave {
  std::unique_ptr<PendingAudit> pending;
  std::optional<std::string> refusal;
};
Leave ask_leave(AuditLog& log, AuditEvent event) {
  auto pending = log.audit_before_run(std::move(event));
  if (!pending) return {nullptr, pending.error().message};
  return {std::move(*pending), std::nullopt};
}

void expect_full_disk_refusal(const std::optional<std::string>& refusal) {
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with(kRefusalStart)) << *refusal;
  EXPECT_NE(refusal->find(kNoSpace), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("so this wasn't run"), std::string::npos) << *refusal;
}

// Before the first record: a full disk refuses (the key's id and the month
// file's room can't be written), and a disk with a little room left, less
// than the room appends reserve, still takes a record that fits.
TEST_F(AuditFullDisk, BeforeTheFirstRecordAnActionRunsOnlyWithRoomForIt) {
  for (const AuditEvent& event : events()) {
    SCOPED_TRACE(event.action);
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove_all(entry.path());
    fill_disk();
    auto log = open_log();
    expect_full_disk_refusal(ask_leave(*log, event).refusal);
    EXPECT_TRUE(records().empty());

    free_disk();
    fill_disk(64 * 1024);
    Leave leave = ask_leave(*log, event);
    ASSERT_FALSE(leave.refusal) << *leave.refusal;
    ASSERT_TRUE(leave.pending);
    leave.pending->complete(AuditOutcome::ok, 1, std::nullopt);
    ASSERT_EQ(records().size(), 1U);
    EXPECT_EQ(records()[0].action, event.action);
    free_disk();
    log.reset();
    const VerifyReport report = verified();
    EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  }
}

// Inside the reserved room and past it: while the room after the records
// holds one more record, actions run and each is recorded; then each is
// refused, none lost; once space is back they run again, and the log
// verifies with every action that ran in it.
TEST_F(AuditFullDisk, InsideTheReservedRoomAndPastItEveryActionIsRecordedOrRefused) {
  for (const AuditEvent& event : events()) {
    SCOPED_TRACE(event.action);
    auto log = open_log();
    ASSERT_TRUE(record_ok(*log, event));
    const std::size_t before = records().size();
    fill_disk();
    std::size_t ran = 0;
    std::optional<std::string> refusal;
    for (int attempt = 0; attempt < 100000 && !refusal; ++attempt) {
      Leave leave = ask_leave(*log, event);
      refusal = leave.refusal;
      if (!leave.pending) continue;
      leave.pending->complete(AuditOutcome::ok, 1, std::nullopt);
      ++ran;
    }
    expect_full_disk_refusal(refusal);
    EXPECT_GT(ran, 100U) << "the room reserved took records";
    EXPECT_EQ(records().size(), before + ran);
    for (int more = 0; more < 3; ++more) expect_full_disk_refusal(ask_leave(*log, event).refusal);
    EXPECT_EQ(records().size(), before + ran);

    free_disk();
    ASSERT_TRUE(record_ok(*log, event));
    EXPECT_EQ(records().size(), before + ran + 1);
    const VerifyReport report = verified();
    EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  }
}

// An event whose record takes more than the page a month file's last
// record leaves partly free.
AuditEvent long_event(std::string action) {
  AuditEvent event = write_event(std::move(action));
  event.sql = "delete from t where a = b";
  for (int more = 0; more < 800; ++more) *event.sql += " and a = b";
  return event;
}

// Another process's log closing: it cuts the room after the records, room
// this log had promised to an action.
void cut_by_another_process(const fs::path& data_dir, AuditLogOptions options) {
  auto other = open_audit_log(data_dir, std::move(options));
  ASSERT_TRUE(record_ok(*other, write_event("other_process")));
  other->close();
}

// Between leave and record: the disk fills after the action was let run.
// Its room was reserved, so its record is written. Where it is lost all the
// same (another process took the room), the next record written says so in
// the sealed chain, and verification reports it.
TEST_F(AuditFullDisk, ARecordLostBetweenLeaveAndRecordIsSaidByTheNextOne) {
  auto log = open_log();
  ASSERT_TRUE(record_ok(*log));
  Leave leave = ask_leave(*log, write_event());
  ASSERT_TRUE(leave.pending);
  fill_disk();
  leave.pending->complete(AuditOutcome::ok, 1, std::nullopt);
  EXPECT_EQ(records().size(), 2U);

  free_disk();
  leave = ask_leave(*log, long_event("delete_rows"));
  ASSERT_TRUE(leave.pending);
  cut_by_another_process(data_.path(), keyed({clock_.clock(), {}, {}}));
  fill_disk();
  ::testing::internal::CaptureStderr();
  leave.pending->complete(AuditOutcome::ok, 4, std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("pelmar: AUDIT RECORD LOST for delete_rows on Some(\"Orders\")"), std::string::npos) << said;
  EXPECT_EQ(records().size(), 3U);
  expect_full_disk_refusal(ask_leave(*log, write_event()).refusal);

  free_disk();
  ASSERT_TRUE(record_ok(*log));
  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), 5U);
  EXPECT_EQ(all[3].action, kRecordsLostAction);
  EXPECT_EQ(all[3].actor, "gui");
  ASSERT_TRUE(all[3].detail);
  EXPECT_TRUE(
      all[3].detail->starts_with("records lost: 1 (delete_rows on Orders at 2027-01-10T12:00:00.000Z), which "
                                 "Pelmar couldn't write: "))
      << *all[3].detail;
  EXPECT_EQ(all[4].action, "run_query");
  const VerifyReport report = verified();
  EXPECT_FALSE(report.ok);
  ASSERT_EQ(report.problems.size(), 1U) << ::testing::PrintToString(report.problems);
  EXPECT_TRUE(report.problems[0].starts_with("2027-01.jsonl:4: records lost: 1 (delete_rows on Orders"))
      << report.problems[0];
  EXPECT_TRUE(report.problems[0].ends_with("(said by record 4)")) << report.problems[0];
}

// A log closing with records it lost and couldn't say yet says them, once
// the disk takes a record again.
TEST_F(AuditFullDisk, ALogClosingSaysTheRecordsItLost) {
  auto log = open_log();
  ASSERT_TRUE(record_ok(*log));
  Leave leave = ask_leave(*log, long_event("run_query"));
  ASSERT_TRUE(leave.pending);
  cut_by_another_process(data_.path(), keyed({clock_.clock(), {}, {}}));
  fill_disk();
  ::testing::internal::CaptureStderr();
  leave.pending->complete(AuditOutcome::ok, 1, std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  free_disk();
  log->close();
  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2].action, kRecordsLostAction);
  EXPECT_FALSE(verified().ok);
}

}  // namespace
}  // namespace pelmar::audit
