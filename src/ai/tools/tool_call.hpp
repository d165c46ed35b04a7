// The assistant's tool layer: the one entry of a tool call
// (call_assistant_tool: offered-name check, audit, dispatch, redacted
// errors) and the dispatcher that turns a tool name into its handler. Tool
// calls block the calling task (run them on the task runtime); several may
// run at once, each with its own context copy. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/turns/added_connections.hpp"
#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/connection_config.hpp"
#include "records/server_info.hpp"

namespace pelmar {

class AuditLog;
class KeptBooks;
class KeptPolicyCaches;
struct ChatMapServices;
struct DataMap;
struct StoryStore;
class KvDriver;
class SqlDriver;
class TaskRuntime;
struct PolicyCache;

// What one tool call works with, built when the turn starts (for an added
// connection, from that connection).
struct ToolContext {
  ConnectionConfig connection;  // id, name, engine, production flag, assistant profile
  // Exactly one is set; which decides the tool set.
  std::shared_ptr<SqlDriver> sql;
  std::shared_ptr<KvDriver> kv;
  TaskRuntime* runtime = nullptr;  // never null in a built context; runs detached rollbacks, outlives the turn
  TimeLimit read_limit = std::chrono::seconds(15);  // 15 to 600 s
  std::uint64_t row_limit = 100;                    // rows the model reads of a result, 5 to 500
  std::shared_ptr<AuditLog> audit_log;              // null: no audit log
  std::shared_ptr<PolicyCache> policy_cache;        // shared by the turn's calls
  // The app's kept catalogs, by which the hidden-column gate judges a read
  // inside its own transaction; null: kept for the call alone.
  std::shared_ptr<KeptPolicyCaches> policies;
  std::optional<ServerVersion> server_version;
  bool analyze_allowed = true;                // measured plans: not production, or the profile allows them
  std::vector<AddedConnection> added;         // the connections the user added to the chat, addressable by some tools
  std::shared_ptr<KeptBooks> kept_books;      // the process's workbook store; never null in a built context
  std::optional<std::string> chat_id;         // the conversation; none for a call from outside a chat
  std::shared_ptr<const StoryStore> stories;  // null: no table maps in this chat
  // The chat connection's data map as the assistant may see it; null: none.
  std::function<Result<std::shared_ptr<const DataMap>>()> chat_map;
  // Hands a draft to the owner of the conversation's open room and answers that room's code; null: no room can
  // take one.
  std::function<Result<std::string>(std::string_view text)> room_draft;
  std::shared_ptr<const ChatMapServices> map_services;  // null: the chat has no data map
  // Stopped when the turn is: a running read then ends on the server, and the
  // call's answer goes nowhere (its audit record is left abandoned).
  std::stop_token stop;
};

// The answer of one tool call: `text` for the model, `ui` for the panel.
struct ToolCallResult {
  std::string text;
  std::optional<std::string> pending;  // a chart or document the panel acknowledges
  nlohmann::json ui;
  bool is_error = false;
};

// Compact JSON for a model text; bytes that are not UTF-8 (Redis key names)
// become U+FFFD instead of ending the call.
std::string compact_tool_json(const nlohmann::json& value);

// text, no pending, ui {"kind": "error", "message": text}, is_error.
ToolCallResult tool_error_result(std::string text);

// The audit detail of a call's arguments: "key=value" for the audited keys
// present and not null, in their fixed order, each value clipped at 120
// characters; nothing when there is none.
std::optional<std::string> tool_call_detail(const nlohmann::json& arguments);

// Never fails: every failure is a result with is_error set, its text for the
// model redacted by the connection's policy, the panel's message in full.
ToolCallResult call_assistant_tool(const ToolContext& context, std::string_view name, const nlohmann::json& arguments);

Result<ToolCallResult> dispatch_assistant_tool(const ToolContext& context, std::string_view name,
                                               const nlohmann::json& arguments);

}  // namespace pelmar
