#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "atomic_file/atomic_file.hpp"
#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar::atomic_file::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::error_code last_os_error() { return {errno, std::generic_category()}; }

std::string display_path(const fs::path& path) {
  std::error_code error;
  const fs::path full = fs::absolute(path, error);
  return error ? path.string() : full.string();
}

Result<std::string> read_all(int fd) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(app_error_from_io(last_os_error()));
    }
    if (count == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<std::optional<std::string>> read_utf8_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const auto error = last_os_error();
    if (error == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(app_error_from_io(error));
  }
  auto text = read_all(file.get());
  if (!text) return fail(std::move(text).error());
  if (!is_valid_utf8(*text)) return fail(AppError::internal(std::string(kNotUtf8)));
  return std::optional<std::string>(std::move(text).value());
}

AppError corrupted_without_backup(const fs::path& target, const AppError& first_failure) {
  return AppError::internal(display_path(target) + " is corrupted and has no usable backup: " + first_failure.message);
}

void report_backup_used(const fs::path& target, const AppError& first_failure) {
  const std::string line = display_path(target) + " is unreadable (" + first_failure.message + "); using " +
                           display_path(backup_path(target)) + "\n";
  // One write, so the line is not interleaved with other threads' output.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelmar::atomic_file::detail
