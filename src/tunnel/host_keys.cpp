#include "tunnel/host_keys.hpp"

#include <fmt/format.h>

#include "tunnel/ssh_handles.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";

}  // namespace

Result<std::string> public_key_fingerprint(ssh_key key) {
  const auto failed = [] { return fail(AppError::tunnel_failed("could not compute the SSH host key's fingerprint")); };
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return failed();
  // libssh writes the OpenSSH form: "SHA256:" and the unpadded Base64.
  SshCharPtr text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length));
  ssh_clean_pubkey_hash(&hash);
  if (!text) return failed();
  std::string_view fingerprint(text.get());
  if (fingerprint.starts_with(kFingerprintPrefix)) fingerprint.remove_prefix(kFingerprintPrefix.size());
  return std::string(fingerprint);
}

HostKeyCheck check_server_key(const std::optional<std::string>& remembered, const std::string& fingerprint) {
  if (!remembered) return HostKeyFirstSeen{fingerprint};
  if (*remembered == fingerprint) return HostKeyMatched{};
  return HostKeyChanged{*remembered, fingerprint};
}

std::string changed_host_key_message(std::string_view host, std::uint16_t port, const HostKeyChanged& change) {
  return fmt::format(
      "SSH host key for {}:{} changed — refusing to connect (possible man-in-the-middle). If the server key was "
      "legitimately rotated, forget the old key and reconnect.\nexpected {}\ngot      {}",
      host, port, change.expected, change.got);
}

}  // namespace pelmar
