// The trusted SSH host keys: "known_hosts.json" in the data directory, one
// JSON object from "{host}:{port}" (the SSH settings' host exactly as saved)
// to the key's fingerprint. Read whole and rewritten whole (atomically) by
// every operation; nothing is cached. Only a missing file is an empty map; a
// file that exists but cannot be read or parsed fails every operation,
// forget included, with a message naming it, and is never written over.
// Each load-change-save holds the file's cross-process lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kKnownHostsFileName = "known_hosts.json";

using KnownHosts = std::map<std::string, std::string>;

// "{host}:{port}" with the host as given (no brackets, no folding).
std::string known_host_entry(std::string_view host, std::uint16_t port);

// Every failure below is kind internal with the underlying error's text; a
// reading failure also names the file.
Result<KnownHosts> load_known_hosts(const std::filesystem::path& file);
// Creates the parent folder; writes "{}" for an empty map.
Result<void> save_known_hosts(const std::filesystem::path& file, const KnownHosts& hosts);
Result<std::optional<std::string>> known_host_key(const std::filesystem::path& file, std::string_view host,
                                                  std::uint16_t port);
// Stores (or replaces) and writes the file, also when nothing changed.
Result<void> remember_host_key(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                               const std::string& fingerprint);
// Removes the entry if present and writes the file in every case.
Result<void> forget_known_host(const std::filesystem::path& file, std::string_view host, std::uint16_t port);

// The host-key lock: the file's path, usable only under the lock, so each
// lookup and each load-change-save is atomic for the tasks of this process.
// Held for one operation and never across network work.
//
// Thread safety: every member may be called from any thread.
class KnownHostsFile {
 public:
  explicit KnownHostsFile(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> lookup(std::string_view host, std::uint16_t port);
  Result<void> remember(std::string_view host, std::uint16_t port, const std::string& fingerprint);
  Result<void> forget(std::string_view host, std::uint16_t port);

 private:
  std::mutex mutex_;  // guards the file behind file_, one operation at a time
  const std::filesystem::path file_;
};

}  // namespace pelmar
