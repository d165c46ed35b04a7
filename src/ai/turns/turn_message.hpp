// The message the agent receives for a user's turn: the files' text, the
// added connections, then the attached context with its policy inputs
// (statement verdicts, known names), gathered from the live connection.
// No source of context fails the turn: one that fails gives nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/context/turn_context.hpp"

namespace pelmar {

class LiveConnection;
class TaskRuntime;
struct Attachment;
struct ConnectionConfig;
struct PolicyCache;

struct TurnMessageParts {
  std::string_view message;  // trimmed
  std::string_view file_text;
  std::optional<std::string> added_connections;  // the block for the connections added to the chat
  std::optional<std::string> team_notes;         // the data map's notes on the attached tables
  std::optional<std::string> team_knowledge;     // the domains and contracts of the attached tables
};

struct TurnMessage {
  std::string text;
  TurnContextInputs context;
};

// The local date line of a new session's prompt, e.g. "Tuesday 2026-12-15, UTC+01:00".
std::string today_line();

// `cache` is the turn's own, shared later with its tool calls.
TurnMessage gather_turn_message(TaskRuntime& runtime, PolicyCache& cache, const ConnectionConfig& config,
                                const std::shared_ptr<LiveConnection>& live, const std::vector<Attachment>& attachments,
                                std::size_t row_limit, const TurnMessageParts& parts);

}  // namespace pelmar
