// Ending the agent groups an earlier run left, against real processes.
#include "ai/cli/agent_groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/fake_agent.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// A signalled process may take a moment to go, so this polls for up to ten seconds and then counts
// once more. If some stay, the caller's comparison fails with their number instead of hanging.
std::size_t living_after_a_moment(int group) {
  test::eventually([group] { return living_in_group(group) == 0; }, std::chrono::seconds(10));
  return living_in_group(group);
}

class AgentGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart; the folder is cleared first in
    // case an earlier process had the same pid.
    folder_ = fs::temp_directory_path() / ("pelmar-groups-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_ = folder_ / kAgentGroupsFileName;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Names this test process as the owner. Its true start time makes the owner count as running;
  // one tick more matches no process, so the owner looks gone although its pid is alive.
  AgentGroupRecord record_of(const ProcessGroup& group, bool owner_alive) {
    const auto self = read_process_stat(::getpid());
    return {.group = group.leader,
            .group_start = group.leader_start,
            .session = self->session,
            .owner = ::getpid(),
            .owner_start = self->start_ticks + (owner_alive ? 0 : 1)};
  }
  std::size_t records_left() {
    std::ifstream in(file_);
    return nlohmann::json::parse(in)["groups"].size();
  }
  fs::path folder_;
  fs::path file_;
};

TEST_F(AgentGroupsTest, EndsOnlyTheGroupsItsRecordsStillName) {
  ProcessGroup stale(2);
  ProcessGroup reused(1);    // the recorded pid now leads another process
  ProcessGroup running(1);   // its owner still runs
  ProcessGroup orphaned(1);  // the leader is gone, its member stays
  orphaned.leader_leaves();
  AgentGroupRecord other = record_of(reused, false);
  // The owner is gone here too, so only the leader's start time, one tick off, spares this group.
  other.group_start += 1;
  ASSERT_TRUE(remember_agent_group(file_, record_of(stale, false)));
  ASSERT_TRUE(remember_agent_group(file_, other));
  ASSERT_TRUE(remember_agent_group(file_, record_of(running, true)));
  ASSERT_TRUE(remember_agent_group(file_, record_of(orphaned, false)));

  // Three from stale (its leader and two members) and the one member left in orphaned.
  EXPECT_EQ(end_stale_agent_groups(file_), 4U);
  EXPECT_EQ(living_after_a_moment(stale.leader), 0U);
  EXPECT_EQ(living_after_a_moment(orphaned.leader), 0U);
  EXPECT_EQ(living_in_group(reused.leader), 2U);
  EXPECT_EQ(living_in_group(running.leader), 2U);
  // Only the record of running stays: reused loses its record although none of its processes was
  // signalled.
  EXPECT_EQ(records_left(), 1U);
  forget_agent_group(file_, running.leader);
  EXPECT_EQ(records_left(), 0U);
}

TEST_F(AgentGroupsTest, AnUnreadableFileEndsNothingAndIsKeptAside) {
  ProcessGroup group(1);
  // The last text is well-formed JSON, but its group is 1: negated for a group kill that is -1,
  // which kill takes as every process the caller may signal.
  for (const std::string bytes : {"", "{\"groups\":", "[1,2]",
                                  "{\"groups\":[{\"group\":1,\"groupStart\":0,"
                                  "\"owner\":99999999,\"ownerStart\":0,\"session\":0}]}"}) {
    // The temporary stream truncates the file and closes at the end of the statement, so the bytes
    // are on disk before the next call reads them.
    std::ofstream(file_) << bytes;
    EXPECT_EQ(end_stale_agent_groups(file_), 0U) << bytes;
    EXPECT_EQ(living_in_group(group.leader), 2U) << bytes;
  }
  // A damaged file must not block later records: the new one is stored and is the only one left.
  ASSERT_TRUE(remember_agent_group(file_, record_of(group, true)));
  std::size_t kept_aside = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename().string().starts_with(std::string(kAgentGroupsFileName) + ".damaged-")) ++kept_aside;
  }
  EXPECT_GE(kept_aside, 1U);
  EXPECT_EQ(records_left(), 1U);
}

}  // namespace
}  // namespace pelmar
