// Crash safety: a writer process killed at random moments, over and over,
// never costs a record that an earlier append finished, and the chain goes
// on unbroken after each kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"

namespace pelmar::audit {
namespace {

using namespace testing_support;

constexpr int kRounds = 40;

// Runs in the forked child until killed: one byte on the pipe per finished record.
[[noreturn]] void append_until_killed(const std::filesystem::path& data_dir, int acknowledgements) {
  auto log = open_audit_log(data_dir);
  for (;;) {
    if (!record_ok(*log)) ::_exit(2);
    if (::write(acknowledgements, "+", 1) != 1) ::_exit(3);
  }
}

TEST(AuditCrash, KilledWritersLoseNoFinishedRecordAndNeverBreakTheChain) {
  TestFolder data;
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      append_until_killed(data.path(), pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) acknowledged += got;
    ::close(pipe_ends[0]);
  }

  // The next writer ends a torn line and catches the head up.
  ASSERT_TRUE(record_ok(*open_audit_log(data.path())));
  ++acknowledged;

  auto report = verify_audit_chain(data / "audit");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_GE(report->records, acknowledged) << "a finished record went missing";
  EXPECT_EQ(report->last_seq, report->records) << "seq values are consecutive from 1";
  EXPECT_FALSE(report->starts_after_retention);
  // A kill can at most tear the line being written; the next writer ends it.
  EXPECT_LE(report->problems.size(), static_cast<std::size_t>(kRounds));
  for (const std::string& problem : report->problems)
    EXPECT_NE(problem.find("unreadable line (torn by a crash or edited)"), std::string::npos) << problem;
}

}  // namespace
}  // namespace pelmar::audit
