/*
 * Provides the JSON entry points of the conversation records and reduces a full conversation to
 * its list entry. Summaries and listings get no reader here, only writers.
 */
#include "records/conversation_records.hpp"

#include "records/record_codec.hpp"

namespace pelmar {

PELMAR_RECORD_CODEC(StoredConversation);
PELMAR_RECORD_WRITER(ConversationSummary);
PELMAR_RECORD_VALUE(ConversationSummary);
PELMAR_RECORD_WRITER(std::vector<ConversationSummary>);
PELMAR_RECORD_WRITER(ConversationListing);
PELMAR_RECORD_WRITER(std::optional<StoredConversation>);

// Values go in by position; created_at and updated_at share a type, so swapping them would still
// compile.
ConversationSummary conversation_summary(const StoredConversation& conversation) {
  return ConversationSummary{conversation.id,           conversation.title,      conversation.database,
                             conversation.model,        conversation.created_at, conversation.updated_at,
                             conversation.turns.size(), conversation.stripped};
}

}  // namespace pelmar
