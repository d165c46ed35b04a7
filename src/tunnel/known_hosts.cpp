#include "tunnel/known_hosts.hpp"

#include <system_error>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "records/record_codec.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

Result<KnownHosts> parse_known_hosts(const fs::path& file, std::string_view text) {
  auto hosts = record::read_text<KnownHosts>(text);
  if (!hosts) return fail(atomic_file::state_file_damaged(file, hosts.error()));
  return std::move(*hosts);
}

}  // namespace

std::string known_host_entry(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Result<KnownHosts> load_known_hosts(const fs::path& file) {
  // Only a file that is not there is an empty store: any other failure to
  // read it fails the host-key check closed.
  auto text = atomic_file::detail::read_utf8_file(file);
  if (!text) return fail(atomic_file::state_file_unreadable(file, text.error().message));
  if (!text->has_value()) return KnownHosts{};
  return parse_known_hosts(file, **text);
}

Result<void> save_known_hosts(const fs::path& file, const KnownHosts& hosts) {
  auto text = record::to_file_json(hosts);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  const atomic_file::DocumentCheck check = [&](std::string_view old_text) -> Result<void> {
    auto old_hosts = parse_known_hosts(file, old_text);
    if (!old_hosts) return fail(std::move(old_hosts).error());
    return {};
  };
  if (auto written = atomic_file::write_atomic(file, *text, check); !written) {
    return fail(atomic_file::state_file_unwritable(file, written.error()));
  }
  return {};
}

Result<std::optional<std::string>> known_host_key(const fs::path& file, std::string_view host, std::uint16_t port) {
  auto hosts = load_known_hosts(file);
  if (!hosts) return fail(std::move(hosts).error());
  auto found = hosts->find(known_host_entry(host, port));
  if (found == hosts->end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<void> remember_host_key(const fs::path& file, std::string_view host, std::uint16_t port,
                               const std::string& fingerprint) {
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return fail(std::move(lock).error());
  auto hosts = load_known_hosts(file);
  if (!hosts) return fail(std::move(hosts).error());
  (*hosts)[known_host_entry(host, port)] = fingerprint;
  return save_known_hosts(file, *hosts);
}

Result<void> forget_known_host(const fs::path& file, std::string_view host, std::uint16_t port) {
  auto lock = atomic_file::lock_state_file(file);
  if (!lock) return fail(std::move(lock).error());
  auto hosts = load_known_hosts(file);
  if (!hosts) return fail(std::move(hosts).error());
  hosts->erase(known_host_entry(host, port));
  return save_known_hosts(file, *hosts);
}

Result<std::optional<std::string>> KnownHostsFile::lookup(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  return known_host_key(file_, host, port);
}

Result<void> KnownHostsFile::remember(std::string_view host, std::uint16_t port, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  return remember_host_key(file_, host, port, fingerprint);
}

Result<void> KnownHostsFile::forget(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  return forget_known_host(file_, host, port);
}

}  // namespace pelmar
