// The agent process of one turn: the tool configuration and the system
// prompt written as private files, the program started and fed the message,
// its output turned into events as it arrives, and the run's last result
// line deciding how the turn ended. A lost agent session is retried once in
// a fresh one, seeded with the saved history.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mod/ai_state.hpp"

namespace pelmar {

class AgentProcess;
class CliProbeCache;

// Stops a turn from another thread: the running agent program is killed with
// its group, and the turn sends nothing more.
class TurnStop {
 public:
  void request();
  bool requested() const { return requested_.load(); }
  // Stopped by request(): what the turn's tool calls watch.
  std::stop_token token() const { return source_.get_token(); }
  // The process the stop reaches; false when the stop came first.
  bool attach(AgentProcess* process);
  void detach();

 private:
  std::atomic<bool> requested_{false};
  std::stop_source source_;
  std::mutex mutex_;
  AgentProcess* process_ = nullptr;  // guarded by mutex_
};

struct CliTurnInput {
  std::filesystem::path cli_path;
  std::filesystem::path work_dir;
  std::shared_ptr<CliSession> session;
  std::string tool_server_url;
  std::string token;
  std::string effort;
  std::string message;
  std::optional<std::string> history;
  TurnEmitter emitter;
  std::vector<nlohmann::json> blocks;
  std::shared_ptr<TurnStop> stop;
  CliProbeCache* probe = nullptr;
};

struct CliRunResult {
  bool ok = false;
  std::string stop_reason;
  std::optional<std::string> result_text;
  std::string message;  // the failure shown to the user
};

// Never fails otherwise; a stopped turn gives a failure nobody shows.
CliRunResult run_cli_turn(const CliTurnInput& input);

// The stream-JSON user line, with its line feed, of a message with attachments.
std::string stream_json_user_message(const std::vector<nlohmann::json>& blocks, const std::string& text);
// {"mcpServers":{"pelmar":{"headers":{"Authorization":"Bearer …"},"type":"http","url":…}}}
std::string tool_config_json(const std::string& url, const std::string& token);

}  // namespace pelmar
