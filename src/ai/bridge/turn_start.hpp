// A user's message becomes a running turn: the request is checked in a
// fixed order, the agent program located, the conversation's agent session
// found or made, the turn registered as the conversation's only running one
// and its task started. The task runs the agent program and reports through
// "ai:event" only; the start itself emits nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/mod/ai_state.hpp"
#include "records/assistant_profile.hpp"
#include "records/attachment.hpp"
#include "records/library_records.hpp"

namespace pelmar {

class AuditLog;
struct ChatMapServices;
class KeptBooks;
class KeptPolicyCaches;
struct StoryStore;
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
  std::shared_ptr<AuditLog> audit_log;        // null: no audit log
  std::shared_ptr<KeptBooks> kept_books;      // the workbooks create_spreadsheet keeps for the user's Save
  std::shared_ptr<const StoryStore> stories;  // where create_table_map stores its maps; null: none
  // The hidden-column catalogs kept between turns; null: each turn reads its own.
  std::shared_ptr<KeptPolicyCaches> policies;
  // The data-map services of a chat on (connection id, map cache key); null: chats have no data map.
  std::function<std::shared_ptr<const ChatMapServices>(const std::string&, const std::string&)> chat_maps;
  // Starts the tool server once per run; its URL.
  std::function<Result<std::string>()> start_tool_server;
  // The room_draft tool's way to the conversation's open room; null: no rooms.
  std::function<std::function<Result<std::string>(std::string_view)>(const std::string& conversation_id)> room_drafts;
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

// How a turn ended, for a caller that waits on it. The turn's task completes
// it once: with the answer text or the failure text when the agent program's
// run ends, or as stopped when the turn was cancelled or reset. Thread-safe.
class TurnOutcome {
 public:
  enum class State { not_yet, stopped, answered, failed };
  struct Ending {
    State state = State::not_yet;
    std::string text;  // the answer or the failure; empty otherwise
  };

  TurnOutcome(std::string conversation_id, std::string turn_id);
  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& turn_id() const { return turn_id_; }

  // The first completion counts; later ones change nothing.
  void complete(State state, std::string text = {});
  // The ending, waiting for it at most `limit`; not_yet when it has not come by then.
  Ending wait_for(std::chrono::milliseconds limit) const;

 private:
  const std::string conversation_id_;
  const std::string turn_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  Ending ending_;  // guarded by mutex_
};

struct StartedTurn {
  std::string turn_id;
  std::shared_ptr<TurnOutcome> outcome;
};

Result<StartedTurn> start_turn(TurnServices& services, TurnRequest request);

// Whether the conversation has no running turn, waiting for its turn to end
// at most `limit`.
bool wait_until_turn_idle(AiState& ai, const std::string& conversation_id, std::chrono::milliseconds limit);

// ai_cancel: the running turn stops with a "cancelled" event; false when none ran.
bool cancel_turn(AiState& ai, const std::string& conversation_id, const EmitFunction& emit);

}  // namespace pelmar
