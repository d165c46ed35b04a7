// Sealed files of the assistant: AES-256-GCM under one key kept in the
// credential store as "assistant.key" (standard Base64 of 32 random bytes).
// A file is the compact envelope {"data","nonce","v":1}; the label of its
// owner (a conversation, or a room) is the associated data, so a file opens
// only where it was sealed.
//
// Thread safety: the key cache's lock serialises the first read or creation
// of the key, so two first saves store one key; sealing and opening run on a
// copy of the key, outside the lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

class CredentialStore;

using ConversationKey = std::array<std::uint8_t, 32>;

// The key, read from or created in the credential store once per process.
// A failed read or store, or a malformed stored key, leaves the cache empty
// (the next call asks the store again); a malformed key is never replaced.
class ConversationKeyCache {
 public:
  explicit ConversationKeyCache(CredentialStore& store) : store_(store) {}
  ConversationKeyCache(const ConversationKeyCache&) = delete;
  ConversationKeyCache& operator=(const ConversationKeyCache&) = delete;

  Result<ConversationKey> key();

 private:
  CredentialStore& store_;
  std::mutex mutex_;  // held across the credential-store calls of a first fill
  std::optional<ConversationKey> key_;
};

// The error of a file whose bytes are no sealed envelope (empty, cut short, not JSON).
inline constexpr std::string_view kConversationDamaged = "A saved conversation is damaged.";

// The associated data of a saved conversation's file.
std::string conversation_label(std::string_view connection_id, std::string_view conversation_id);

// The envelope's bytes; a new nonce for every seal.
Result<std::string> encrypt_conversation(ConversationKeyCache& keys, std::string_view label,
                                         std::string_view plaintext);
// The plaintext; the envelope is checked before the key is asked for.
Result<std::string> decrypt_conversation(ConversationKeyCache& keys, std::string_view label, std::string_view content);

}  // namespace pelmar
