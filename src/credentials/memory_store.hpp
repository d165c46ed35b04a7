// An in-memory credential store for tests of code that keeps secrets. It
// applies the same length limit and messages as the real store, and can be
// told to fail an operation (for every key or for one) with a given text.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/credential_store.hpp"

namespace pelmar {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // `open` makes every operation fail as if the store could not be opened.
  enum class Operation { open, read, save, erase };

  // Later calls of the operation fail with `text`; only for `key` when given.
  void fail_with(Operation operation, std::string text, std::optional<std::string> key = std::nullopt);
  void clear_failures();

  void put(std::string key, std::string secret);
  std::optional<std::string> secret(std::string_view key) const;
  std::map<std::string, std::string, std::less<>> secrets() const;

 protected:
  StoreResult<std::optional<std::string>> load(std::string_view key) override;
  StoreResult<void> store(std::string_view key, std::string_view secret) override;
  StoreResult<void> erase(std::string_view key) override;

 private:
  std::optional<StoreFailure> failure_for(Operation operation, std::string_view key) const;

  mutable std::mutex mutex_;  // guards secrets_ and failures_
  std::map<std::string, std::string, std::less<>> secrets_;
  // (operation, key or empty for every key) -> error text
  std::map<std::pair<Operation, std::string>, std::string> failures_;
};

}  // namespace pelmar
