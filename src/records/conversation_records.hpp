// The assistant's saved conversations: the whole conversation as it is sealed
// into its file and exchanged with the chat panel, and its entry in a list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/library_records.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

struct StoredConversation {
  std::string id;
  std::string connection_id;
  std::optional<std::string> database;
  std::optional<std::string> model;
  std::string title;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::vector<nlohmann::json> turns;  // as the front end keeps them
  bool stripped = false;              // the storage policy removed values
  std::optional<ClaudeSession> claude;

  static constexpr std::string_view kRecordName = "StoredConversation";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &StoredConversation::id),
                      record::required("connectionId", &StoredConversation::connection_id),
                      record::optional("database", &StoredConversation::database),
                      record::optional("model", &StoredConversation::model),
                      record::defaulted("title", &StoredConversation::title),
                      record::defaulted("createdAt", &StoredConversation::created_at),
                      record::defaulted("updatedAt", &StoredConversation::updated_at),
                      record::defaulted("turns", &StoredConversation::turns),
                      record::defaulted("stripped", &StoredConversation::stripped),
                      record::omitted("claude", &StoredConversation::claude)};
  }
  bool operator==(const StoredConversation&) const = default;
};

// Only written.
struct ConversationSummary {
  std::string id;
  std::string title;
  std::optional<std::string> database;
  std::optional<std::string> model;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t turns = 0;
  bool stripped = false;

  static constexpr std::string_view kRecordName = "ConversationSummary";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &ConversationSummary::id),
                      record::required("title", &ConversationSummary::title),
                      record::optional("database", &ConversationSummary::database),
                      record::optional("model", &ConversationSummary::model),
                      record::required("createdAt", &ConversationSummary::created_at),
                      record::required("updatedAt", &ConversationSummary::updated_at),
                      record::required("turns", &ConversationSummary::turns),
                      record::required("stripped", &ConversationSummary::stripped)};
  }
  bool operator==(const ConversationSummary&) const = default;
};

// Only written: the saved chats of a connection, and where the bytes of
// those that could not be read were kept aside by this listing.
struct ConversationListing {
  std::vector<ConversationSummary> chats;
  std::vector<std::string> kept_aside;

  static constexpr std::string_view kRecordName = "ConversationListing";
  static constexpr auto record_fields() {
    return std::tuple{record::required("chats", &ConversationListing::chats),
                      record::required("keptAside", &ConversationListing::kept_aside)};
  }
  bool operator==(const ConversationListing&) const = default;
};

ConversationSummary conversation_summary(const StoredConversation& conversation);

}  // namespace pelmar
