// The key that seals the audit log's records, kept in the keyring as
// "audit.key.id:<key id>" (standard Base64 of 32 random bytes), like the
// assistant's key. The id is written once into the folder's "key-id" file,
// so a moved or copied folder keeps its key; logs sealed before keys had ids
// keep theirs under "audit.key:<audit folder>". Without it nothing is
// recorded unsealed: the log refuses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit_chain.hpp"
#include "errors/app_error.hpp"

namespace pelmar {
class CredentialStore;
}

namespace pelmar::audit {

inline constexpr std::string_view kKeyIdFileName = "key-id";

// Where the key comes from; asked under the folder's lock until it answers.
using AuditKeySource = std::function<Result<AuditKey>()>;

// The keyring item of the key the folder's "key-id" file names.
std::string audit_key_secret_key(std::string_view key_id);
// The item earlier versions named by the folder's path, still read.
std::string audit_path_key_secret_key(const std::filesystem::path& folder);

// The credential-store key under which the head of the log in `folder` is
// kept: the folder's absolute, canonical path, so that folders named
// relatively from different working folders keep heads of their own.
std::string audit_head_secret_key(const std::filesystem::path& folder);
// The head kept there; none when the keyring holds none or something else.
Result<std::optional<KeptHead>> read_kept_audit_head(CredentialStore& store, const std::filesystem::path& folder);

// The folder's key id; none when its file is missing.
Result<std::optional<std::string>> read_audit_key_id(const std::filesystem::path& folder);

// The folder's key, made and stored when the keyring holds none and the folder
// holds no sealed record (a sealed log without its key is refused, never
// sealed on under a new key). Call under the folder lock, so that two
// processes starting together make one key and one id.
Result<AuditKey> load_or_make_audit_key(CredentialStore& store, const std::filesystem::path& folder);
// The folder's key when the keyring holds one; never makes one, writes nothing.
Result<std::optional<AuditKey>> read_audit_key(CredentialStore& store, const std::filesystem::path& folder);

}  // namespace pelmar::audit
