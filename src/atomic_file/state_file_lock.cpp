/*
 * Takes and deletes the lock files that guard state files. Because a lock file can be deleted,
 * holding a lock on an open file proves nothing until path_names_open_file confirms that the path
 * still leads to it. Both lock_state_file and remove_state_file_lock therefore lock first and
 * compare afterwards.
 */
#include "atomic_file/state_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "atomic_file/atomic_file.hpp"

namespace pelmar::atomic_file {

namespace fs = std::filesystem;

namespace {

AppError lock_error(const fs::path& file, const std::error_code& error) {
  return AppError::internal("Could not lock " + detail::display_path(file) + ": " + error.message());
}

}  // namespace

fs::path lock_path(const fs::path& target) {
  fs::path file = target;
  file += ".lock";
  return file;
}

bool path_names_open_file(const fs::path& path, int descriptor) {
  struct stat opened {};
  struct stat named {};
  // Inode numbers are unique only within a device, so both are compared. The open descriptor keeps
  // its inode in use, so a new file on that device can't have the same number.
  return ::fstat(descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

Result<StateFileLock> lock_state_file(const fs::path& target) {
  const fs::path file = lock_path(target);
  std::error_code error;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), error);
  if (error) return fail(lock_error(file, error));
  // Each pass opens the path anew, creating the file if it was deleted. When the comparison fails,
  // the descriptor closes at the end of the pass and drops the useless lock.
  for (;;) {
    UniqueFd descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!descriptor.valid()) return fail(lock_error(file, {errno, std::generic_category()}));
    if (flock_retrying(descriptor.get(), LOCK_EX) != 0) return fail(lock_error(file, {errno, std::generic_category()}));
    // Its holder deleted the file while this one waited: that lock is no one's.
    if (path_names_open_file(file, descriptor.get())) return StateFileLock(std::move(descriptor));
  }
}

bool remove_state_file_lock(const fs::path& target, const std::function<bool()>& unused) {
  const fs::path file = lock_path(target);
  // Without O_CREAT, so a lock file that doesn't exist isn't made just to be deleted.
  UniqueFd descriptor(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!descriptor.valid()) return false;
  if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!path_names_open_file(file, descriptor.get()) || !unused()) return false;
  // Unlinks while the lock is still held; a locker waiting on this file gets it only afterwards
  // and then finds that the path no longer names it.
  return ::unlink(file.c_str()) == 0;
}

}  // namespace pelmar::atomic_file
