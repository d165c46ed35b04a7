// A test's own copy of the fake agent program named "claude" in a fresh
// folder, and the scenario it plays, given through its environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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
