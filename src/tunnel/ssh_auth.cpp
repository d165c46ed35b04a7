/*
 * Turns a profile's SSH settings into a login method and, for key logins, reads the private key
 * from disk. Choosing touches no file, so a bad key path shows up only when load_private_key runs.
 * That function expands the path, tests the name and the first bytes for PuTTY's format, and only
 * then lets libssh parse the file. No state is kept between calls.
 */
#include "tunnel/ssh_auth.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "helpers/paths.hpp"
#include "helpers/unique_fd.hpp"
#include "text/text.hpp"
#include "tunnel/tcp_connect.hpp"

namespace pelmar {
namespace {

// Must stay at least as long as the magic below (20 characters), or the content test could never
// match.
constexpr std::size_t kHeadBytes = 32;
constexpr std::string_view kPuttyMagic = "PuTTY-User-Key-File-";

// Key paths may be written with either separator (profiles move between
// platforms).
std::string_view file_name_of(std::string_view path) {
  // The last separator of either kind wins: "C:\keys/id.ppk" gives "id.ppk". A path that ends in a
  // separator gives an empty name.
  const auto separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string quoted_if_spaced(std::string_view name) {
  if (name.find(' ') == std::string_view::npos) return std::string(name);
  return "\"" + std::string(name) + "\"";
}

// Up to the first 32 bytes in one read; empty when the file cannot be read.
std::string read_head(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::array<char, kHeadBytes> buffer{};
  const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
  return count > 0 ? std::string(buffer.data(), static_cast<std::size_t>(count)) : std::string();
}

// The key reader reports only a status, so the reason is worked out here.
std::string key_read_error(const std::string& path, int status, bool with_passphrase) {
  if (status == SSH_EOF) {
    // SSH_EOF does not say why the file could not be used, so it is opened once more just to
    // obtain errno.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return os_error_text(errno);
    return "the file is not readable as a key";
  }
  return with_passphrase ? "the key could not be decoded — wrong passphrase, or not an OpenSSH or PEM private key"
                         : "the key could not be decoded — it may need a passphrase, or it is not an OpenSSH or PEM "
                           "private key";
}

// Without a passphrase the key reader would ask the terminal; a GUI program
// has none, so the question is answered "no passphrase" at once.
int refuse_passphrase_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

}  // namespace

TunnelAuth choose_ssh_auth(const SshConfig& ssh, std::optional<std::string> secret) {
  // A missing path and one made only of spaces both become the empty string, so one test covers
  // them.
  const std::string key_path(ssh.key_path ? trim_ascii_space(*ssh.key_path) : std::string_view());
  if (ssh.auth == SshAuthKind::agent) return AgentAuth{};
  // The same secret becomes the password here and the key's passphrase below, depending on which
  // branch is taken.
  if (ssh.auth == SshAuthKind::password || key_path.empty()) return PasswordAuth{std::move(secret)};
  return KeyAuth{key_path, std::move(secret)};
}

std::optional<std::string> reject_putty_key(std::string_view path, std::string_view head) {
  std::string_view name = file_name_of(path);
  if (name.empty()) name = "key.ppk";
  const auto dot = name.rfind('.');
  const bool ppk_name = dot != std::string_view::npos && equals_ignoring_ascii_case(name.substr(dot + 1), "ppk");
  const bool putty_content = head.size() >= kPuttyMagic.size() && head.starts_with(kPuttyMagic);
  if (!ppk_name && !putty_content) return std::nullopt;
  // Name suggested for the converted file: "id.ppk" gives "id", while ".ppk" and a name without a
  // dot give "key".
  const std::string_view output = dot == std::string_view::npos || dot == 0 ? "key" : name.substr(0, dot);
  return fmt::format(
      "{} is a PuTTY key (.ppk), which Pelmar can't use. Convert it to an OpenSSH key — `puttygen {} -O "
      "private-openssh -o {}` (or in PuTTYgen: Conversions → Export OpenSSH key) — and choose the converted file.",
      path, quoted_if_spaced(name), quoted_if_spaced(output));
}

Result<SshKeyPtr> load_private_key(std::string_view key_path, const std::optional<std::string>& passphrase) {
  const std::string path = expand_home(std::filesystem::path(std::string(key_path))).string();
  if (auto refusal = reject_putty_key(path, read_head(path))) return fail(AppError::tunnel_failed(*refusal));
  ssh_key raw = nullptr;
  // A passphrase that is present but empty still takes the first form; only an absent one uses the
  // callback.
  const int status = passphrase
                         ? ssh_pki_import_privkey_file(path.c_str(), passphrase->c_str(), nullptr, nullptr, &raw)
                         : ssh_pki_import_privkey_file(path.c_str(), nullptr, &refuse_passphrase_prompt, nullptr, &raw);
  // Owned before the status is tested, so each return below frees whatever key was handed out.
  SshKeyPtr key(raw);
  if (status != SSH_OK || !key) {
    return fail(AppError::tunnel_failed(
        fmt::format("Can't load the SSH key {}: {}", path, key_read_error(path, status, passphrase.has_value()))));
  }
  return key;
}

}  // namespace pelmar
