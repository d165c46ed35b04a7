// The credential store on the Secret Service (libsecret): one item per key in
// the default collection, with the attributes "service" (the application
// identifier) and "account" (the key) under the schema "<service>.Secret".
//
// Before every operation the store checks, without blocking, that a Secret
// Service answers on the session bus and that its default collection exists
// and is unlocked. A locked keyring would otherwise make libsecret show an
// unlock prompt and wait for it, possibly forever; instead the operation
// fails with a message saying what is missing. A save of a key whose item
// this store found before goes to that item in one message: the service
// answers a locked item with an error, never a prompt, and the full check
// then runs. Secrets are never written anywhere else, in particular never
// to a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credential_store.hpp"

namespace pelmar {

class SecretServiceStore final : public CredentialStore {
 public:
  // `service` is the application identifier; entries saved under one
  // identifier are found by every later run that uses it.
  explicit SecretServiceStore(std::string service);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

 protected:
  StoreResult<std::optional<std::string>> load(std::string_view key) override;
  StoreResult<void> store(std::string_view key, std::string_view secret) override;
  StoreResult<void> erase(std::string_view key) override;

 private:
  struct Schema;
  std::optional<std::string> known_item(const std::string& key);
  void remember_item(const std::string& key, std::optional<std::string> path);

  const std::string service_;
  const std::unique_ptr<const Schema> schema_;  // immutable after construction: shared by all threads
  std::mutex items_mutex_;
  std::map<std::string, std::string> item_paths_;  // by key; guarded by items_mutex_
};

}  // namespace pelmar
