#include "mcp/mcp_context.hpp"

#include <system_error>
#include <utility>

#include "mcp/mcp_tools.hpp"

namespace pelmar {

ExecutableStamp stamp_running_executable() {
  ExecutableStamp stamp;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return stamp;
  stamp.path = path;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return stamp;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return stamp;
  stamp.size = size;
  stamp.modified = modified;
  return stamp;
}

bool executable_changed(const ExecutableStamp& stamp) {
  if (!stamp.path || !stamp.size || !stamp.modified) return false;
  std::error_code error;
  const auto size = std::filesystem::file_size(*stamp.path, error);
  if (error) return true;
  const auto modified = std::filesystem::last_write_time(*stamp.path, error);
  if (error) return true;
  return size != *stamp.size || modified != *stamp.modified;
}

McpContext::McpContext(std::filesystem::path data_dir, ExecutableStamp stamp, TaskRuntime& runtime,
                       McpServices services)
    : data_dir_(std::move(data_dir)),
      stamp_(std::move(stamp)),
      runtime_(runtime),
      services_(std::move(services)),
      tools_(std::make_unique<McpToolState>(data_dir_)) {}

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
