/*
 * Keeps secrets in a map and implements the load, store and erase hooks over it. A hook first asks
 * failure_for() whether a failure was injected, and touches the map only when there is none. One
 * mutex covers both the secrets and the injected failures, so the check and the change happen as
 * one step.
 */
#include "credentials/memory_store.hpp"

namespace pelmar {

// A failure stays until clear_failures(); setting the same operation and key again replaces its
// text.
void MemoryCredentialStore::fail_with(Operation operation, std::string text, std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  failures_[{operation, key.value_or("")}] = std::move(text);
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Writes straight to the map, past the length limit and injected failures.
void MemoryCredentialStore::put(std::string key, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(std::move(key), std::move(secret));
}

// Reads the map even while a read or open failure is set, so a test can inspect what was stored.
std::optional<std::string> MemoryCredentialStore::secret(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = secrets_.find(key);
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

// Returns a copy, which the caller can walk without the lock.
std::map<std::string, std::string, std::less<>> MemoryCredentialStore::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

// Called with mutex_ held.
std::optional<CredentialStore::StoreFailure> MemoryCredentialStore::failure_for(Operation operation,
                                                                                std::string_view key) const {
  // Open failures win over those of the operation itself, and within either a failure for all keys
  // wins over one for this key. The flag passed on is true just for open, which selects the "Could
  // not open" message.
  for (const Operation checked : {Operation::open, operation}) {
    for (const std::string& scope : {std::string(), std::string(key)}) {
      auto found = failures_.find({checked, scope});
      if (found != failures_.end()) return StoreFailure{checked == Operation::open, found->second};
    }
  }
  return std::nullopt;
}

CredentialStore::StoreResult<std::optional<std::string>> MemoryCredentialStore::load(std::string_view key) {
  // The mutex is not recursive, so the hooks work on secrets_ directly; calling secret() or put()
  // from here would deadlock.
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::read, key)) return Unexpected<StoreFailure>(std::move(*failure));
  auto found = secrets_.find(key);
  if (found == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

CredentialStore::StoreResult<void> MemoryCredentialStore::store(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::save, key)) return Unexpected<StoreFailure>(std::move(*failure));
  secrets_.insert_or_assign(std::string(key), std::string(secret));
  return {};
}

CredentialStore::StoreResult<void> MemoryCredentialStore::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_for(Operation::erase, key)) return Unexpected<StoreFailure>(std::move(*failure));
  auto found = secrets_.find(key);
  if (found != secrets_.end()) secrets_.erase(found);
  return {};
}

}  // namespace pelmar
