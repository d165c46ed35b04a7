/*
 * Turns the configured path, or the lack of one, into the path of an existing file. Both ways
 * first build a list of candidates without touching the disk, and first_existing_file then checks
 * it from the front, so the order of the pushes is the order of preference.
 */
#include "ai/cli/cli_locate.hpp"

#include <cstdlib>
#include <system_error>

#include "helpers/paths.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

std::vector<fs::path> configured_cli_candidates(const fs::path& path) { return {path}; }

std::vector<fs::path> find_claude(const std::optional<fs::path>& home, const std::optional<std::string>& path_var) {
  std::vector<fs::path> candidates;
  if (home) {
    candidates.push_back(*home / ".local/bin/claude");
    candidates.push_back(*home / ".claude/local/claude");
  }
  candidates.emplace_back("/opt/homebrew/bin/claude");
  candidates.emplace_back("/usr/local/bin/claude");
  if (home) {
    candidates.push_back(*home / ".npm-global/bin/claude");
    candidates.push_back(*home / ".bun/bin/claude");
    candidates.push_back(*home / ".volta/bin/claude");
  }
  if (path_var) {
    std::string_view rest = *path_var;
    while (true) {
      const std::size_t colon = rest.find(':');
      // Without a further colon, substr takes the whole rest, so the last entry is handled before
      // the loop ends.
      const std::string_view entry = rest.substr(0, colon);
      // An empty or relative entry would find a program in whatever folder is current.
      if (entry.starts_with('/')) candidates.push_back(fs::path(std::string(entry)) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return candidates;
}

std::optional<fs::path> first_existing_file(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // With the error code, a candidate that cannot be examined is passed over instead of throwing
    // and ending the search.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_cli(const std::optional<std::string>& cli_path) {
  if (cli_path && !is_blank(*cli_path)) {
    const std::string trimmed(trim_unicode_white_space(*cli_path));
    return first_existing_file(configured_cli_candidates(expand_home(trimmed)));
  }
  const fs::path home_guess = expand_home("~");
  std::optional<fs::path> home;
  // A "~" that comes back unchanged counts as no home, which leaves the home places out.
  if (home_guess != fs::path("~")) home = home_guess;
  std::optional<std::string> path_var;
  // A PATH that is not valid UTF-8 is ignored as a whole.
  if (const char* path = std::getenv("PATH"); path != nullptr && is_valid_utf8(path)) path_var = path;
  // The PATH folders of the search stand in for asking the system's "where".
  return first_existing_file(find_claude(home, path_var));
}

}  // namespace pelmar
