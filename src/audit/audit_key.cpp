/*
 * Finds the sealing key of an audit folder in two steps: the folder's id file gives an id, and the
 * id names the keyring item. When that yields no key, the item named by the folder's path is
 * tried. Reading stops there, while the loading variant goes on to store a key found by path under
 * an id, or to make a new key if no record is sealed yet. The head of the log is looked up
 * separately, by the folder's canonical path.
 */
#include "audit/audit_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "atomic_file/atomic_file.hpp"
#include "audit/audit_reader.hpp"
#include "credentials/credential_store.hpp"
#include "helpers/base64.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar::audit {

namespace fs = std::filesystem;

namespace {

// One bound for reading, parsing and writing the id file; a valid one takes 37 bytes, 36 for the
// UUID and one for the line feed.
constexpr std::size_t kMaxKeyIdFileBytes = 256;

// A view of the key's own bytes, not a copy, so the key must outlive it.
std::string_view as_text(const AuditKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// The exact size is checked before the copy, since the key is a fixed array: 31 or 33 decoded
// bytes are refused, not padded or cut.
Result<AuditKey> decode_key(std::string_view stored) {
  auto decoded = decode_base64(trim_unicode_white_space(stored));
  AuditKey key{};
  if (!decoded || decoded->size() != key.size()) {
    return fail(AppError::internal(fmt::format("The audit key in {} is malformed.", kCredentialStoreName)));
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// Keeps three outcomes apart: an error, no such item, and a key. A malformed item counts as an
// error and not as absent, so callers don't go on to replace it with a new key.
Result<std::optional<AuditKey>> read_key_named(CredentialStore& store, const std::string& name) {
  auto stored = store.read_secret(name);
  if (!stored) return fail(AppError::internal("Could not read the audit key. " + stored.error().message));
  if (!stored->has_value()) return std::optional<AuditKey>();
  auto key = decode_key(**stored);
  if (!key) return fail(std::move(key).error());
  return std::optional<AuditKey>(*key);
}

// A UUID and a line feed.
Result<std::string> parse_key_id(std::string_view text) {
  if (text.size() > kMaxKeyIdFileBytes)
    return fail(AppError::internal(fmt::format("it is larger than {} bytes", kMaxKeyIdFileBytes)));
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!is_canonical_uuid(text)) return fail(AppError::internal("it doesn't hold a key id"));
  return std::string(text);
}

Result<void> check_key_id_file(std::string_view text) {
  auto id = parse_key_id(text);
  if (!id) return fail(std::move(id).error());
  return {};
}

// Whether any record of the folder is sealed; a folder that can't be read
// is an error, so that nothing unread is sealed on under a new key.
Result<bool> holds_sealed_records(const fs::path& folder) {
  bool sealed = false;
  // The answer leaves through the captured flag, not through the records returned. The "or" keeps
  // it true when an unsealed record is visited after a sealed one.
  auto read = read_audit_records(folder, std::nullopt, [&sealed](const Record& record) {
    sealed = sealed || record.v == kSealedVersion;
    return false;
  });
  if (!read) return fail(std::move(read).error());
  return sealed;
}

AppError sealed_without_key(const fs::path& folder, std::string_view why) {
  return AppError::internal(fmt::format(
      "the records in {} are sealed with a key that can't be found: {}. Pelmar won't seal more records under a new "
      "key; put back the folder's {} file and the keyring's audit key, or move the folder aside to start a new log",
      atomic_file::detail::display_path(folder), why, kKeyIdFileName));
}

// Under `id`, and the id in the folder when it wasn't there yet.
Result<void> store_key(CredentialStore& store, const fs::path& folder, const AuditKey& key, const std::string& id,
                       bool id_written) {
  // The keyring comes first, the file second. If the file can't be written, the caller gets an
  // error and no key, so nothing is sealed with it; a later call finds no id file and starts again
  // with a fresh id.
  if (auto saved = store.save_secret(audit_key_secret_key(id), encode_base64(as_text(key))); !saved)
    return fail(AppError::internal("Could not store the audit key. " + saved.error().message));
  if (id_written) return {};
  const fs::path file = folder / kKeyIdFileName;
  if (auto written = atomic_file::write_atomic(file, id + "\n", check_key_id_file, kMaxKeyIdFileBytes); !written)
    return fail(atomic_file::state_file_unwritable(file, written.error()));
  return {};
}

}  // namespace

std::string audit_key_secret_key(std::string_view key_id) { return fmt::format("audit.key.id:{}", key_id); }

// Uses the path exactly as given, unlike the head's item: the same folder named in another way
// gives another item name.
std::string audit_path_key_secret_key(const fs::path& folder) { return "audit.key:" + folder.string(); }

Result<std::optional<std::string>> read_audit_key_id(const fs::path& folder) {
  const fs::path file = folder / kKeyIdFileName;
  auto text = atomic_file::detail::read_utf8_file(file, kMaxKeyIdFileBytes);
  if (!text) return fail(atomic_file::state_file_damaged(file, text.error().message));
  if (!text->has_value()) return std::optional<std::string>();
  auto id = parse_key_id(**text);
  if (!id) return fail(atomic_file::state_file_damaged(file, id.error().message));
  return std::optional<std::string>(std::move(id).value());
}

namespace {

// Absolute, with links and dot components resolved as far as the path
// exists: the folder's own name, whoever names it and from where.
fs::path canonical_folder(const fs::path& folder) {
  // Each failure falls back to a purely lexical clean-up, so a name always comes out:
  // "/a/./b/../c" becomes "/a/c" without asking the file system.
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) return folder.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

}  // namespace

std::string audit_head_secret_key(const fs::path& folder) { return "audit.head:" + canonical_folder(folder).string(); }

Result<std::optional<KeptHead>> read_kept_audit_head(CredentialStore& store, const fs::path& folder) {
  auto secret = store.read_secret(audit_head_secret_key(folder));
  // Earlier versions named it by the path as given: still read when that was
  // absolute (a relative one named every such folder alike).
  const std::string given = "audit.head:" + folder.string();
  // The second lookup happens only after a successful read that found nothing; a keyring error is
  // returned as it is. When both names are equal it would only repeat the first.
  if (secret && !*secret && folder.is_absolute() && given != audit_head_secret_key(folder))
    secret = store.read_secret(given);
  if (!secret) return fail(std::move(secret).error());
  if (!*secret) return std::optional<KeptHead>();
  return deserialize_kept_head(**secret);
}

Result<std::optional<AuditKey>> read_audit_key(CredentialStore& store, const fs::path& folder) {
  auto id = read_audit_key_id(folder);
  if (id && id->has_value()) {
    auto key = read_key_named(store, audit_key_secret_key(**id));
    // Only an absent item falls through to the path's item; an error ends the search here, as a
    // found key does.
    if (!key || key->has_value()) return key;
  }
  auto by_path = read_key_named(store, audit_path_key_secret_key(folder));
  // An unreadable id file is reported only when the path's item is absent too. If that item holds
  // a key, the key is returned, and if its lookup failed, that error is.
  if (!id && by_path && !by_path->has_value()) return fail(std::move(id).error());
  return by_path;
}

Result<AuditKey> load_or_make_audit_key(CredentialStore& store, const fs::path& folder) {
  auto id = read_audit_key_id(folder);
  // False both for a missing id file and for an unreadable one. Neither ends the call yet; the
  // reason is kept in `why` for the refusal further down.
  const bool has_id = id && id->has_value();
  std::string why;
  if (has_id) {
    auto key = read_key_named(store, audit_key_secret_key(**id));
    if (!key) return fail(std::move(key).error());
    if (key->has_value()) return **key;
    why = fmt::format("the keyring holds no key of id {}", **id);
  } else {
    why = id ? fmt::format("{} is missing", atomic_file::detail::display_path(folder / kKeyIdFileName))
             : id.error().message;
  }
  // A log sealed before keys had ids: its key is named by the folder's path.
  auto by_path = read_key_named(store, audit_path_key_secret_key(folder));
  if (!by_path) return fail(std::move(by_path).error());
  AuditKey key{};
  if (by_path->has_value()) {
    key = **by_path;
  } else {
    // Must come before a key is made: records already sealed couldn't be verified with a new
    // random key. A folder that fails to read stops here too.
    auto sealed = holds_sealed_records(folder);
    if (!sealed) return fail(std::move(sealed).error());
    if (*sealed) return fail(sealed_without_key(folder, why));
    if (auto filled = fill_secure_random(key); !filled) return fail(std::move(filled).error());
  }
  std::string key_id;
  // An id already in the folder is kept, so a key found by path or newly made is stored under it
  // and the id file isn't rewritten.
  if (has_id) {
    key_id = **id;
  } else {
    auto made = new_uuid_v4();
    if (!made) return fail(std::move(made).error());
    key_id = std::move(made).value();
  }
  // The key is handed out only once it is stored, so no record gets sealed with a key that the
  // keyring never took.
  if (auto stored = store_key(store, folder, key, key_id, has_id); !stored) return fail(std::move(stored).error());
  return key;
}

}  // namespace pelmar::audit
