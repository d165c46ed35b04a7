// The context of the MCP server mode: built once before the first line is
// read and shared by every request task for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelmar {

class TaskRuntime;

// The program file as it was when the server started; tool calls are refused
// once it differs, so an agent never works under older permission rules.
struct ExecutableStamp {
  std::optional<std::filesystem::path> path;
  // Both present or both absent (the metadata could not be read at start).
  std::optional<std::uintmax_t> size;
  std::optional<std::filesystem::file_time_type> modified;
};

// The stamp of the running program file (/proc/self/exe).
ExecutableStamp stamp_running_executable();
// True when the file at the stamped path is gone or its size or modification
// time differ. A stamp without size and time never counts as changed.
bool executable_changed(const ExecutableStamp& stamp);

class AuditLog;
class CredentialStore;
class EngineSetups;
class KnownHostsFile;
class McpToolState;  // the tools' shared state (mcp_tools.hpp)
struct SchemaScripting;

// What the composition hands the server: the same engines, keyring, host
// keys, audit log and scripting the desktop application uses.
struct McpServices {
  std::shared_ptr<const EngineSetups> engines;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<KnownHostsFile> known_hosts;
  std::shared_ptr<AuditLog> audit_log;  // null: nothing is audited
  std::shared_ptr<const SchemaScripting> scripting;
};

class McpContext {
 public:
  // The runtime runs the detached rollbacks of reads; it must outlive the context.
  McpContext(std::filesystem::path data_dir, ExecutableStamp stamp, TaskRuntime& runtime, McpServices services = {});
  ~McpContext();
  McpContext(const McpContext&) = delete;
  McpContext& operator=(const McpContext&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const ExecutableStamp& stamp() const { return stamp_; }
  TaskRuntime& runtime() { return runtime_; }
  const McpServices& services() const { return services_; }
  McpToolState& tools() { return *tools_; }

  // Empty until an "initialize" names the client; the last name wins.
  std::string client_name() const;
  void set_client_name(std::string name);

 private:
  const std::filesystem::path data_dir_;
  const ExecutableStamp stamp_;
  TaskRuntime& runtime_;
  const McpServices services_;
  std::unique_ptr<McpToolState> tools_;
  mutable std::mutex client_name_mutex_;
  std::string client_name_;  // guarded by client_name_mutex_
};

}  // namespace pelmar
