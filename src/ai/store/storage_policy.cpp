#include "ai/store/storage_policy.hpp"

#include <nlohmann/json.hpp>

#include "records/connection_config.hpp"
#include "records/conversation_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kTitleChars = 120;

}  // namespace

std::string title_line(std::string_view text) {
  std::string line;
  for (std::string_view word : white_space_words(text)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return std::string(first_chars(line, kTitleChars));
}

void apply_storage_policy(StoredConversation& conversation, const ConnectionConfig& chat,
                          const std::vector<ConnectionConfig>& /*saved*/) {
  conversation.title = title_line(conversation.title);
  if (conversation.title.empty()) {
    const bool has_text = !conversation.turns.empty() && conversation.turns.front().is_object() &&
                          conversation.turns.front().contains("text") && conversation.turns.front()["text"].is_string();
    conversation.title = has_text ? title_line(conversation.turns.front()["text"].get<std::string>()) : "Conversation";
  }
  conversation.stripped = chat.is_production;
}

}  // namespace pelmar
