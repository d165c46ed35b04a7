/*
 * Duplicates a saved connection under a new id and a free name, together with its stored secrets.
 * The secrets are copied first and the profile is written last; if either step fails, the secrets
 * under the new id are deleted again. The profile is written by upsert_connection_in_file, so its
 * rule that the caller holds the file lock applies here too.
 */
#include "conn_io/duplicate.hpp"

#include <fmt/format.h>

#include <set>

#include "conn_io/connection_store.hpp"
#include "conn_io/text_rules.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Copies the secret under `from` to `to` when there is one.
Result<void> copy_secret(CredentialStore& credentials, std::string_view from, std::string_view to) {
  auto secret = credentials.read_secret(from);
  if (!secret) return fail(std::move(secret).error());
  // Having no secret is a success, so a connection without a stored password can be duplicated.
  if (!secret->has_value()) return {};
  return credentials.save_secret(to, **secret);
}

// May fail with the first secret already copied; the caller clears both keys.
Result<void> copy_secrets(CredentialStore& credentials, std::string_view from_id, std::string_view to_id) {
  auto password = copy_secret(credentials, from_id, to_id);
  if (!password) return password;
  return copy_secret(credentials, ssh_secret_key(from_id), ssh_secret_key(to_id));
}

void forget_secrets(CredentialStore& credentials, std::string_view id) {
  // Best effort: the failure being reported matters more than these.
  (void)credentials.delete_secret(id);
  (void)credentials.delete_secret(ssh_secret_key(id));
}

}  // namespace

// Names are compared in lower case. With "Db" and "DB COPY" saved, "Db copy" counts as taken and
// the result is "Db copy 2".
std::string free_copy_name(std::string_view name, const std::vector<ConnectionConfig>& saved) {
  std::set<std::string, std::less<>> taken;
  for (const auto& config : saved) taken.insert(unicode_lower(config.name));
  std::string candidate = fmt::format("{} copy", name);
  for (unsigned number = 2; taken.contains(unicode_lower(candidate)); ++number) {
    candidate = fmt::format("{} copy {}", name, number);
  }
  return candidate;
}

Result<ConnectionConfig> duplicate_saved_connection(const std::filesystem::path& file, std::string_view id,
                                                    CredentialStore& credentials) {
  auto saved = load_connections(file);
  if (!saved) return fail(std::move(saved).error());
  // Points into *saved, which therefore has to stay unchanged while original is in use.
  const ConnectionConfig* original = find_connection(*saved, id);
  if (original == nullptr) return fail(AppError::query("That connection no longer exists."));
  ConnectionConfig copy = *original;
  copy.id = new_connection_id();
  copy.name = free_copy_name(original->name, *saved);

  auto secrets = copy_secrets(credentials, original->id, copy.id);
  if (!secrets) {
    forget_secrets(credentials, copy.id);
    return fail(std::move(secrets).error());
  }
  auto written = upsert_connection_in_file(file, copy);
  if (!written) {
    forget_secrets(credentials, copy.id);
    return fail(std::move(written).error());
  }
  return copy;
}

}  // namespace pelmar
