/*
 * Turns an SSH client configuration into resolved host entries and notes. read_ssh_config bounds
 * the file's size and checks its encoding, then parse_ssh_config splits the text into blocks,
 * gathers the literal aliases from their patterns and resolves each alias. Resolving walks the
 * applying blocks in file order and keeps the first accepted value of a setting, so each step has
 * to preserve that order. BlockIndex only narrows down which blocks to try; block_applies still
 * decides.
 */
#include "ssh_config/ssh_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "helpers/paths.hpp"
#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"
#include "text/wildcard.hpp"

namespace pelmar::ssh_config {
namespace {

// 20,000 hosts with their settings take about 2 MiB.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
// The first word of both notes matters: parse_config_blocks looks for an earlier note by the
// prefix "Include" or "Match", so a note that began otherwise would be added again for each such
// line.
constexpr std::string_view kIncludeNote = "Include files are not read.";
constexpr std::string_view kMatchNote = "Match blocks are ignored.";

// Up to kMaxConfigBytes + 1 bytes, so a longer file shows by its size.
Expected<std::string, std::error_code> read_bounded_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. A directory can
  // be opened this way too; it fails at the first read.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[65536];
  // The size is tested before each read, so the result can pass the limit by up to one buffer. The
  // caller needs to know only that it did.
  while (bytes.size() <= kMaxConfigBytes) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    // A signal arrived before any data was read, which is no failure of the file.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Unexpected(std::error_code(errno, std::generic_category()));
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

// One element per character, so that "?" in a pattern takes a whole character and not one byte of
// it. Only A to Z are folded.
std::vector<char32_t> folded_chars(std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_at(text, at);
    char32_t code = decoded.scalar;
    if (code >= U'A' && code <= U'Z') code += U'a' - U'A';
    chars.push_back(code);
    at += decoded.length;
  }
  return chars;
}

bool has_note_starting(const std::vector<std::string>& notes, std::string_view prefix) {
  for (const auto& note : notes) {
    if (note.starts_with(prefix)) return true;
  }
  return false;
}

// The value is a view into the line given to split_keyword and lives only as long as that text;
// the keyword is a copy because it is lowered.
struct KeywordLine {
  std::string keyword;  // lower case
  std::string_view value;
};

// Keyword up to the first white space or "="; the value after white space,
// then after every leading "=", trimmed.
KeywordLine split_keyword(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size()) {
    const auto decoded = decode_utf8_at(line, end);
    if (decoded.scalar == U'=' || is_unicode_white_space(decoded.scalar)) break;
    end += decoded.length;
  }
  // With "port = 22" the keyword ends at the space, and the value loses the space, the "=" and the
  // next space, leaving "22". A keyword alone gives an empty value.
  std::string_view value = trim_unicode_white_space_start(line.substr(end));
  while (value.starts_with('=')) value.remove_prefix(1);
  return {ascii_lowered(line.substr(0, end)), trim_unicode_white_space(value)};
}

// `from` must not be empty, or the search would find it at the same place forever. The search goes
// on in the source text after each match, so a replacement that itself contains `from` isn't
// expanded again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Fills a field only while it is unset, so settings must arrive in file order and with lower-case
// keywords. A port that doesn't parse or is above 65535, and a proxy jump of "none", leave the
// field unset for a later block to fill.
void apply_setting(SshHostEntry& entry, std::string_view keyword, const std::string& value, const Home& home) {
  if (keyword == "hostname") {
    if (!entry.host_name) entry.host_name = replace_all(value, "%h", entry.alias);
  } else if (keyword == "user") {
    if (!entry.user) entry.user = value;
  } else if (keyword == "port") {
    if (!entry.port) {
      if (auto port = parse_plain_unsigned(value, std::numeric_limits<std::uint16_t>::max())) {
        entry.port = static_cast<std::uint16_t>(*port);
      }
    }
  } else if (keyword == "identityfile") {
    if (!entry.identity_file) entry.identity_file = expand_tilde(std::filesystem::path(value), home).string();
  } else if (keyword == "proxyjump") {
    if (!entry.proxy_jump && !equals_ignoring_ascii_case(value, "none")) entry.proxy_jump = value;
  }
}

}  // namespace

std::string unquote_config_value(std::string_view text) {
  std::string_view value = trim_unicode_white_space(text);
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::vector<std::string> split_host_patterns(std::string_view value) {
  std::vector<std::string> patterns;
  std::size_t start = 0;
  // Ends the piece that began at start. Two white space characters in a row give an empty piece,
  // which is dropped here.
  const auto take = [&](std::size_t end) {
    if (std::string piece = unquote_config_value(value.substr(start, end - start)); !piece.empty()) {
      patterns.push_back(std::move(piece));
    }
  };
  for (std::size_t at = 0; at < value.size();) {
    const auto decoded = decode_utf8_at(value, at);
    if (is_unicode_white_space(decoded.scalar)) {
      take(at);
      start = at + decoded.length;
    }
    at += decoded.length;
  }
  take(value.size());
  return patterns;
}

ParsedBlocks parse_config_blocks(std::string_view text) {
  ParsedBlocks parsed;
  // Takes the settings before the first Host line. Its "*" applies to each alias, and as the first
  // block its values win. It also ensures that blocks.back() exists for a setting on the very
  // first line.
  parsed.blocks.push_back({std::vector<std::string>{"*"}, {}});
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_white_space(text.substr(start, end - start));
    // After the last line this is text.size() + 1, which ends the loop. A text that ends in a line
    // break gives one more line, empty and skipped.
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const auto [keyword, value] = split_keyword(line);
    if (keyword == "include") {
      if (!has_note_starting(parsed.notes, "Include")) parsed.notes.emplace_back(kIncludeNote);
    } else if (keyword == "match") {
      if (!has_note_starting(parsed.notes, "Match")) parsed.notes.emplace_back(kMatchNote);
      // A block without patterns collects the settings up to the next Host line; otherwise they
      // would go to the block before the Match line.
      parsed.blocks.push_back({std::nullopt, {}});
    } else if (keyword == "host") {
      parsed.blocks.push_back({split_host_patterns(value), {}});
    } else {
      parsed.blocks.back().settings.emplace_back(keyword, unquote_config_value(value));
    }
  }
  return parsed;
}

std::vector<std::string> collect_host_aliases(const std::vector<SshConfigBlock>& blocks) {
  std::vector<std::string> aliases;
  // The views point at the strings in blocks, which stay put, and not at those in aliases, which
  // move as that vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& block : blocks) {
    if (!block.patterns) continue;
    for (const auto& pattern : *block.patterns) {
      if (pattern.find_first_of("*?!") != std::string::npos) continue;
      if (seen.insert(pattern).second) aliases.push_back(pattern);
    }
  }
  return aliases;
}

bool host_pattern_matches(std::string_view pattern_text, std::string_view alias_text) {
  return wildcard_match(folded_chars(pattern_text), folded_chars(alias_text), [](auto element) { return element; });
}

// A matching negation rules the block out wherever it stands in the list, so "web !web" doesn't
// apply to web. Negations alone never make a block apply, since matched stays false.
bool block_applies(const SshConfigBlock& block, std::string_view alias) {
  if (!block.patterns) return false;
  bool matched = false;
  for (const auto& pattern : *block.patterns) {
    if (pattern.starts_with('!')) {
      if (host_pattern_matches(std::string_view(pattern).substr(1), alias)) return false;
    } else if (host_pattern_matches(pattern, alias)) {
      matched = true;
    }
  }
  return matched;
}

namespace {

// The blocks that can apply to an alias: those that name it without a
// wildcard, and those with a wildcard pattern. Each alias is then matched
// against a few blocks rather than all, so thousands of hosts stay linear.
class BlockIndex {
 public:
  explicit BlockIndex(const std::vector<SshConfigBlock>& blocks) {
    for (std::size_t index = 0; index < blocks.size(); ++index) {
      if (!blocks[index].patterns) continue;
      bool wildcard = false;
      for (const auto& pattern : *blocks[index].patterns) {
        // A negation can't make a block apply, so it is no reason to list the block; block_applies
        // weighs it later.
        if (pattern.starts_with('!')) continue;
        if (pattern.find_first_of("*?") != std::string::npos) {
          wildcard = true;
          continue;
        }
        // Lowered in ASCII only, the same folding as in host_pattern_matches, so that the lookup
        // finds each block whose plain pattern would match.
        auto& named = by_name_[ascii_lowered(pattern)];
        // "Host DB db" reaches the same key twice. Indices come in rising order, so comparing with
        // the last one is enough to keep the list sorted and without repeats.
        if (named.empty() || named.back() != index) named.push_back(index);
      }
      if (wildcard) with_wildcard_.push_back(index);
    }
  }

  // In file order, each once.
  std::vector<std::size_t> candidates(std::string_view alias) const {
    const auto found = by_name_.find(ascii_lowered(alias));
    if (found == by_name_.end()) return with_wildcard_;
    std::vector<std::size_t> merged;
    merged.reserve(found->second.size() + with_wildcard_.size());
    // set_union needs both lists sorted. For blocks "*" (global), "d*", "DB db", "*" and "x", db
    // has 2 by name and 0, 1, 3 by wildcard, which merge to 0, 1, 2, 3. A block in both lists
    // appears once.
    std::ranges::set_union(found->second, with_wildcard_, std::back_inserter(merged));
    return merged;
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  std::vector<std::size_t> with_wildcard_;
};

// The indices must rise and belong to these same blocks, since the first value met wins. A
// candidate may still not apply: its wildcard may match other names, or a negation may exclude
// this alias.
SshHostEntry resolve_in(const std::vector<SshConfigBlock>& blocks, const std::vector<std::size_t>& indices,
                        std::string_view alias, const Home& home) {
  SshHostEntry entry;
  entry.alias = std::string(alias);
  for (const std::size_t index : indices) {
    const SshConfigBlock& block = blocks[index];
    if (!block_applies(block, alias)) continue;
    for (const auto& [keyword, value] : block.settings) apply_setting(entry, keyword, value, home);
  }
  return entry;
}

}  // namespace

// Builds the index for a single alias; resolve_host_entries builds it once for a whole list.
SshHostEntry resolve_host_entry(const std::vector<SshConfigBlock>& blocks, std::string_view alias, const Home& home) {
  return resolve_in(blocks, BlockIndex(blocks).candidates(alias), alias, home);
}

std::vector<SshHostEntry> resolve_host_entries(const std::vector<std::string>& aliases,
                                               const std::vector<SshConfigBlock>& blocks, const Home& home) {
  const BlockIndex index(blocks);
  std::vector<SshHostEntry> entries;
  entries.reserve(aliases.size());
  for (const auto& alias : aliases) entries.push_back(resolve_in(blocks, index.candidates(alias), alias, home));
  return entries;
}

SshHostsReply parse_ssh_config(std::string_view text, const Home& home) {
  ParsedBlocks parsed = parse_config_blocks(text);
  return {resolve_host_entries(collect_host_aliases(parsed.blocks), parsed.blocks, home), std::move(parsed.notes)};
}

Result<SshHostsReply> read_ssh_config(const Home& home) {
  if (!home) return SshHostsReply{{}, {"No home folder."}};
  const std::filesystem::path path = *home / ".ssh" / "config";
  auto bytes = read_bounded_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return SshHostsReply{{}, {fmt::format("{} doesn't exist.", path.string())}};
    }
    return fail(AppError::query(fmt::format("Can't read {}: {}", path.string(), bytes.error().message())));
  }
  // Comes before the UTF-8 check: reading may have stopped in the middle of a character, and a
  // file that is too large would then be reported as badly encoded.
  if (bytes->size() > kMaxConfigBytes) {
    return fail(AppError::query(
        fmt::format("{} is larger than {} MiB, more than an SSH configuration Pelmar reads; its hosts aren't listed.",
                    path.string(), kMaxConfigBytes >> 20)));
  }
  if (!is_valid_utf8(*bytes)) {
    return fail(AppError::query(fmt::format("Can't read {}: stream did not contain valid UTF-8", path.string())));
  }
  return parse_ssh_config(*bytes, home);
}

Home user_home_folder() {
  // expand_home leaves "~" as it is exactly when it knows no home folder.
  const std::filesystem::path home = expand_home("~");
  if (home == "~") return std::nullopt;
  return home;
}

}  // namespace pelmar::ssh_config
