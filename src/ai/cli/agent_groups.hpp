// The agent program's process groups that this program started, kept in a
// file of the data folder while they run, so that the next start ends those
// a crash (or a kill of this program's guard) left behind. A process is
// identified by its pid and the start time the system gives it in
// /proc/<pid>/stat, read again before any signal: a recorded pid that now
// belongs to another process is never hit.
//
// Thread safety: the file is changed under its state-file lock, which also
// excludes the other threads of this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kAgentGroupsFileName = "agent-groups.json";
// The record file is small; anything longer is not one of ours.
inline constexpr std::size_t kMaxAgentGroupsFileBytes = std::size_t{1} << 20;

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  int group = 0;
  int session = 0;
  std::uint64_t start_ticks = 0;
  bool zombie = false;
};
std::optional<ProcessStat> read_process_stat(int pid);

struct AgentGroupRecord {
  int group = 0;  // the agent program's pid, the leader of its group
  std::uint64_t group_start = 0;
  int session = 0;
  int owner = 0;  // the program that started it
  std::uint64_t owner_start = 0;
};

// The record of a group just started by this process; none when the leader
// is already gone.
std::optional<AgentGroupRecord> agent_group_record(int group);

Result<void> remember_agent_group(const std::filesystem::path& file, const AgentGroupRecord& record);
void forget_agent_group(const std::filesystem::path& file, int group);

// Ends (SIGKILL) every process of each recorded group whose owner is no
// longer running, and drops those records. A group counts as recorded when
// its leader still runs with the recorded start time, or, the leader gone,
// for its members of the recorded session started after it. The number of
// processes signalled; never fails.
std::size_t end_stale_agent_groups(const std::filesystem::path& file);

}  // namespace pelmar
