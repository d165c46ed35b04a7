/*
 * Builds the public read, save and delete operations on the backend hooks load, store and erase. A
 * call passes its key to the hook and turns a StoreFailure into an AppError that names the action
 * and the store. Saving also checks the length first, so an oversized secret never reaches the
 * hook.
 */
#include "credentials/credential_store.hpp"

#include <fmt/format.h>

namespace pelmar {

namespace {

AppError store_error(std::string_view action, const std::string& text) {
  return AppError::internal(fmt::format("{} {}: {}", action, kCredentialStoreName, text));
}

// A template because StoreFailure is a protected nested type that a free function cannot name. For
// an opening failure the caller's action is dropped in favour of "Could not open".
template <class T>
AppError failure_error(const T& failure, std::string_view action) {
  if (failure.opening) return store_error("Could not open", failure.text);
  return store_error(action, failure.text);
}

}  // namespace

std::string ssh_secret_key(std::string_view connection_id) { return std::string(connection_id) + ".ssh"; }

// Counts lead bytes without validating: the three bytes of U+20AC give 1, the four of U+1F511 give
// 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char byte : utf8) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value & 0xC0U) == 0x80U) continue;  // continuation byte
    units += value >= 0xF0U ? 2 : 1;         // a four-byte sequence is a surrogate pair
  }
  return units;
}

Result<std::optional<std::string>> CredentialStore::read_secret(std::string_view key) {
  auto secret = load(key);
  if (!secret) return fail(failure_error(secret.error(), "Could not read the secret from"));
  return std::move(*secret);
}

Result<void> CredentialStore::save_secret(std::string_view key, std::string_view secret) {
  const std::size_t units = utf16_length(secret);
  // Exactly 1280 units still pass.
  if (units > kMaxSecretUnits) {
    return fail(AppError::query(fmt::format(
        "This secret is {} characters long — too long for {} (max {} characters). Use a shorter password or "
        "passphrase (for an SSH key, choose the key file instead of pasting it).",
        units, kCredentialStoreName, kMaxSecretUnits)));
  }
  auto stored = store(key, secret);
  if (!stored) return fail(failure_error(stored.error(), "Could not save the secret in"));
  return {};
}

Result<void> CredentialStore::delete_secret(std::string_view key) {
  auto erased = erase(key);
  if (!erased) return fail(failure_error(erased.error(), "Could not delete the secret from"));
  return {};
}

}  // namespace pelmar
