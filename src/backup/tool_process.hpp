// Finding the engines' client tools and running one as a child process:
// no shell, an explicit environment without password variables, its own
// process group (stopped as a group on cancel), standard output discarded
// and only a bounded tail of standard error kept. Every read of a child's
// output is bounded in size and time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/tool_command.hpp"
#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

class JobContext;

// The folders tried after PATH: each /usr/lib/postgresql/<version>/bin,
// newest version first.
std::vector<std::filesystem::path> postgres_install_folders(const std::filesystem::path& root);
// PATH split at ":", absolute entries only, the bare name in each, then the
// extra folders; each file once.
std::vector<std::filesystem::path> tool_candidates(std::string_view name, const std::optional<std::string>& path_var,
                                                   const std::vector<std::filesystem::path>& extra);
// The first candidate that is an executable file.
std::optional<std::filesystem::path> find_tool(std::string_view name);

inline constexpr std::chrono::milliseconds kVersionProbeLimit{5000};
// The first line the program prints for "--version", or none when it could
// not start, printed nothing or did not finish in time.
std::optional<std::string> tool_version(const std::filesystem::path& program,
                                        std::chrono::milliseconds limit = kVersionProbeLimit);
std::optional<BackupTool> probe_backup_tool(std::string_view name);

inline constexpr std::size_t kStderrTailBytes = 64 * 1024;
inline constexpr std::size_t kStderrDetailLines = 12;
inline constexpr std::string_view kToolCancelled = "Cancelled. The tool was stopped";

// Runs the command to its end (or until the job is cancelled), reporting the
// watched file's size as the job's bytes; removes the command's folder. The
// tool runs with the umask 077, so the files it creates are owner-only.
// Known secrets are masked in the error detail besides what looks like one.
Result<void> run_tool_process(ToolCommand command, const std::shared_ptr<JobContext>& job,
                              const std::optional<std::filesystem::path>& watched,
                              const std::vector<std::string>& secrets = {});

// The failure's detail: the last lines of the tool's error output, masked.
std::string tool_error_detail(std::string_view output, const std::vector<std::string>& secrets);
// "exit code: N", or "exit code: 0x…" when the highest bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace pelmar
