// Trust on first use for SSH host keys: the fingerprint of a server's key,
// the verdict against the fingerprint remembered for that server, and the
// refusal text of a changed key.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/app_error.hpp"

namespace pelmar {

// The SHA-256 digest of the key's public blob in standard Base64 without
// padding: 43 characters, no prefix. Fails with kind tunnelFailed.
Result<std::string> public_key_fingerprint(ssh_key key);

// The outcome of one session's host-key check.
struct HostKeyNotChecked {
  bool operator==(const HostKeyNotChecked&) const = default;
};
struct HostKeyFirstSeen {
  std::string fingerprint;
  bool operator==(const HostKeyFirstSeen&) const = default;
};
struct HostKeyMatched {
  bool operator==(const HostKeyMatched&) const = default;
};
struct HostKeyChanged {
  std::string expected;  // the remembered fingerprint
  std::string got;       // the presented one
  bool operator==(const HostKeyChanged&) const = default;
};
using HostKeyCheck = std::variant<HostKeyNotChecked, HostKeyFirstSeen, HostKeyMatched, HostKeyChanged>;

// Nothing remembered: first seen (accepted). Equal byte for byte: matched.
// Anything else: changed (refused). Fingerprints are opaque texts.
HostKeyCheck check_server_key(const std::optional<std::string>& remembered, const std::string& fingerprint);
inline bool host_key_accepted(const HostKeyCheck& check) { return !std::holds_alternative<HostKeyChanged>(check); }

// The refusal of a changed key, naming the SSH server as saved.
std::string changed_host_key_message(std::string_view host, std::uint16_t port, const HostKeyChanged& change);

}  // namespace pelmar
