/*
 * Reads state files with a size bound, and words the errors and standard error lines about them.
 * read_file_bytes opens and vets the file and read_utf8_file adds the encoding check. Both have
 * three outcomes: a failure, an empty optional when nothing is there, or the bytes, which may be
 * an empty string. Text longer than max_bytes is no failure here; callers that care compare the
 * size themselves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/list_file.hpp"
#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar::atomic_file::detail {
namespace {

namespace fs = std::filesystem;

// Reads until the end or until `limit` bytes are in.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  while (text.size() < limit) {
    // Asks for no more than is still wanted, so the text can't pass the limit. A short read just
    // leads to another pass, and a signal's EINTR is tried again.
    const ssize_t count = ::read(fd, buffer.data(), std::min(buffer.size(), limit - text.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(app_error_from_io(last_os_error()));
    }
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return text;
}

// What stands at a state file's path when it is not a file.
std::string_view non_file_kind(mode_t mode) {
  // The words complete "it is ..." in read_file_bytes.
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string display_path(const fs::path& path) {
  std::error_code error;
  // When no absolute path can be made, the path is shown as given, so that building a message
  // doesn't fail.
  const fs::path full = fs::absolute(path, error);
  return error ? path.string() : full.string();
}

Result<std::optional<std::string>> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a named pipe at the path is refused instead of
  // waiting for a writer; reads of a regular file ignore the flag.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    const auto error = last_os_error();
    if (error == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(app_error_from_io(error));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file vetted is the one read even if the path is
  // renamed over meanwhile.
  if (::fstat(file.get(), &info) != 0) return fail(app_error_from_io(last_os_error()));
  if (!S_ISREG(info.st_mode)) return fail(AppError::internal("it is " + std::string(non_file_kind(info.st_mode))));
  // One byte beyond the bound tells a file that is too large from one that just fits: with
  // max_bytes 4, a 6-byte file yields 5 bytes and a 4-byte file 4. The largest size_t stays as it
  // is, since adding 1 would wrap to 0 and read nothing.
  const std::size_t limit = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
  auto bytes = read_up_to(file.get(), limit);
  if (!bytes) return fail(std::move(bytes).error());
  return std::optional<std::string>(std::move(bytes).value());
}

Result<std::optional<std::string>> read_utf8_file(const fs::path& path, std::size_t max_bytes) {
  auto text = read_file_bytes(path, max_bytes);
  if (!text || !text->has_value()) return text;
  // Text over the bound was cut, perhaps in the middle of a character, so it goes back unchecked
  // for the caller to refuse by size.
  if ((*text)->size() <= max_bytes && !is_valid_utf8(**text))
    return fail(AppError::internal(std::string(kNotUtf8Message)));
  return text;
}

AppError corrupted_without_backup(const fs::path& target, const AppError& first_failure) {
  return AppError::internal(display_path(target) + " is corrupted and has no usable backup: " + first_failure.message);
}

bool only_the_copy_exists(const fs::path& target) {
  std::error_code ignored;
  // symlink_status doesn't follow links, so a dangling link at the target counts as present and
  // the copy isn't taken for a lone one.
  return !fs::exists(fs::symlink_status(target, ignored)) &&
         fs::exists(fs::symlink_status(backup_path(target), ignored));
}

void report_copy_used_for_missing(const fs::path& target) {
  const std::string line = target.string() + " is missing; using " + backup_path(target).string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void report_backup_used(const fs::path& target, const AppError& first_failure) {
  const std::string line = display_path(target) + " is unreadable (" + first_failure.message + "); using " +
                           display_path(backup_path(target)) + "\n";
  // One write, so the line is not interleaved with other threads' output.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelmar::atomic_file::detail

namespace pelmar::atomic_file {

AppError state_file_unreadable(const std::filesystem::path& file, std::string_view reason) {
  return AppError::internal(detail::display_path(file) + " can't be read: " + std::string(reason));
}

AppError state_file_damaged(const std::filesystem::path& file, std::string_view reason) {
  return AppError::internal(detail::display_path(file) + " is damaged: " + std::string(reason));
}

AppError state_file_unwritable(const std::filesystem::path& file, const std::error_code& error) {
  AppError failure = app_error_from_io(error);
  // Only the message is reworded; the rest of the error stays as app_error_from_io made it.
  failure.message = detail::display_path(file) + " can't be written: " + failure.message;
  return failure;
}

void report_state_file_problem(const AppError& error) {
  const std::string line = error.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelmar::atomic_file
