// The assistant panel's saved conversations: ai_save_conversation,
// ai_list_conversations, ai_load_conversation, ai_rename_conversation and
// ai_delete_conversation, over the conversation store with what only the
// running application knows (the saved connections, the calling window's
// agent session, the rooms of a conversation).
#pragma once

#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

struct ConnectionConfig;

// The looked-up connection, or "This connection no longer exists." (kind
// queryError) when the lookup found none.
Result<ConnectionConfig> connection_or_gone(const ConnectionConfig* found);

std::vector<CommandSpec> ai_conversation_commands();

}  // namespace pelmar
