/*
 * Carries out renames that may meet a busy file or a taken name. rename_with_retry knows nothing
 * of files: the caller passes in both the attempt and the wait, so it can run without a disk or a
 * clock. rename_without_replacing makes a single try and leaves any retry to its caller.
 */
#include "atomic_file/rename_retry.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace pelmar::atomic_file::detail {

bool is_rename_contention(const std::error_code& error) {
  // The same number can mean something else in another category, so only errno-based ones are
  // compared.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  switch (error.value()) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY: return true;
    default: return false;
  }
}

std::error_code rename_with_retry(const std::function<std::error_code()>& attempt,
                                  const std::function<void(std::chrono::milliseconds)>& wait) {
  std::error_code error;
  for (int attempt_number = 1; attempt_number <= kRenameAttempts; ++attempt_number) {
    error = attempt();
    if (!error) return error;
    // Tested before the wait, so no time is lost after the last attempt. Five contended attempts
    // wait 50, 100, 150 and 200 ms, 500 in all.
    if (attempt_number == kRenameAttempts || !is_rename_contention(error)) break;
    wait(attempt_number * kRenameWaitStep);
  }
  return error;
}

std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the flag; other errors, EEXIST
  // among them, are the answer itself.
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  if (::unlink(from.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace pelmar::atomic_file::detail
