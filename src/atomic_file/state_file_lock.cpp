#include "atomic_file/state_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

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

Result<StateFileLock> lock_state_file(const fs::path& target) {
  const fs::path file = lock_path(target);
  std::error_code error;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), error);
  if (error) return fail(lock_error(file, error));
  UniqueFd descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!descriptor.valid()) return fail(lock_error(file, {errno, std::generic_category()}));
  while (::flock(descriptor.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(lock_error(file, {errno, std::generic_category()}));
  }
  return StateFileLock(std::move(descriptor));
}

}  // namespace pelmar::atomic_file
