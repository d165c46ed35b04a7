// Crash safety: a writer process killed at random moments, over and over,
// never costs a record that an earlier append finished, the chain goes on
// unbroken after each kill, and a kill never reads as tampering, whatever
// the head kept outside the folder lags behind. PELMAR_AUDIT_KILL_ROUNDS sets the number of
// kills (tests/kill_loops/audit_kills.sh runs 100).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file/atomic_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"

namespace pelmar::audit {
namespace {

using namespace testing_support;

int kill_rounds() {
  const char* text = std::getenv("PELMAR_AUDIT_KILL_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 40;
}

// Stands in for the keyring: a file beside the audit folder.
HeadKeeper file_keeper(const std::filesystem::path& file) {
  return
      [file](const KeptHead& head) { return atomic_file::write_atomic(file, serialize_kept_head(head)).has_value(); };
}

std::optional<KeptHead> kept_in(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return deserialize_kept_head(read_bytes(file));
}

bool is_crash_sentence(const std::string& problem) {
  return problem.find("unreadable line (torn by a crash or edited)") != std::string::npos;
}

// Runs in the forked child until killed: one byte on the pipe per finished record.
[[noreturn]] void append_until_killed(const std::filesystem::path& data_dir, int acknowledgements) {
  // Kept after every short pause, so a kill finds the kept head behind the log.
  AuditLogOptions options = keyed({{}, {}, file_keeper(data_dir / "kept.json")});
  options.confirm_pause = std::chrono::milliseconds(1);
  // A kill never leaves the log behind what was kept: no writer after it says so.
  options.read_kept_head = [file = data_dir / "kept.json"] { return kept_in(file); };
  auto log = open_audit_log(data_dir, options);
  for (int count = 1;; ++count) {
    if (!record_ok(*log)) ::_exit(2);
    if (::write(acknowledgements, "+", 1) != 1) ::_exit(3);
    if (count % 4 == 0) ::usleep(2000);  // a pause, after which the head is kept
  }
}

// `writers` processes append to one folder each round, all killed at once.
void kill_loop(int writers) {
  TestFolder data;
  const auto kept_file = data / "kept.json";
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::uint64_t acknowledged = 0;
  const int rounds = kill_rounds();
  int past_kept_after_kill = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_ends[0]);
        append_until_killed(data.path(), pipe_ends[1]);
      }
      children.push_back(child);
    }
    ::close(pipe_ends[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    for (const pid_t child : children) ::kill(child, SIGKILL);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    }
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) acknowledged += got;
    ::close(pipe_ends[0]);

    // What the next start's verification says.
    const auto kept = kept_in(kept_file);
    auto report = verify_audit_chain(data / "audit", kept, test_verify_key());
    ASSERT_TRUE(report) << report.error().message;
    if (kept && report->last_seq && *report->last_seq > kept->seq) ++past_kept_after_kill;
    for (const std::string& problem : report->problems)
      EXPECT_TRUE(is_crash_sentence(problem)) << "round " << round << ": " << problem;
  }
  std::printf("%d writers, %d kills, %llu records, %d kills left records past the kept head\n", writers, rounds,
              static_cast<unsigned long long>(acknowledged), past_kept_after_kill);

  // The next writer ends a torn line and catches the head up.
  auto log = open_audit_log(data.path(), keyed({{}, {}, file_keeper(kept_file)}));
  ASSERT_TRUE(record_ok(*log));
  ++acknowledged;
  log.reset();  // a clean close keeps the exact head

  auto report = verify_audit_chain(data / "audit", kept_in(kept_file), test_verify_key());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_GE(report->records, acknowledged) << "a finished record went missing";
  EXPECT_EQ(report->last_seq, report->records) << "seq values are consecutive from 1";
  EXPECT_FALSE(report->starts_after_retention);
  // A kill can at most tear the line being written; the next writer ends it.
  EXPECT_LE(report->problems.size(), static_cast<std::size_t>(rounds));
  for (const std::string& problem : report->problems)
    EXPECT_NE(problem.find("unreadable line (torn by a crash or edited)"), std::string::npos) << problem;

  // Records planted after the close, rehashed and with head.json to match,
  // still show: sealed as the program's, or as the versions before sealing.
  const auto month = audit_month_file(data / "audit", audit_timestamp(std::chrono::system_clock::now()));
  auto last = last_audit_record(month);
  ASSERT_TRUE(last && last->has_value());
  for (const std::uint32_t version : {kSealedVersion, 1u}) {
    TestFolder copy;
    std::filesystem::copy(data / "audit", copy / "audit");
    Head head{*report->last_seq, *(*last)->hash};
    Record forged = **last;
    forged.v = version;
    forged.sql = "delete from orders";
    ASSERT_TRUE(append_to_chain(data / "audit", forged, head));
    auto forged_report = verify_audit_chain(data / "audit", kept_in(kept_file), test_verify_key());
    ASSERT_TRUE(forged_report);
    const std::string named = fmt::format("record {} ", head.seq);
    EXPECT_TRUE(std::ranges::any_of(forged_report->problems,
                                    [&](const std::string& problem) {
                                      return problem.find(named) != std::string::npos &&
                                             problem.find("Pelmar didn't write it") != std::string::npos;
                                    }))
        << version << ": " << fmt::format("{}", fmt::join(forged_report->problems, "\n"));
    std::filesystem::remove_all(data / "audit");
    std::filesystem::copy(copy / "audit", data / "audit");
  }
}

TEST(AuditCrash, AKilledWriterLosesNoFinishedRecordAndNeverReadsAsTampering) { kill_loop(1); }

// Writers that flush outside the folder lock, killed together.
TEST(AuditCrash, WritersKilledTogetherLoseNoFinishedRecordAndNeverReadAsTampering) { kill_loop(3); }

}  // namespace
}  // namespace pelmar::audit
