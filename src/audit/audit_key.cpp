#include "audit/audit_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "credentials/credential_store.hpp"
#include "helpers/base64.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace {

std::string_view as_text(const AuditKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

Result<AuditKey> decode_key(std::string_view stored) {
  auto decoded = decode_base64(trim_unicode_white_space(stored));
  AuditKey key{};
  if (!decoded || decoded->size() != key.size()) {
    return fail(AppError::internal(fmt::format("The audit key in {} is malformed.", kCredentialStoreName)));
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace

std::string audit_key_secret_key(const std::filesystem::path& folder) { return "audit.key:" + folder.string(); }

Result<std::optional<AuditKey>> read_audit_key(CredentialStore& store, const std::filesystem::path& folder) {
  auto stored = store.read_secret(audit_key_secret_key(folder));
  if (!stored) return fail(AppError::internal("Could not read the audit key. " + stored.error().message));
  if (!stored->has_value()) return std::optional<AuditKey>();
  auto key = decode_key(**stored);
  if (!key) return fail(std::move(key).error());
  return std::optional<AuditKey>(*key);
}

Result<AuditKey> load_or_make_audit_key(CredentialStore& store, const std::filesystem::path& folder) {
  auto stored = read_audit_key(store, folder);
  if (!stored) return fail(std::move(stored).error());
  if (stored->has_value()) return **stored;
  AuditKey key{};
  if (auto filled = fill_secure_random(key); !filled) return fail(std::move(filled).error());
  if (auto saved = store.save_secret(audit_key_secret_key(folder), encode_base64(as_text(key))); !saved)
    return fail(AppError::internal("Could not store the audit key. " + saved.error().message));
  return key;
}

}  // namespace pelmar::audit
