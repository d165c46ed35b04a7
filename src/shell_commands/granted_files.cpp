#include "shell_commands/granted_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "helpers/unique_fd.hpp"

namespace pelmar {

Result<void> write_granted_bytes(const std::filesystem::path& picked, std::string_view bytes) {
  // O_NONBLOCK only keeps open() from hanging the event loop on a FIFO with
  // no reader; it is cleared before writing.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd file(::open(picked.c_str(), kFlags, 0666));
  if (!file.valid()) return fail(last_os_failure());
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) < 0) return fail(last_os_failure());
  if (auto error = write_all(file.get(), bytes)) return fail(app_error_from_io(error));
  if (file.close() != 0) return fail(last_os_failure());
  return {};
}

}  // namespace pelmar
