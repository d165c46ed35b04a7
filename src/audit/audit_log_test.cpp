#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"

extern char** environ;

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing_support;

class AuditLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChainedAuditLog> open_log() { return open_audit_log(data_.path(), keyed({clock_.clock(), {}, {}})); }
  fs::path folder() const { return data_ / "audit"; }
  std::vector<Record> all_records() const {
    auto records = read_audit_records(folder(), std::nullopt, [](const Record&) { return true; });
    return records ? std::vector<Record>(records->rbegin(), records->rend()) : std::vector<Record>();
  }
  VerifyReport verified() const {
    auto report = verify_audit_chain(folder(), std::nullopt, test_verify_key());
    EXPECT_TRUE(report) << report.error().message;
    return report ? *report : VerifyReport{};
  }
  void write_settings(const AuditSettings& settings) {
    fs::create_directories(folder());
    write_bytes(folder() / "settings.json", serialize_audit_settings(settings));
  }

  TestFolder data_;
  TestClock clock_{utc(2024y / May / 17, 8h, 30min + 123ms)};
};

TEST_F(AuditLogTest, FirstRecordStartsTheChainAndTheHeadFollowsIt) {
  auto log = open_log();
  EXPECT_FALSE(fs::exists(folder())) << "opening touches no file";
  auto pending = log->audit_before_run(write_event());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(*pending);
  EXPECT_TRUE(fs::exists(folder() / ".lock"));
  EXPECT_TRUE(fs::exists(folder() / "2024-05.jsonl"));
  EXPECT_TRUE(month_records(folder() / "2024-05.jsonl").empty()) << "no record before the run, only room for it";
  (*pending)->complete(AuditOutcome::ok, 3, std::nullopt);

  const auto records = all_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].seq, 1u);
  EXPECT_EQ(records[0].prev, kChainStartHash);
  EXPECT_EQ(records[0].ts, "2024-05-17T08:30:00.123Z");
  EXPECT_EQ(records[0].rows, 3u);
  EXPECT_EQ(read_bytes(folder() / "head.json"), R"({"seq":1,"hash":")" + *records[0].hash + "\"}");
  EXPECT_EQ(month_records(folder() / "2024-05.jsonl"), serialize_audit_record(records[0]) + "\n");
}

TEST_F(AuditLogTest, SettingsDecideWhichActionsAreRecorded) {
  struct Case {
    AuditActor actor;
    AuditClass audit_class;
    AuditSettings settings;
    bool recorded;
  };
  const AuditSettings defaults;
  const AuditSettings reads{true, true, false, 365};
  const AuditSettings off{false, true, true, 365};
  const std::vector<Case> cases = {
      {AuditActor::gui(), AuditClass::read, defaults, false},
      {AuditActor::cli(), AuditClass::read, defaults, false},
      {AuditActor::assistant(), AuditClass::read, defaults, true},
      {AuditActor::mcp("agent"), AuditClass::read, defaults, true},
      {AuditActor::gui_guarded(), AuditClass::read, reads, true},
      {AuditActor::assistant(), AuditClass::read, reads, false},
      {AuditActor::gui(), AuditClass::write, AuditSettings{true, false, false, 365}, true},
      {AuditActor::gui(), AuditClass::ddl, off, false},
  };
  auto log = open_log();
  for (std::size_t index = 0; index < cases.size(); ++index) {
    write_settings(cases[index].settings);
    AuditEvent event = write_event();
    event.actor = cases[index].actor;
    event.audit_class = cases[index].audit_class;
    auto pending = log->audit_before_run(std::move(event));
    ASSERT_TRUE(pending) << index;
    EXPECT_EQ(*pending != nullptr, cases[index].recorded) << index;
    EXPECT_EQ(fs::exists(folder() / "2024-05.jsonl"), cases[index].recorded) << "nothing created unless recorded";
    pending->reset();  // its record is written now
    fs::remove(folder() / "2024-05.jsonl");
  }
}

// No settings file answers the defaults without being opened; one written
// later, changed or removed again is seen by the next decision.
TEST_F(AuditLogTest, SettingsFileComingAndGoingIsSeenAtTheNextDecision) {
  auto log = open_log();
  const auto agent_read_recorded = [&] {
    AuditEvent event = write_event();
    event.actor = AuditActor::mcp("agent");
    event.audit_class = AuditClass::read;
    auto pending = log->audit_before_run(std::move(event));
    EXPECT_TRUE(pending);
    return pending && *pending != nullptr;
  };
  EXPECT_TRUE(agent_read_recorded()) << "no file: the defaults";
  write_settings(AuditSettings{true, false, false, 365});
  EXPECT_FALSE(agent_read_recorded()) << "a file written since";
  write_settings(AuditSettings{true, false, true, 365});
  EXPECT_TRUE(agent_read_recorded()) << "the file changed";
  write_settings(AuditSettings{false, false, true, 365});
  EXPECT_FALSE(agent_read_recorded()) << "the log turned off";
  fs::remove(folder() / "settings.json");
  EXPECT_TRUE(agent_read_recorded()) << "the file removed: the defaults again";
}

TEST_F(AuditLogTest, UnwritableLogRefusesTheOperationUnlessTurnedOff) {
  auto log = open_log();
  // A file where the folder should be: root can't write there either.
  write_bytes(folder(), "not a folder");
  auto refused = log->audit_before_run(write_event());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  EXPECT_EQ(refused.error().message,
            "Pelmar couldn't write its audit log (Not a directory), so this wasn't run. Check "
            "the permissions of " +
                folder().string() + " or turn the audit log off in Settings \u2192 Safety.");

  fs::remove(folder());
  fs::create_directories(folder() / "2024-05.jsonl");  // the month file can't be opened
  EXPECT_FALSE(log->audit_before_run(write_event()));

  write_settings(AuditSettings{false, false, true, 365});
  auto allowed = log->audit_before_run(write_event());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, nullptr);
}

// The refusal's advice fits the failure: a full disk or quota is no matter of permissions.
TEST(AuditRefusal, AdvisesFreeingSpaceWhereTheDiskIsFullAndPermissionsOtherwise) {
  const fs::path folder = "/data/audit";
  const std::pair<std::string, std::string> cases[] = {
      {"No space left on device", "Free space on the disk that holds /data/audit or turn"},
      {"Disk quota exceeded", "Free space on the disk that holds /data/audit or turn"},
      {"Permission denied", "Check the permissions of /data/audit or turn"},
      {"Not a directory", "Check the permissions of /data/audit or turn"},
  };
  for (const auto& [error, advice] : cases) {
    EXPECT_NE(audit_refusal(error, folder).message.find(advice), std::string::npos) << error;
  }
}

// Sets or clears a file's immutable flag; false where the file system or
// the process can't.
bool set_immutable(const fs::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The log keeps its lock and month files open for writing; a file changed
// behind it between two calls is refused, or recorded, as an open of its path
// for writing answers at that moment.
TEST_F(AuditLogTest, AFileChangedBetweenTwoCallsIsRefusedOrRecordedAsItsOpenAnswers) {
  struct Case {
    const char* name;
    const char* file;  // in the audit folder
    // Changes the file; false where this machine can't make the change.
    std::function<bool(const fs::path& path)> change;
    std::function<void(const fs::path& path)> undo = [](const fs::path&) {};
  };
  const auto replace = [](const fs::path& path) {
    write_bytes(path.string() + ".copy", read_bytes(path));
    fs::rename(path.string() + ".copy", path);
    return true;
  };
  const auto remove = [](const fs::path& path) { return fs::remove(path); };
  const auto read_only = [](const fs::path& path) { return ::chmod(path.c_str(), 0444) == 0; };
  const auto other_owner = [](const fs::path& path) { return ::chown(path.c_str(), 4242, 4242) == 0; };
  const auto immutable = [](const fs::path& path) { return set_immutable(path, true); };
  const auto mutable_again = [](const fs::path& path) { set_immutable(path, false); };
  const std::vector<Case> cases = {
      {"month file replaced", "2024-05.jsonl", replace},
      {"month file removed", "2024-05.jsonl", remove},
      {"month file read-only", "2024-05.jsonl", read_only},
      {"month file of another owner", "2024-05.jsonl", other_owner},
      {"month file immutable", "2024-05.jsonl", immutable, mutable_again},
      {"lock file replaced", ".lock", replace},
      {"lock file removed", ".lock", remove},
      {"lock file read-only", ".lock", read_only},
      {"lock file immutable", ".lock", immutable, mutable_again},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& each = cases[index];
    const fs::path data = data_ / std::to_string(index);
    const fs::path path = data / "audit" / each.file;
    auto log = open_audit_log(data, keyed({clock_.clock(), {}, {}}));
    ASSERT_TRUE(record_ok(*log)) << each.name;
    ASSERT_TRUE(record_ok(*log)) << each.name;  // its files open
    if (!each.change(path)) {
      std::cout << "[ skipped ] " << each.name << ": can't be made here\n";
      continue;
    }
    // What an open for writing says now, the file being made when missing.
    const int flags = std::string_view(each.file) == ".lock" ? O_RDWR : O_WRONLY | O_APPEND;
    const int probe = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    const std::string opened_error = probe < 0 ? std::strerror(errno) : "";
    if (probe >= 0) ::close(probe);

    auto pending = log->audit_before_run(write_event());
    if (probe < 0) {
      ASSERT_FALSE(pending) << each.name;
      EXPECT_EQ(pending.error().message, audit_refusal(opened_error, data / "audit").message) << each.name;
    } else {
      ASSERT_TRUE(pending && *pending) << each.name << ": " << (pending ? "" : pending.error().message);
      ::testing::internal::CaptureStderr();
      (*pending)->complete(AuditOutcome::ok, 1, std::nullopt);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << each.name;
    }
    each.undo(path);
    const auto records = read_audit_records(data / "audit", std::nullopt, [](const Record&) { return true; });
    ASSERT_TRUE(records) << each.name;
    // Newest first: refused, the second record stays the last; recorded, the
    // new one follows (after the log's own mark where the file it read went).
    ASSERT_FALSE(records->empty()) << each.name;
    if (probe < 0) {
      EXPECT_EQ(records->front().seq, 2U) << each.name;
    } else {
      EXPECT_GT(records->front().seq, 2U) << each.name;
      EXPECT_EQ(records->front().action, "run_query") << each.name;
    }
  }
}

// A link planted for the month file while an operation runs: its record
// isn't written through it (it is reported lost), and the next action is
// refused rather than recorded wherever the link points.
TEST_F(AuditLogTest, ALinkPlantedForTheMonthFileIsNeverWrittenThrough) {
  auto log = open_log();
  auto pending = log->audit_before_run(write_event());
  ASSERT_TRUE(pending && *pending);
  const fs::path elsewhere = data_ / "elsewhere";
  write_bytes(elsewhere, "");
  fs::remove(folder() / "2024-05.jsonl");
  fs::create_symlink(elsewhere, folder() / "2024-05.jsonl");
  ::testing::internal::CaptureStderr();
  (*pending)->complete(AuditOutcome::ok, std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelmar: AUDIT RECORD LOST for run_query on Some(\"Orders\"): " + (folder() / "2024-05.jsonl").string() +
                ": Too many levels of symbolic links\n");
  // Written before the line: it names no record.
  EXPECT_EQ(read_bytes(folder() / "head.json"), serialize_audit_head(Head{0, std::string(kChainStartHash)}));
  auto refused = log->audit_before_run(write_event());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("(Too many levels of symbolic links), so this wasn't run"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(read_bytes(elsewhere), "");
}

// A log closed as the window's program ends leaves its month file as its
// records, the room reserved after them cut, as a process ending leaves
// it; appends after the close reserve room again.
TEST_F(AuditLogTest, ClosingCutsTheRoomReservedInTheMonthFile) {
  auto log = open_log();
  ASSERT_TRUE(record_ok_times(*log, 3));
  const fs::path month = folder() / "2024-05.jsonl";
  ASSERT_GT(read_bytes(month).size(), month_records(month).size()) << "room is reserved while the log is open";
  log->close();
  EXPECT_EQ(read_bytes(month), month_records(month));
  ASSERT_TRUE(record_ok(*log));
  log.reset();
  EXPECT_EQ(read_bytes(month), month_records(month));
  EXPECT_EQ(all_records().size(), 4U);
  EXPECT_TRUE(verified().ok);
}

TEST_F(AuditLogTest, OutcomesFollowTheResult) {
  auto log = open_log();
  auto finish = [&](const AppError* error) {
    auto pending = log->audit_before_run(write_event());
    ASSERT_TRUE(pending && *pending);
    finish_audit_record(std::move(*pending), error, 5);
  };
  finish(nullptr);
  const AppError cancelled = AppError::query("Cancelled. The user stopped it.");
  finish(&cancelled);
  const AppError lower = AppError::query("cancelled. by the server");
  finish(&lower);
  AppError detailed = AppError::query("duplicate key value violates unique constraint 'k'");
  detailed.detail = "more";
  detailed.db = DbErrorDetail{};
  detailed.db->code = "23505";
  finish(&detailed);
  { auto dropped = log->audit_before_run(write_event()); }

  const auto records = all_records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].outcome, AuditOutcome::ok);
  EXPECT_EQ(records[1].outcome, AuditOutcome::cancelled);
  EXPECT_EQ(records[1].error, std::nullopt);
  EXPECT_EQ(records[2].outcome, AuditOutcome::error);
  EXPECT_EQ(records[2].error, "cancelled. by the server");
  EXPECT_EQ(records[3].error, "duplicate key value violates unique constraint '?'\nmore\nSQLSTATE 23505");
  EXPECT_EQ(records[4].outcome, AuditOutcome::abandoned);
  EXPECT_EQ(records[4].rows, std::nullopt);
  EXPECT_TRUE(verified().ok);
}

TEST_F(AuditLogTest, HeadIsCaughtUpFromTheMonthFile) {
  auto log = open_log();
  ASSERT_TRUE(record_ok(*log));
  const std::string stale_head = read_bytes(folder() / "head.json");
  ASSERT_TRUE(record_ok(*log));
  write_bytes(folder() / "head.json", stale_head);  // one record behind
  ASSERT_TRUE(record_ok(*log));
  fs::remove(folder() / "head.json");
  ASSERT_TRUE(record_ok(*log));
  // A torn last line is ended before the next record.
  const std::string month_file = folder() / "2024-05.jsonl";
  append_to_records(month_file, "{\"v\":1,\"se");
  ASSERT_TRUE(record_ok(*log));

  const auto records = all_records();
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t index = 0; index < records.size(); ++index) EXPECT_EQ(records[index].seq, index + 1);
  const VerifyReport report = verified();
  EXPECT_EQ(report.problems, std::vector<std::string>{"2024-05.jsonl:5: unreadable line (torn by a crash or edited)"});
}

// A log whose files are open finds the chain's end where another writer
// left it, whatever "head.json" says meanwhile: the head lagging behind the
// other's line while its writer flushes, the head gone, a line the key
// didn't seal, a head ahead of the file, and a record in the next month's
// file (the other writer's clock passed the month's end).
TEST_F(AuditLogTest, AWriterFollowsTheOtherWritersEndWhateverTheHeadSays) {
  struct Case {
    const char* name;
    // Has the other log write and leaves the folder; answers the end the next record must follow.
    std::function<Head(const fs::path& folder, const std::string& head_before, AuditLog& other)> leave;
  };
  const auto last_of = [](const fs::path& file) {
    auto last = last_audit_record(file);
    EXPECT_TRUE(last && last->has_value());
    return last && last->has_value() ? Head{(*last)->seq, (*last)->hash.value_or("")} : Head{};
  };
  const auto may = [](const fs::path& folder) { return folder / "2024-05.jsonl"; };
  const std::vector<Case> cases = {
      {"head current",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         return last_of(may(folder));
       }},
      {"head lagging",
       [&](const fs::path& folder, const std::string& head_before, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         write_bytes(folder / "head.json", head_before);
         return last_of(may(folder));
       }},
      {"head removed",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         fs::remove(folder / "head.json");
         return last_of(may(folder));
       }},
      {"a line not sealed under the key",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         auto last = last_audit_record(may(folder));
         Record plain = **last;
         plain.v = 1;
         plain.seq += 1;
         plain.prev = *plain.hash;
         plain.hash.reset();
         plain.hash = audit_record_hash(plain);
         append_to_records(may(folder), serialize_audit_record(plain) + "\n");
         return Head{plain.seq, *plain.hash};
       }},
      // A line of a writer that keeps no files open, its head not stored (a
      // kill between the two): the line must not be written over.
      {"a sealed line of another kind of writer, its head not stored",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         const std::string others_head = read_bytes(folder / "head.json");
         Head head = last_of(may(folder));
         Record more = **last_audit_record(may(folder));
         const AuditKey key = test_audit_key();
         EXPECT_TRUE(append_to_chain(folder, more, head, &key));
         write_bytes(folder / "head.json", others_head);
         return head;
       }},
      {"head ahead of the file",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         const Head ahead{last_of(may(folder)).seq + 5, std::string(64, 'a')};
         write_bytes(folder / "head.json", serialize_audit_head(ahead));
         return ahead;
       }},
      // Put back from a copy: the file kept open is no longer the one its path names.
      {"month file replaced by a copy",
       [&](const fs::path& folder, const std::string&, AuditLog& other) {
         EXPECT_TRUE(record_ok(other));
         write_bytes(folder / "copy", read_bytes(may(folder)));
         fs::rename(folder / "copy", may(folder));
         return last_of(may(folder));
       }},
      {"a file of a month years on (a clock far ahead), head lagging",
       [&](const fs::path& folder, const std::string& head_before, AuditLog&) {
         TestClock ahead{utc(2026y / August / 1)};
         EXPECT_TRUE(record_ok(*open_audit_log(folder.parent_path(), keyed({ahead.clock(), {}, {}}))));
         write_bytes(folder / "head.json", head_before);
         return last_of(folder / "2026-08.jsonl");
       }},
      {"next month's file, head lagging",
       [&](const fs::path& folder, const std::string& head_before, AuditLog&) {
         TestClock june{utc(2024y / June / 1, 0h, 5ms)};
         EXPECT_TRUE(record_ok(*open_audit_log(folder.parent_path(), keyed({june.clock(), {}, {}}))));
         write_bytes(folder / "head.json", head_before);
         return last_of(folder / "2024-06.jsonl");
       }},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const fs::path data = data_ / std::to_string(index);
    const fs::path folder = data / "audit";
    auto ours = open_audit_log(data, keyed({clock_.clock(), {}, {}}));
    auto other = open_audit_log(data, keyed({clock_.clock(), {}, {}}));
    ASSERT_TRUE(record_ok(*ours));
    ASSERT_TRUE(record_ok(*ours));  // its files open, the head its own
    const std::string head_before = read_bytes(folder / "head.json");
    const Head end = cases[index].leave(folder, head_before, *other);
    ASSERT_TRUE(record_ok(*ours)) << cases[index].name;
    // What follows the end: ours, or the mark of where sealing begins again after a plain one.
    const auto records = read_audit_records(folder, std::nullopt, [&](const Record& r) { return r.seq > end.seq; });
    ASSERT_TRUE(records && !records->empty()) << cases[index].name;
    const Record& next = records->back();
    EXPECT_EQ(next.seq, end.seq + 1) << cases[index].name;
    EXPECT_EQ(next.prev, end.hash) << cases[index].name;
    EXPECT_EQ(records->front().action, "run_query") << cases[index].name;
  }
}

TEST_F(AuditLogTest, RecordsRotateAtTheMonthBoundaryOnOneChain) {
  auto log = open_log();
  clock_.set(utc(2024y / January / 31, 23h, 59min + 59s + 999ms));
  ASSERT_TRUE(record_ok(*log));
  clock_.set(utc(2024y / February / 1));
  ASSERT_TRUE(record_ok(*log));
  clock_.set(utc(2024y / March / 1, 0h, 1ms));
  ASSERT_TRUE(record_ok(*log));

  auto files = list_audit_files(folder());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].filename(), "2024-01.jsonl");
  EXPECT_EQ((*files)[2].filename(), "2024-03.jsonl");
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.records, 3u);
}

// Counted from the newest record's time when the clock is ahead of it: a
// log idle for longer than the retention loses its expired months at the
// next log's first append, after a record of now.
TEST_F(AuditLogTest, RetentionRemovesExpiredMonthsOncePerLogAndRecordsEachRemoval) {
  for (const std::chrono::year_month_day day : {2023y / November / 15, 2024y / January / 15, 2024y / February / 15}) {
    clock_.set(utc(day));
    ASSERT_TRUE(record_ok(*open_log()));
  }
  const auto before = all_records();
  write_settings(AuditSettings{true, false, true, 90});
  clock_.set(utc(2024y / May / 17, 12h));
  ASSERT_TRUE(record_ok(*open_log()));
  EXPECT_EQ(all_records().size(), 4u) << "counted from 15 February, nothing expired";
  auto log = open_log();
  ASSERT_TRUE(record_ok(*log));

  const auto records = all_records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].action, "run_query") << "February stays";
  EXPECT_EQ(records[2].action, "audit_retention");
  EXPECT_EQ(records[2].detail,
            "removed 2023-11.jsonl by retention (90 days): records up to seq 1, last hash " + *before[0].hash);
  EXPECT_EQ(records[3].detail,
            "removed 2024-01.jsonl by retention (90 days): records up to seq 2, last hash " + *before[1].hash);
  EXPECT_EQ(records[3].audit_class, AuditClass::audit);
  EXPECT_EQ(records[3].actor, "gui");
  EXPECT_EQ(records[4].action, "run_query");
  EXPECT_EQ(records[4].seq, 7u);
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  EXPECT_TRUE(report.starts_after_retention);
  EXPECT_EQ(report.first_seq, 3u);

  // A second append of the same log doesn't sweep again; a new log does.
  write_bytes(folder() / "2020-01.jsonl", "");
  ASSERT_TRUE(record_ok(*log));
  EXPECT_TRUE(fs::exists(folder() / "2020-01.jsonl"));
  log->clear_retention_done();
  ASSERT_TRUE(record_ok(*log));
  EXPECT_FALSE(fs::exists(folder() / "2020-01.jsonl"));
  EXPECT_EQ(all_records().back().seq, 10u);
  EXPECT_EQ(all_records()[all_records().size() - 2].detail, "removed 2020-01.jsonl by retention (90 days)");
}

TEST_F(AuditLogTest, RetentionBelowThirtyDaysCountsThirty) {
  clock_.set(utc(2024y / April / 10));
  ASSERT_TRUE(record_ok(*open_log()));
  write_settings(AuditSettings{true, false, true, 5});
  clock_.set(utc(2024y / May / 17));
  ASSERT_TRUE(record_ok(*open_log()));
  EXPECT_TRUE(fs::exists(folder() / "2024-04.jsonl")) << "April ends within 30 days of the cutoff";
}

TEST_F(AuditLogTest, ParallelWritersInOneProcessNeverForkTheChain) {
  constexpr int kThreads = 6;
  constexpr int kAppends = 40;
  // Two logs on one folder, as the window and the rooms hub keep.
  std::vector<std::shared_ptr<ChainedAuditLog>> logs{open_log(), open_log()};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int append = 0; append < kAppends; ++append) EXPECT_TRUE(record_ok(*logs[thread % 2]));
    });
  }
  for (auto& thread : threads) thread.join();
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.records, kThreads * kAppends);
  EXPECT_EQ(report.last_seq, static_cast<std::uint64_t>(kThreads * kAppends));
}

// A log that finds another went on follows it in the kept month file, also
// where the other stored its head first: the folder and the kept head are
// read once a log, not once a group.
TEST_F(AuditLogTest, ParallelLogsReadTheKeptHeadOnlyWhenTheyStart) {
  constexpr int kThreads = 6;
  constexpr int kAppends = 40;
  std::array<std::atomic<int>, 2> reads{};
  std::vector<std::shared_ptr<ChainedAuditLog>> logs;
  for (std::atomic<int>& count : reads) {
    AuditLogOptions options = keyed({clock_.clock(), {}, {}});
    options.read_kept_head = [&count]() -> std::optional<KeptHead> {
      ++count;
      return std::nullopt;
    };
    logs.push_back(open_audit_log(data_.path(), options));
  }
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int append = 0; append < kAppends; ++append) EXPECT_TRUE(record_ok(*logs[thread % 2]));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(verified().ok);
  EXPECT_EQ(reads[0].load(), 1);
  EXPECT_EQ(reads[1].load(), 1);
}

// The head is rewritten where it is, no rename per record; a file it can't
// simply cover (padded, here) is replaced whole.
TEST_F(AuditLogTest, HeadIsRewrittenInPlace) {
  auto log = open_log();
  ASSERT_TRUE(record_ok(*log));
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat((folder() / "head.json").c_str(), &info), 0);
    return info.st_ino;
  };
  const auto first = inode();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(record_ok(*log));
  EXPECT_EQ(inode(), first);
  const auto head_of_last = [&] {
    return serialize_audit_head(Head{all_records().back().seq, *all_records().back().hash});
  };
  EXPECT_EQ(read_bytes(folder() / "head.json"), head_of_last());

  write_bytes(folder() / "head.json", read_bytes(folder() / "head.json") + std::string(200, ' '));
  ASSERT_TRUE(record_ok(*log));
  EXPECT_EQ(read_bytes(folder() / "head.json"), head_of_last());
  EXPECT_TRUE(verified().ok);

  // A head that can't be stored loses no record: its line is written, and
  // the next record follows it.
  fs::remove(folder() / "head.json");
  fs::create_directory(folder() / "head.json");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_ok(*log));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("pelmar: the audit log's head couldn't be stored"));
  fs::remove(folder() / "head.json");
  ASSERT_TRUE(record_ok(*log));
  EXPECT_EQ(all_records().size(), 14u);
  EXPECT_TRUE(verified().ok);
}

// Records that wait while another is written go out together after it, and
// each caller's record is on disk; the keyring hears of none of them until
// the log closes.
TEST_F(AuditLogTest, WaitingRecordsAreWrittenAsOneGroup) {
  std::vector<KeptHead> heard;
  auto log = open_audit_log(data_.path(), hearing_options(clock_, heard));
  ASSERT_TRUE(record_ok(*log));
  // Another process's lock holds the first writer, and the others queue behind it.
  const int other = ::open((folder() / ".lock").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  constexpr std::size_t kWaiting = 5;
  const std::uint64_t flushes_before = log->own_flushes();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWaiting + 1; ++i) threads.emplace_back([&] { EXPECT_TRUE(record_ok(*log)); });
  // One of them writes, and waits for the lock; the others wait for it.
  while (log->records_waiting() < kWaiting) std::this_thread::yield();
  EXPECT_EQ(verified().records, 1u) << "nothing is written while the folder is locked";
  ::flock(other, LOCK_UN);
  ::close(other);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(verified().records, kWaiting + 2);
  EXPECT_EQ(log->own_flushes() - flushes_before, 2u) << "the writer's group, then one of all that waited";
  EXPECT_TRUE(verified().ok);
  EXPECT_TRUE(heard.empty()) << serialize_kept_head(heard.front());
  log.reset();
  EXPECT_EQ(heard.back(), kept_head(kWaiting + 2, all_records().back().hash.value()));
  EXPECT_TRUE(verify_audit_chain(folder(), heard.back(), test_verify_key())->ok);
}

// Another writer holding the folder lock when a group's head is to be
// stored doesn't hold up the record's answer; "head.json" names the last
// record once appends pause, and never a record before its line.
TEST_F(AuditLogTest, AHeadWhoseStoreFindsTheFolderLockedIsStoredAtThePause) {
  AuditLogOptions options = keyed({clock_.clock(), {}, {}});
  options.confirm_pause = milliseconds(5);
  auto log = open_audit_log(data_.path(), options);
  ASSERT_TRUE(record_ok(*log));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    const int fd = ::open((folder() / ".lock").c_str(), O_RDWR);
    while (!stop.load()) {
      ::flock(fd, LOCK_EX);
      std::this_thread::sleep_for(milliseconds(2));
      ::flock(fd, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::close(fd);
  });
  const auto head_of_last = [&] {
    const std::vector<Record> records = all_records();
    return serialize_audit_head(Head{records.back().seq, *records.back().hash});
  };
  int behind = 0;
  for (int append = 0; append < 40; ++append) {
    ASSERT_TRUE(record_ok(*log));
    const std::optional<Head> stored = deserialize_audit_head(read_bytes(folder() / "head.json"));
    ASSERT_TRUE(stored);
    EXPECT_LE(stored->seq, all_records().back().seq);
    if (serialize_audit_head(*stored) != head_of_last()) ++behind;
  }
  stop.store(true);
  other.join();
  EXPECT_GT(behind, 0) << "every answer waited for the lock to store its head";
  bool caught_up = false;
  for (int wait = 0; wait < 3000 && !caught_up; ++wait) {
    std::this_thread::sleep_for(milliseconds(1));
    caught_up = read_bytes(folder() / "head.json") == head_of_last();
  }
  EXPECT_TRUE(caught_up) << read_bytes(folder() / "head.json");
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.records, 41u);
}

// A sequential caller never waits for the keyring: every record is sealed,
// so the kept head may lag, and the log verifies against it after every
// append; closing keeps the exact head.
TEST_F(AuditLogTest, ASequentialRunKeepsTheHeadOnlyWhenItStops) {
  std::vector<KeptHead> heard;
  auto log = open_audit_log(data_.path(), hearing_options(clock_, heard));
  ASSERT_TRUE(record_ok(*log));
  log.reset();
  ASSERT_EQ(heard.size(), 1u);
  log = open_audit_log(data_.path(), hearing_options(clock_, heard));
  constexpr std::uint64_t kAppends = 300;
  for (std::uint64_t append = 1; append <= kAppends; ++append) {
    ASSERT_TRUE(record_ok(*log));
    auto report = verify_audit_chain(folder(), heard.back(), test_verify_key());
    ASSERT_TRUE(report && report->ok) << "after " << append << ": " << ::testing::PrintToString(report->problems);
  }
  EXPECT_EQ(heard.size(), 1u);
  log.reset();
  EXPECT_EQ(heard.back(), kept_head(kAppends + 1, all_records().back().hash.value())) << "closing keeps the exact head";
}

// A keep that fails is tried again when the log closes.
TEST_F(AuditLogTest, AHeadThatWasntKeptIsKeptAtTheClose) {
  int calls = 0;
  std::optional<KeptHead> kept;
  AuditLogOptions options = keyed({clock_.clock(), {}, [&](const KeptHead& head) {
                                     if (++calls == 1) return false;
                                     kept = head;
                                     return true;
                                   }});
  options.confirm_pause = milliseconds(1);
  auto log = open_audit_log(data_.path(), options);
  ASSERT_TRUE(record_ok(*log));
  for (int wait = 0; wait < 3000 && calls == 0; ++wait) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(calls, 1) << "the pause's keep";
  log.reset();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept, kept_head(1, all_records().back().hash.value()));
}

// Keeping the exact head comes after the answers: it brings back no file of
// a folder that is being removed meanwhile.
TEST_F(AuditLogTest, ClosingCreatesNothingInAFolderBeingRemoved) {
  std::vector<KeptHead> heard;
  auto log = open_audit_log(data_.path(), hearing_options(clock_, heard));
  ASSERT_TRUE(record_ok(*log));
  fs::remove(folder() / ".lock");
  log.reset();
  EXPECT_FALSE(fs::exists(folder() / ".lock"));
  EXPECT_TRUE(heard.empty()) << "nothing is kept that wasn't checked against the folder";
}

// Once appends pause, the exact head is kept; never before a record.
TEST_F(AuditLogTest, APauseKeepsTheExactHead) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KeptHead> heard;
  AuditLogOptions options = keyed({clock_.clock(), {}, [&](const KeptHead& head) {
                                     std::lock_guard lock(mutex);
                                     heard.push_back(head);
                                     changed.notify_all();
                                     return true;
                                   }});
  options.confirm_pause = milliseconds(5);
  auto log = open_audit_log(data_.path(), options);
  for (int append = 0; append < 3; ++append) ASSERT_TRUE(record_ok(*log));
  const std::string h3 = all_records().back().hash.value();
  const KeptHead exact = kept_head(3, h3);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, seconds(30), [&] { return !heard.empty() && heard.back() == exact; }))
      << heard.size();
  lock.unlock();
  ASSERT_TRUE(record_ok(*log));
  lock.lock();
  for (std::size_t index = 0; index < heard.size(); ++index)
    EXPECT_FALSE(heard[index].pending_seq || heard[index].horizon_seq)
        << "kept again before a record: " << serialize_kept_head(heard[index]);
}

TEST_F(AuditLogTest, ParallelProcessesNeverForkTheChain) {
  constexpr int kProcesses = 4;
  constexpr int kAppends = 40;
  run_in_processes(kProcesses, [&](int) { return record_ok_times(*open_audit_log(data_.path(), keyed()), kAppends); });
  const VerifyReport report = verified();
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.records, kProcesses * kAppends);
}

// Two logs on one folder, as the desktop and an MCP server: a kept head
// that lags behind the other's records reads nothing as tampering, and one
// closing keeps the exact head.
TEST_F(AuditLogTest, TwoLogsSharingOneKeptHeadCoverEachOthersRecords) {
  std::optional<KeptHead> kept;
  AuditLogOptions options = keyed({clock_.clock(), {}, [&](const KeptHead& head) {
                                     kept = head;
                                     return true;
                                   }});
  options.confirm_pause = hours(1);
  options.read_kept_head = [&] { return kept; };
  auto first = open_audit_log(data_.path(), options);
  auto second = open_audit_log(data_.path(), options);
  const std::vector<std::function<void()>> steps = {
      [&] { EXPECT_TRUE(record_ok(*second)); },
      [&] { second.reset(); },
      [&] { second = open_audit_log(data_.path(), options); },
      [&] { EXPECT_TRUE(record_ok(*first)); },
      [&] { first.reset(); },
      [&] { EXPECT_TRUE(record_ok(*second)); },
      [&] { EXPECT_TRUE(record_ok(*second)); },
      [&] { first = open_audit_log(data_.path(), options); },
      [&] { EXPECT_TRUE(record_ok(*first)); },
      [&] { second.reset(); },
      [&] { EXPECT_TRUE(record_ok(*first)); },
  };
  for (std::size_t step = 0; step < steps.size(); ++step) {
    steps[step]();
    if (step == 0) continue;  // nothing kept before a close
    ASSERT_TRUE(kept);
    auto report = verify_audit_chain(folder(), kept, test_verify_key());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << "step " << step << ": " << ::testing::PrintToString(report->problems);
  }
}

// Processes sharing one keyring entry: neither one closing its log while others write nor one ending without
// closing it, as a kill would, leaves a kept value that reads the others'
// records as added.
TEST_F(AuditLogTest, ProcessesSharingOneKeptHeadNeverReadAsTampering) {
  constexpr int kProcesses = 4;
  constexpr int kAppends = 40;
  // A value is kept only where a process paused with its own record last,
  // which the timing decides: the run is repeated until one was kept.
  constexpr int kAttempts = 20;
  int kept_runs = 0;
  for (int attempt = 0; attempt < kAttempts && kept_runs == 0; ++attempt) {
    TestFolder data;
    const fs::path kept_file = data / "kept.json";
    run_in_processes(kProcesses, [&](int process) {
      AuditLogOptions options = keyed();
      options.keep_head = [&](const KeptHead& head) {
        return atomic_file::write_atomic(kept_file, serialize_kept_head(head)).has_value();
      };
      options.confirm_pause = milliseconds(process);
      options.read_kept_head = [&]() -> std::optional<KeptHead> {
        if (!fs::exists(kept_file)) return std::nullopt;
        return deserialize_kept_head(read_bytes(kept_file));
      };
      auto log = open_audit_log(data.path(), options);
      for (int append = 0; append < kAppends; ++append) {
        if (!record_ok(*log)) return false;
        if (process % 2 == 0 && append == kAppends / (process + 2)) log = open_audit_log(data.path(), options);
      }
      // Ends without closing the last log: the process exits at once.
      ::_exit(0);
    });
    if (!fs::exists(kept_file)) continue;
    ++kept_runs;
    const auto kept = deserialize_kept_head(read_bytes(kept_file));
    ASSERT_TRUE(kept);
    auto report = verify_audit_chain(data / "audit", kept, test_verify_key());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << serialize_kept_head(*kept) << ::testing::PrintToString(report->problems);
    EXPECT_EQ(report->records, kProcesses * kAppends);
  }
  EXPECT_EQ(kept_runs, 1) << "no run kept a value in " << kAttempts << " attempts";
}

// Stands in for the keyring: keeps the head and reads it back, and tells
// when a value was kept.
class KeptHeadStore {
 public:
  HeadKeeper keeper() {
    return [this](const KeptHead& head) {
      std::lock_guard lock(mutex_);
      kept_ = head;
      changed_.notify_all();
      return true;
    };
  }
  KeptHeadReader reader() {
    return [this] {
      std::lock_guard lock(mutex_);
      return kept_;
    };
  }
  // Once the head of `seq` is kept.
  KeptHead wait_for(std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return kept_ && kept_->seq == seq; });
    return *kept_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<KeptHead> kept_;  // guarded by mutex_
};

// The records of the log, rewritten by someone without the key: plain
// hashes on a whole chain, `extra` more at its end, head.json to match and
// key-id removed.
void rewrite_without_the_key(const fs::path& folder, int extra) {
  auto records = read_audit_records(folder, std::nullopt, [](const Record&) { return true; });
  ASSERT_TRUE(records);
  std::vector<Record> chain(records->rbegin(), records->rend());
  for (int more = 0; more < extra; ++more) chain.push_back(chain.back());
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_month_file_name(entry.path().filename().string())) fs::remove(entry.path());
  }
  fs::remove(folder / "head.json");
  fs::remove(folder / kKeyIdFileName);
  Head head{0, std::string(kChainStartHash)};
  for (Record& record : chain) {
    record.v = 1;
    record.sql = "select 1";
    ASSERT_TRUE(append_to_chain(folder, record, head));
  }
}

// A log put behind the head kept in the keyring (a copy put back, records
// cut with head.json rewritten, the history rewritten without the key) is
// not continued as if whole: the next record is preceded by one saying what
// is missing, and verification goes on saying it once the kept head has
// moved on. Whether the writer was running meanwhile or started after.
TEST_F(AuditLogTest, ALogBehindTheKeptHeadIsNotContinuedAsIfWhole) {
  struct Case {
    const char* name;
    // Given the folder and a copy of it taken at record 8, of 16.
    std::function<void(const fs::path& folder, const fs::path& copy)> put_behind;
    std::uint64_t next_seq;  // of the action recorded next
    std::string problem;
  };
  const std::string may = "2024-05.jsonl:";
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 17, ""},
      {"the folder put back from a copy 8 records earlier",
       [](const fs::path& folder, const fs::path& copy) {
         fs::remove_all(folder);
         fs::copy(copy, folder);
       },
       10,
       may + "9: records 9\u201316 were removed from the end of the log (the Secret Service kept 16); the log went on "
             "from there with record 9"},
      {"the last 8 records cut in place and head.json rewritten",
       [](const fs::path& folder, const fs::path& copy) {
         write_bytes(folder / "2024-05.jsonl", read_bytes(copy / "2024-05.jsonl"));
         write_bytes(folder / "head.json", read_bytes(copy / "head.json"));
       },
       10,
       may + "9: records 9\u201316 were removed from the end of the log (the Secret Service kept 16); the log went on "
             "from there with record 9"},
      {"the history rewritten without the key, key-id removed",
       [](const fs::path& folder, const fs::path&) { rewrite_without_the_key(folder, 0); }, 19,
       may + "18: record 16 isn't the one the program wrote (the head kept in the Secret Service differs); the log "
             "went on from there with record 18"},
      {"the history rewritten and extended without the key",
       [](const fs::path& folder, const fs::path&) { rewrite_without_the_key(folder, 4); }, 23,
       may + "22: records 17\u201320 were added after the last record the program wrote (16, as kept in the Secret "
             "Service); the log went on from there with record 22"},
  };
  for (const bool running : {false, true}) {
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& test_case = cases[index];
      const std::string name = std::string(test_case.name) + (running ? ", the writer running" : ", a new writer");
      const fs::path data = data_ / fmt::format("{}-{}", running, index);
      const fs::path folder = data / "audit";
      const TestFolder copy;
      KeptHeadStore store;
      AuditLogOptions options = keyed({clock_.clock(), {}, store.keeper()});
      options.read_kept_head = store.reader();
      options.confirm_pause = milliseconds(1);
      auto log = open_audit_log(data, options);
      ASSERT_TRUE(record_ok_times(*log, 8));
      store.wait_for(8);
      fs::copy(folder, copy / "audit");
      ASSERT_TRUE(record_ok_times(*log, 8));
      store.wait_for(16);
      if (!running) log.reset();

      test_case.put_behind(folder, copy / "audit");
      if (!running) log = open_audit_log(data, options);
      const std::vector<std::string> expected =
          test_case.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{test_case.problem};
      // The command line finds it: the record saying so is its own.
      AuditEvent event = write_event();
      event.actor = AuditActor::cli();
      for (std::uint64_t seq = test_case.next_seq; seq < test_case.next_seq + 2; ++seq) {
        ASSERT_TRUE(record_ok(*log, event)) << name;
        auto last = read_audit_records(folder, std::nullopt, [](const Record&) { return true; });
        ASSERT_TRUE(last && !last->empty()) << name;
        const KeptHead kept = store.wait_for(last->front().seq);
        auto report = verify_audit_chain(folder, kept, test_verify_key());
        ASSERT_TRUE(report) << name;
        EXPECT_EQ(report->problems, expected) << name << ", at record " << seq;
        EXPECT_EQ(report->last_seq, seq) << name;
      }
      auto marks = read_audit_records(folder, std::nullopt,
                                      [](const Record& record) { return record.action == kRollbackAction; });
      ASSERT_TRUE(marks) << name;
      for (const Record& record : *marks) EXPECT_EQ(record.actor, "cli") << name;
    }
  }
}

// The writer half of the test below: one record with the clock of its
// process, which libfaketime moves.
TEST(AuditClockWriter, DISABLED_AppendsOneRecordWithItsOwnClock) {
  const char* data = std::getenv("PELMAR_AUDIT_CLOCK_DATA");
  if (data == nullptr) GTEST_SKIP();
  ASSERT_TRUE(record_ok(*open_audit_log(data, keyed())));
}

// Runs the writer half in a process whose clock libfaketime starts at `time`.
bool append_in_a_process_at(const fs::path& data, system_clock::time_point time) {
  const std::string start = "@" + audit_timestamp(time).substr(0, 10) + " " + audit_timestamp(time).substr(11, 8);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> words = {"faketime",
                                    "-m",
                                    "--exclude-monotonic",
                                    "-f",
                                    start,
                                    self,
                                    "--gtest_filter=AuditClockWriter.DISABLED_AppendsOneRecordWithItsOwnClock",
                                    "--gtest_also_run_disabled_tests"};
  // libfaketime is preloaded ahead of a sanitizer's runtime, which refuses to start so unless told not to check.
  std::string sanitizer = "ASAN_OPTIONS=verify_asan_link_order=0";
  std::vector<std::string> variables = {"PELMAR_AUDIT_CLOCK_DATA=" + data.string(), "TZ=UTC"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    if (text.starts_with("ASAN_OPTIONS=")) {
      sanitizer = std::string(text) + ":verify_asan_link_order=0";
    } else if (!text.starts_with("TZ=") && !text.starts_with("PELMAR_AUDIT_CLOCK_DATA=")) {
      variables.emplace_back(text);
    }
  }
  variables.push_back(std::move(sanitizer));
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& word : words) argv.push_back(word.data());
  for (std::string& variable : variables) envp.push_back(variable.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, "faketime", nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(spawned, 0) << "faketime couldn't be run (scripts/setup.sh test installs it)";
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The clock set back across a month's and a year's end, back by more than
// the retention, and ahead by years: the month files keep the records in
// seq order, each record keeps the time its clock gave, and retention,
// swept before every record, removes none of them. In one log whose clock
// is set, and in a process at each time with the program's own clock.
TEST_F(AuditLogTest, AClockSetBackOrAheadKeepsTheLogWholeAndRetentionRemovesNothingOfIt) {
  struct Case {
    const char* name;
    std::vector<system_clock::time_point> times;  // a record at each, in this order
  };
  const std::vector<Case> cases = {
      {"back across a month's end",
       {utc(2026y / December / 1, 0h, 5s), utc(2026y / November / 30, 23h, 50min),
        utc(2026y / November / 30, 23h, 51min), utc(2026y / December / 1, 0h, 10s)}},
      {"back across a year's end",
       {utc(2027y / January / 1, 0h, 5s), utc(2026y / December / 31, 23h, 50min), utc(2027y / January / 1, 0h, 10s)}},
      {"back by more than the retention",
       {utc(2026y / December / 30, 10h), utc(2025y / June / 1, 10h), utc(2026y / December / 30, 10h, 1min)}},
      {"ahead by years",
       {utc(2026y / December / 30, 10h), utc(2029y / March / 9, 10h), utc(2026y / December / 30, 10h, 1min),
        utc(2026y / December / 30, 10h, 2min)}},
      {"a year of records, then 800 days ahead",
       {utc(2026y / January / 15), utc(2026y / June / 15), utc(2026y / December / 30, 10h), utc(2029y / March / 9, 10h),
        utc(2026y / December / 30, 10h, 1min)}},
  };
  struct Mode {
    const char* name;
    std::function<bool(const fs::path& data, system_clock::time_point time)> append_at;
  };
  std::shared_ptr<ChainedAuditLog> log;
  const std::vector<Mode> modes = {
      {"one log, its clock set",
       [&](const fs::path& data, system_clock::time_point time) {
         if (!log || log->folder() != data / "audit") log = open_audit_log(data, keyed({clock_.clock(), {}, {}}));
         clock_.set(time);
         log->clear_retention_done();
         return record_ok(*log);
       }},
      {"a process at each time, its clock moved by libfaketime", &append_in_a_process_at},
  };
  for (const Mode& mode : modes) {
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& test_case = cases[index];
      const std::string name = std::string(test_case.name) + ", " + mode.name;
      const fs::path data = data_ / fmt::format("{}-{}", mode.name[0], index);
      for (const auto time : test_case.times) ASSERT_TRUE(mode.append_at(data, time)) << name;

      auto report = verify_audit_chain(data / "audit", std::nullopt, test_verify_key());
      ASSERT_TRUE(report) << name;
      EXPECT_EQ(report->problems, std::vector<std::string>{}) << name;
      EXPECT_EQ(report->records, test_case.times.size()) << name << ": a record was removed, or one was added";
      auto records = read_audit_records(data / "audit", std::nullopt, [](const Record&) { return true; });
      ASSERT_TRUE(records) << name;
      std::vector<Record> in_order(records->rbegin(), records->rend());
      ASSERT_EQ(in_order.size(), test_case.times.size()) << name;
      for (std::size_t at = 0; at < in_order.size(); ++at) {
        // As its clock gave it; a process's clock runs on from where it was set.
        EXPECT_EQ(in_order[at].seq, at + 1) << name;
        EXPECT_GE(in_order[at].ts, audit_timestamp(test_case.times[at])) << name;
        EXPECT_LT(in_order[at].ts, audit_timestamp(test_case.times[at] + 5min)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace pelmar::audit
