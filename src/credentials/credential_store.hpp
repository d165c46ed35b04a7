// The credential store: the only code that reads, saves or deletes secrets
// (database passwords, SSH secrets, the assistant's conversation key). The
// application's JSON files never hold one. Each secret is one entry of the
// operating system's store, addressed by the application identifier and the
// secret's key; on this platform that store is the Secret Service (see
// secret_service_store.hpp). MemoryCredentialStore (memory_store.hpp) stands
// in for it in tests of other code.
//
// Thread safety: every member may be called from any task at once.
// Concurrent saves of one key end with the last one written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

// The key of a connection's SSH password or key passphrase; its database
// password is stored under the connection id itself.
std::string ssh_secret_key(std::string_view connection_id);
// The store as messages name it.
inline constexpr std::string_view kCredentialStoreName = "the Secret Service keyring";
// The key of the key that encrypts the assistant's saved conversations.
inline constexpr std::string_view kAssistantSecretKey = "assistant.key";

// The secret's length in UTF-16 code units (a character outside the Basic
// Multilingual Plane counts 2), the unit in which the store's limit is given.
std::size_t utf16_length(std::string_view utf8);

class CredentialStore {
 public:
  // The longest secret accepted, in UTF-16 code units; the same on every
  // platform so that a saved profile moves between them.
  static constexpr std::size_t kMaxSecretUnits = 1280;

  virtual ~CredentialStore() = default;

  // The secret, or none when nothing is stored under the key. Failures are
  // kind internal with the store's own error text.
  Result<std::optional<std::string>> read_secret(std::string_view key);
  // Too long a secret is refused (kind queryError) before the store is
  // touched; other failures are kind internal.
  Result<void> save_secret(std::string_view key, std::string_view secret);
  // A key with nothing stored is no error.
  Result<void> delete_secret(std::string_view key);

 protected:
  // A backend failure: the store's own text, and whether the store itself
  // could not be opened (no service, no unlocked keyring) rather than the
  // operation failing.
  struct StoreFailure {
    bool opening = false;
    std::string text;
  };
  template <class T>
  using StoreResult = Expected<T, StoreFailure>;

  static Unexpected<StoreFailure> opening_failed(std::string text) {
    return Unexpected<StoreFailure>(StoreFailure{true, std::move(text)});
  }
  static Unexpected<StoreFailure> operation_failed(std::string text) {
    return Unexpected<StoreFailure>(StoreFailure{false, std::move(text)});
  }

  virtual StoreResult<std::optional<std::string>> load(std::string_view key) = 0;
  virtual StoreResult<void> store(std::string_view key, std::string_view secret) = 0;
  // Removes every entry of the key; none stored is success.
  virtual StoreResult<void> erase(std::string_view key) = 0;
};

}  // namespace pelmar
