// How a tunnel logs in: the method chosen from a profile's SSH settings, the
// refusal of PuTTY key files, and loading an OpenSSH or PEM private key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/app_error.hpp"
#include "records/connection_settings.hpp"
#include "tunnel/ssh_handles.hpp"

namespace pelmar {

struct PasswordAuth {
  std::optional<std::string> password;  // none: the empty password is sent
  bool operator==(const PasswordAuth&) const = default;
};
struct KeyAuth {
  std::string key_path;                   // trimmed, "~" not yet expanded
  std::optional<std::string> passphrase;  // none: the key is read without one
  bool operator==(const KeyAuth&) const = default;
};
struct AgentAuth {
  bool operator==(const AgentAuth&) const = default;
};
using TunnelAuth = std::variant<PasswordAuth, KeyAuth, AgentAuth>;

// `auth` password: password; key: key when the trimmed keyPath is not empty,
// else password; agent: agent (no secret); unset: key when the trimmed
// keyPath is not empty, else password.
TunnelAuth choose_ssh_auth(const SshConfig& ssh, std::optional<std::string> secret);

// The refusal of a PuTTY key (by a ".ppk" name in any case, or by content),
// naming the conversion command; none for any other file.
std::optional<std::string> reject_putty_key(std::string_view path, std::string_view head);

// Reads the private key at the path ("~" expanded; every message names the
// expanded path). Failures are kind tunnelFailed: the PuTTY refusal, or
// "Can't load the SSH key {path}: {error}".
Result<SshKeyPtr> load_private_key(std::string_view key_path, const std::optional<std::string>& passphrase);

}  // namespace pelmar
