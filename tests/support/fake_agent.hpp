// A test's own copy of the fake agent program named "claude" in a fresh
// folder, and the scenario it plays, given through its environment.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmar {

// Processes of the group that are not zombies.
inline std::size_t living_in_group(int group) {
  std::size_t living = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 2));
    char state = 0;
    int parent = 0;
    int process_group = 0;
    rest >> state >> parent >> process_group;
    if (process_group == group && state != 'Z') ++living;
  }
  return living;
}

// The start time of a process in clock ticks (field 22 of its stat line).
inline std::uint64_t process_start_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::stoull(field);
}

// A process group of its own: a leader holding `members` sleepers; the
// leader can leave (killed), the sleepers stay.
struct ProcessGroup {
  pid_t leader = -1;
  bool reaped = false;
  std::uint64_t leader_start = 0;

  explicit ProcessGroup(int members) {
    leader = ::fork();
    if (leader == 0) {
      ::setpgid(0, 0);
      for (int i = 0; i < members; ++i) {
        if (::fork() == 0) {
          ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
          ::_exit(1);
        }
      }
      while (true) ::pause();
    }
    ::setpgid(leader, leader);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (living_in_group(leader) < static_cast<std::size_t>(members) + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    leader_start = process_start_ticks(leader);
  }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  void leader_leaves() {
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
    reaped = true;
  }
  // A reaped leader's id may be anyone's group by now.
  ~ProcessGroup() {
    if (reaped) return;
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
};

// The "ai:event" payloads a test shell has sent, in order.
template <class Shell>
std::vector<nlohmann::json> assistant_events(Shell& shell) {
  std::vector<nlohmann::json> events;
  for (const auto& event : shell.events()) {
    if (event.name == "ai:event") events.push_back(event.payload);
  }
  return events;
}

// The arguments of ai_send: a message for the fake agent `program` on the connection.
inline nlohmann::json send_arguments(std::string_view conversation, std::string_view connection, std::string_view text,
                                     const std::filesystem::path& program) {
  const nlohmann::json options = {
      {"model", "sonnet"}, {"effort", "medium"}, {"maxRows", 100}, {"cliPath", program.string()}};
  return {{"conversationId", conversation}, {"connectionId", connection}, {"text", text}, {"options", options}};
}

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("pelmar-agent-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    program_ = folder_ / "claude";
    std::filesystem::copy_file(PELMAR_FAKE_AGENT, program_);
  }
  void TearDown() override {
    ::unsetenv("PELMAR_FAKE_AGENT_SCENARIO");
    std::filesystem::remove_all(folder_);
  }
  void scenario(const nlohmann::json& value) {
    const std::filesystem::path file = folder_ / "scenario.json";
    std::ofstream(file) << value.dump();
    ::setenv("PELMAR_FAKE_AGENT_SCENARIO", file.c_str(), 1);
  }
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

}  // namespace pelmar
