// The assistant's saved conversations on disk: under the conversations
// folder, one folder per connection id holding "<conversation id>.json",
// each file sealed (conversation_seal.hpp) under the label of its
// connection and conversation, the storage policy applied before a write and
// again before a conversation is handed out.
//
// Thread safety: no lock of its own besides the key cache's; concurrent
// saves of one conversation both complete and the last rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

class ConversationKeyCache;
struct ClaudeSession;
struct ConnectionConfig;
struct ConversationListing;
struct ConversationSummary;
struct StoredConversation;

// The compact JSON of a conversation may be at most this long when saved.
inline constexpr std::size_t kMaxConversationBytes = 16 * 1024 * 1024;

class ConversationStore {
 public:
  // `folder` is the "conversations" folder inside the assistant folder. The
  // key cache is shared with the room store.
  ConversationStore(std::filesystem::path folder, std::shared_ptr<ConversationKeyCache> keys)
      : folder_(std::move(folder)), keys_(std::move(keys)) {}

  const std::filesystem::path& folder() const { return folder_; }
  ConversationKeyCache& keys() const { return *keys_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<ConversationKeyCache> keys_;
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_": a connection id that
// can name a folder of saved conversations.
bool is_conversation_connection_id(std::string_view id);

// Ids are checked before any file is touched.
Result<void> check_conversation_ids(std::string_view connection_id,
                                    std::optional<std::string_view> conversation_id = std::nullopt);
Result<std::filesystem::path> conversation_file_path(const ConversationStore& store, std::string_view connection_id,
                                                     std::string_view conversation_id);

// Nothing when the file does not exist.
Result<std::optional<StoredConversation>> read_conversation(const ConversationStore& store,
                                                            std::string_view connection_id,
                                                            std::string_view conversation_id);
// With the connection's current storage policy applied; the title as stored.
Result<std::optional<StoredConversation>> load_conversation_stripped(const ConversationStore& store,
                                                                     const ConnectionConfig& connection,
                                                                     const std::vector<ConnectionConfig>& saved,
                                                                     std::string_view conversation_id);
// `live` is the calling window's agent session; the conversation's own
// `claude` is never taken.
Result<ConversationSummary> save_conversation(const ConversationStore& store, const ConnectionConfig& connection,
                                              const std::vector<ConnectionConfig>& saved,
                                              StoredConversation conversation,
                                              const std::optional<ClaudeSession>& live);
Result<ConversationSummary> rename_conversation(const ConversationStore& store, std::string_view connection_id,
                                                std::string_view conversation_id, std::string_view title);
// Newest first. A file that cannot be read is skipped with one line on
// standard error; one whose bytes are damaged (not a sealed envelope, or
// one that opens to no conversation) is also renamed aside
// (atomic_file.hpp) and its new path listed. Only a bad connection id fails.
Result<ConversationListing> list_conversations(const ConversationStore& store, std::string_view connection_id);
// A missing file is success; the connection's folder stays.
Result<void> delete_conversation_file(const ConversationStore& store, std::string_view connection_id,
                                      std::string_view conversation_id);

// Deletes conversation files not modified within `retention`, abandoned
// temporary files of the atomic writer older than an hour, and connection
// folders left empty. The number of conversation files deleted; never fails.
std::size_t purge_conversation_files(const std::filesystem::path& folder, std::chrono::seconds retention);
inline constexpr std::chrono::seconds kConversationRetention{30 * 24 * 3600};

}  // namespace pelmar
