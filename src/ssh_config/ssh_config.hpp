// The host aliases of the user's OpenSSH client configuration, each resolved
// to what an SSH tunnel needs. A subset of the format: Host blocks with
// wildcard and negated patterns, the global part before the first Host line,
// and HostName, User, Port, IdentityFile and ProxyJump. Include and Match are
// recognised only to be skipped with a note.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_scans.hpp"

namespace pelmar::ssh_config {

using Home = std::optional<std::filesystem::path>;

struct SshConfigBlock {
  // Absent for a Match block, which never applies; the global block's is "*".
  std::optional<std::vector<std::string>> patterns;
  std::vector<std::pair<std::string, std::string>> settings;  // lower-case keyword, unquoted value
};

// Trimmed, then one pair of enclosing double quotes removed; no escapes.
std::string unquote_config_value(std::string_view text);
// A Host line's value split at runs of white space, each piece unquoted,
// empty pieces dropped. Quotes do not protect white space.
std::vector<std::string> split_host_patterns(std::string_view value);

struct ParsedBlocks {
  std::vector<SshConfigBlock> blocks;  // the global block first
  std::vector<std::string> notes;
};
ParsedBlocks parse_config_blocks(std::string_view text);

// Patterns without "*", "?" and "!", each the first time it occurs (exact
// comparison), in file order.
std::vector<std::string> collect_host_aliases(const std::vector<SshConfigBlock>& blocks);

// Whole-string wildcard match on characters, ASCII letters without case.
bool host_pattern_matches(std::string_view pattern, std::string_view alias);
bool block_applies(const SshConfigBlock& block, std::string_view alias);

// The first applying value of each of the five keywords wins.
SshHostEntry resolve_host_entry(const std::vector<SshConfigBlock>& blocks, std::string_view alias, const Home& home);
std::vector<SshHostEntry> resolve_host_entries(const std::vector<std::string>& aliases,
                                               const std::vector<SshConfigBlock>& blocks, const Home& home);

// Never fails. `home` expands a leading "~" of identity files.
SshHostsReply parse_ssh_config(std::string_view text, const Home& home);

// <home>/.ssh/config: no home folder and a missing file are notes, other read
// failures a queryError "Can't read <path>: <error>".
Result<SshHostsReply> read_ssh_config(const Home& home);

// The user's home folder as expand_home finds it, or nothing.
Home user_home_folder();

}  // namespace pelmar::ssh_config
