// A user's message becomes a running turn: the request is checked in a
// fixed order, the agent program located, the conversation's agent session
// found or made, the turn registered as the conversation's only running one
// and its task started. The task runs the agent program and reports through
// "ai:event" only; the start itself emits nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/mod/ai_state.hpp"
#include "records/assistant_profile.hpp"
#include "records/attachment.hpp"
#include "records/library_records.hpp"

namespace pelmar {

class AuditLog;
class KeptBooks;
class ConnectionRegistry;
class ConnectionStore;
class ConversationStore;
class TaskRuntime;

struct TurnServices {
  ConnectionStore& store;
  ConnectionRegistry& registry;
  AiState& ai;
  ConversationStore& conversations;
  TaskRuntime& runtime;
  std::shared_ptr<AuditLog> audit_log;    // null: no audit log
  std::shared_ptr<KeptBooks> kept_books;  // the workbooks create_spreadsheet keeps for the user's Save
  // Starts the tool server once per run; its URL.
  std::function<Result<std::string>()> start_tool_server;
};

struct TurnRequest {
  std::string owner;  // the calling window's owner label
  std::filesystem::path assistant_dir;
  EmitFunction emit;  // sends one "ai:event" to the calling window
  std::string conversation_id;
  std::string connection_id;
  std::optional<std::string> database;
  std::string text;
  AiOptions options;
  std::vector<Attachment> attachments;
  std::vector<std::string> extra_connections;
  std::vector<FileAttachment> files;
};

// The new turn's id.
Result<std::string> start_turn(TurnServices& services, TurnRequest request);

// ai_cancel: the running turn stops with a "cancelled" event; false when none ran.
bool cancel_turn(AiState& ai, const std::string& conversation_id, const EmitFunction& emit);

}  // namespace pelmar
