#include "audit/audit_io.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelmar::audit {

Result<std::size_t> read_at(int fd, std::span<char> bytes, off_t offset) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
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
    if (written == 0) return fail(app_error_from_io(std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
}

int lock_file(int fd, int operation) {
  int locked = 0;
  do {
    locked = ::flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  return locked;
}

}  // namespace pelmar::audit
