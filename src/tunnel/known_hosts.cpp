#include "tunnel/known_hosts.hpp"

#include <system_error>

#include "atomic_file/atomic_file.hpp"
#include "records/record_codec.hpp"

namespace pelmar {

namespace fs = std::filesystem;

std::string known_host_entry(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Result<KnownHosts> load_known_hosts(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (error || !fs::exists(status)) return KnownHosts{};
  auto text = atomic_file::detail::read_utf8_file(file);
  if (!text) return fail(std::move(text).error());
  if (!text->has_value()) return KnownHosts{};
  auto hosts = record::read_text<KnownHosts>(**text);
  if (!hosts) return fail(AppError::internal(std::move(hosts).error()));
  return std::move(*hosts);
}

Result<void> save_known_hosts(const fs::path& file, const KnownHosts& hosts) {
  auto text = record::to_file_json(hosts);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  if (auto written = atomic_file::write_atomic(file, *text); !written) return fail(app_error_from_io(written.error()));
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
  auto hosts = load_known_hosts(file);
  if (!hosts) return fail(std::move(hosts).error());
  (*hosts)[known_host_entry(host, port)] = fingerprint;
  return save_known_hosts(file, *hosts);
}

Result<void> forget_known_host(const fs::path& file, std::string_view host, std::uint16_t port) {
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
