/*
 * Moves bytes at explicit offsets with pread and pwrite, so the descriptor's own file position is
 * neither used nor changed, and asks statx for file states. Failures of reads and writes come back
 * as errors in the Result, while the two state calls keep the plain 0 or -1 convention.
 */
#include "audit/audit_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelmar::audit {

Result<std::size_t> read_at(int fd, std::span<char> bytes, off_t offset) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Both ends advance by what was already read: with 100 bytes wanted at offset 40 and 60 read,
    // the next call asks for 40 at offset 100.
    const ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled, offset + static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_failure());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Result<std::size_t> read_up_to(int fd, std::span<char> bytes, off_t offset) {
  ssize_t got = 0;
  do {
    got = ::pread(fd, bytes.data(), bytes.size(), offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_os_failure());
  return static_cast<std::size_t>(got);
}

Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(last_os_failure());
    // A write of zero bytes sets no errno and makes no progress, so without this the loop could
    // spin forever.
    if (written == 0) return fail(app_error_from_io(std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
}

namespace {

// The mask leaves the time fields out of the request, and the struct is cleared before it is
// filled, so times read as zero.
int statx_without_times(int directory, const char* path, int flags, struct stat* info) {
  struct statx got {};
  if (::statx(directory, path, flags, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE, &got) != 0)
    return -1;
  *info = {};
  info->st_dev = makedev(got.stx_dev_major, got.stx_dev_minor);
  info->st_ino = got.stx_ino;
  info->st_mode = got.stx_mode;
  info->st_nlink = got.stx_nlink;
  info->st_size = static_cast<off_t>(got.stx_size);
  return 0;
}

}  // namespace

int stat_without_times(const char* path, struct stat* info) { return statx_without_times(AT_FDCWD, path, 0, info); }

// With AT_EMPTY_PATH the empty path makes statx describe the descriptor itself.
int fstat_without_times(int fd, struct stat* info) { return statx_without_times(fd, "", AT_EMPTY_PATH, info); }

}  // namespace pelmar::audit
