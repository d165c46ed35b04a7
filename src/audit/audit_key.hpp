// The key that seals the audit log's records, kept in the keyring as
// "audit.key:<audit folder>" (standard Base64 of 32 random bytes), like the
// assistant's key. Without it nothing is recorded unsealed: the log refuses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "audit/audit_chain.hpp"
#include "errors/app_error.hpp"

namespace pelmar {
class CredentialStore;
}

namespace pelmar::audit {

// Where the key comes from; asked under the folder's lock until it answers.
using AuditKeySource = std::function<Result<AuditKey>()>;

std::string audit_key_secret_key(const std::filesystem::path& folder);

// The folder's key, made and stored when the keyring holds none. Call under
// the folder lock, so that two processes starting together make one key.
Result<AuditKey> load_or_make_audit_key(CredentialStore& store, const std::filesystem::path& folder);
// The folder's key when the keyring holds one; never makes one.
Result<std::optional<AuditKey>> read_audit_key(CredentialStore& store, const std::filesystem::path& folder);

}  // namespace pelmar::audit
