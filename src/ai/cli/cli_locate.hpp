// Where the outside agent program (Claude Code, the `claude` executable) is
// looked for: a configured path, its usual install places and the PATH
// folders. Each list is tried in order; the first existing file wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// A configured path is its own only candidate: this platform adds no
// executable extensions.
std::vector<std::filesystem::path> configured_cli_candidates(const std::filesystem::path& path);

// The known install places under the home folder (left out when there is
// none) and the system folders, then "claude" in each absolute PATH entry.
std::vector<std::filesystem::path> find_claude(const std::optional<std::filesystem::path>& home,
                                               const std::optional<std::string>& path_var);

// The first candidate that is an existing file; a folder does not count.
std::optional<std::filesystem::path> first_existing_file(const std::vector<std::filesystem::path>& candidates);

// The configured path when it is set and not blank (a leading "~" expanded),
// never falling back to the search; else the search places.
std::optional<std::filesystem::path> locate_cli(const std::optional<std::string>& cli_path);

inline constexpr std::string_view kCliNotFound =
    "Claude Code was not found. Install it (https://docs.claude.com/en/docs/claude-code/setup) or set its path in "
    "Settings → Assistant.";

}  // namespace pelmar
