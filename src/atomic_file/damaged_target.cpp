/*
 * Judges whether the file at a path is fit to be written over, and moves a damaged one to a free
 * name beside it. inspect_target goes from cheap tests to dear ones: lstat, the size, a bounded
 * read, then the caller's check on the text. keep_damaged_aside doesn't inspect anything itself;
 * it takes the reason only for the line it reports once the rename has worked.
 */
#include "atomic_file/damaged_target.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "atomic_file/rename_retry.hpp"
#include "records/json_node.hpp"

namespace pelmar::atomic_file {

Result<void> check_json_document(std::string_view text) {
  auto parsed = json::parse_text(text);
  if (!parsed) return fail(AppError::internal(parsed.error().full()));
  return {};
}

Result<void> check_json_lines_document(std::string_view text) {
  // Each pass drops one line with its newline: "1\n\n2" checks "1", skips the blank line and ends
  // on "2", which has no newline after it. Empty text passes, and the first bad line ends the loop
  // with its error.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      if (auto checked = check_json_document(line); !checked) return checked;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace pelmar::atomic_file

namespace pelmar::atomic_file::detail {
namespace {

namespace fs = std::filesystem;

constexpr int kAsideNameAttempts = 1000;

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, length);
}

fs::path aside_path(const fs::path& target, const std::string& stamp, int attempt) {
  fs::path aside = target;
  // Appends to the path's text instead of adding a component, so the new name stays in the
  // target's own folder.
  aside += ".damaged-" + stamp;
  if (attempt > 1) aside += "-" + std::to_string(attempt);
  return aside;
}

void report_kept_aside(const fs::path& target, const fs::path& aside, const std::string& reason) {
  const std::string line =
      display_path(target) + " is damaged (" + reason + "); its bytes are kept in " + display_path(aside) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

TargetInspection inspect_target(const fs::path& target, const DocumentCheck& check, std::size_t max_bytes) {
  struct stat info {};
  // lstat sees a link itself, so a dangling one gets past here and turns out missing when the read
  // below opens it.
  if (::lstat(target.c_str(), &info) != 0) {
    return {errno == ENOENT ? TargetState::missing : TargetState::other, {}};
  }
  if (S_ISDIR(info.st_mode)) return {TargetState::other, {}};
  const std::string too_large = "it is larger than " + std::to_string(max_bytes) + " bytes";
  // Refuses an oversized file before any read. A link skips this, since its st_size isn't that of
  // the file it leads to, and meets the size test after the read.
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > max_bytes)
    return {TargetState::damaged, too_large};
  auto text = read_utf8_file(target, max_bytes);
  if (!text) return {TargetState::damaged, text.error().message};
  if (!text->has_value()) return {TargetState::missing, {}};
  // Grown since it was looked at.
  if ((*text)->size() > max_bytes) return {TargetState::damaged, too_large};
  if (auto checked = check(**text); !checked) return {TargetState::damaged, checked.error().message};
  return {TargetState::intact, {}};
}

Expected<fs::path, std::error_code> keep_damaged_aside(const fs::path& target, const std::string& reason) {
  // Taken once, so that the numbered names of all attempts share one stamp.
  const std::string stamp = utc_stamp();
  for (int attempt = 1; attempt <= kAsideNameAttempts; ++attempt) {
    const fs::path aside = aside_path(target, stamp, attempt);
    const std::error_code error = rename_without_replacing(target, aside);
    // Only a taken name leads to the next number; any other error ends the search at once.
    if (error == std::errc::file_exists) continue;
    if (error) return Unexpected(error);
    report_kept_aside(target, aside, reason);
    return aside;
  }
  return Unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace pelmar::atomic_file::detail
