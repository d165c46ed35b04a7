// One run of the agent program for a turn: its three streams piped, in a
// process group of its own that is stopped as a whole, also when this
// program ends without stopping it: the program gets a death signal, and a
// forked guard kills the rest of its group once this process is gone. Standard input is
// written and standard error drained by threads of their own while the
// caller reads standard output line by line. Every read is bounded: a line
// longer than the cap ends the reading, and only the tail of standard error
// is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxAgentLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kAgentStderrTailBytes = std::size_t{64} << 10;

enum class AgentLine { line, ended, overlong, not_utf8 };

class AgentProcess {
 public:
  // The system's reason when the program cannot be started. The group is
  // kept in `groups_file` (agent_groups.hpp) while it runs.
  static Expected<std::unique_ptr<AgentProcess>, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& args, const std::filesystem::path& work_dir,
      std::string input, std::optional<std::filesystem::path> groups_file = std::nullopt);
  // Stops the group if it still runs and frees the pipes and threads.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The next line of standard output without its "\n" or "\r\n".
  AgentLine next_line(std::string& line, std::size_t cap = kMaxAgentLineBytes);
  // Kills the whole group; from any thread, any number of times.
  void stop();
  // Waits for the program to exit (with a grace, at most that long before
  // the group is killed), then stops what it left in its group; the exit
  // code when it exited by itself.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // Standard error's kept tail once it has ended (call after wait).
  std::string stderr_tail();

  struct Impl;

 private:
  explicit AgentProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The last `count` characters of the text (a character is one UTF-8 sequence).
std::string tail_chars(std::string_view text, std::size_t count);

}  // namespace pelmar
