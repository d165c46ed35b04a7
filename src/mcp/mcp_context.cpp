/*
 * Stamps the program file at start, checks later whether that file is still the same, and holds
 * what the request tasks share. The path comes from /proc/self/exe once; each check is a fresh
 * stat of that stored path, so a replaced file is noticed while the old program runs on. The
 * client name is set after construction, so its getter and setter take one mutex.
 */
#include "mcp/mcp_context.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "mcp/mcp_tools.hpp"

namespace pelmar {

namespace {

struct SizeAndTime {
  std::uintmax_t size;
  std::filesystem::file_time_type modified;
};

// Both from one stat, as the file system library reads them; none for a
// file that is gone or is no regular file, whose size that library refuses.
std::optional<SizeAndTime> size_and_time(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Joined on the system clock, then converted to the file clock; stamp and check share this
  // route, so an untouched file compares equal.
  const std::chrono::sys_time<std::chrono::nanoseconds> modified{std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
  return SizeAndTime{static_cast<std::uintmax_t>(status.st_size),
                     std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
                         std::chrono::file_clock::from_sys(modified))};
}

}  // namespace

ExecutableStamp stamp_running_executable() {
  ExecutableStamp stamp;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return stamp;
  stamp.path = path;
  const std::optional<SizeAndTime> now = size_and_time(path);
  if (!now) return stamp;
  stamp.size = now->size;
  stamp.modified = now->modified;
  return stamp;
}

bool executable_changed(const ExecutableStamp& stamp) {
  if (!stamp.path || !stamp.size || !stamp.modified) return false;
  const std::optional<SizeAndTime> now = size_and_time(*stamp.path);
  // Inequality, not "newer": a file put back with an older time counts as changed too.
  return !now || now->size != *stamp.size || now->modified != *stamp.modified;
}

// tools_ is built from the member data_dir_, which is declared first; the parameter has been moved
// from by then.
McpContext::McpContext(std::filesystem::path data_dir, ExecutableStamp stamp, TaskRuntime& runtime,
                       McpServices services)
    : data_dir_(std::move(data_dir)),
      stamp_(std::move(stamp)),
      runtime_(runtime),
      services_(std::move(services)),
      tools_(std::make_unique<McpToolState>(data_dir_)) {}

// Defined here because the header only declares McpToolState, and deleting it through unique_ptr
// needs the complete type.
McpContext::~McpContext() = default;

std::string McpContext::client_name() const {
  std::lock_guard lock(client_name_mutex_);
  return client_name_;
}

void McpContext::set_client_name(std::string name) {
  std::lock_guard lock(client_name_mutex_);
  client_name_ = std::move(name);
}

}  // namespace pelmar
