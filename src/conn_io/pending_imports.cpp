#include "conn_io/pending_imports.hpp"

namespace pelmar {

bool PendingConnectionImports::expired(const Entry& entry, Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.created) >= kLifetime;
}

void PendingConnectionImports::keep(std::string token, std::vector<ConnectionConfig> configs) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  entries_.insert_or_assign(std::move(token), Entry{now, std::move(configs)});
}

std::optional<std::vector<ConnectionConfig>> PendingConnectionImports::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(token);
  if (found == entries_.end()) return std::nullopt;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  if (expired(entry, now_())) return std::nullopt;
  return std::move(entry.configs);
}

}  // namespace pelmar
