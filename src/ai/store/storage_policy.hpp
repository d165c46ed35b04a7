// What a saved conversation may keep under its connections' assistant rules:
// applied before a conversation is written and again when it is handed out,
// and the history text that seeds a fresh agent session from saved turns.
// Pure functions; the policy never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

struct ConnectionConfig;
struct StoredConversation;

// White-space runs as single spaces, ends trimmed, at most 120 characters.
std::string title_line(std::string_view text);

// Rewrites the turns and recomputes `stripped`; a blank title becomes the
// first message's, or "Conversation".
void apply_storage_policy(StoredConversation& conversation, const ConnectionConfig& chat,
                          const std::vector<ConnectionConfig>& saved);

// The saved exchanges, newest kept first within the budget, wrapped in the
// application's history tag; empty when there is nothing to tell.
std::string history_text(const std::vector<nlohmann::json>& turns);
std::optional<std::string> saved_history_text(const std::optional<StoredConversation>& conversation);

}  // namespace pelmar
