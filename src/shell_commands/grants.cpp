/*
 * Stores the paths picked in dialogs as grants that can be used once and expire. A pick goes
 * through remember, and a consuming command goes through one of the check functions, which take
 * the grant and answer the picked path or a refusal. Both sides turn their path into a GrantKey,
 * so differences in separators do not matter.
 */
#include "shell_commands/grants.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelmar {

bool is_path_separator(char character) { return character == '/' || character == '\\'; }

// For example, "a/b/" gives the unrooted components a and b, the same key as "a\b", while "/a/b"
// is rooted and differs.
GrantKey GrantKey::of(std::string_view path) {
  GrantKey key;
  key.rooted = !path.empty() && is_path_separator(path.front());
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") key.components.emplace_back(component);
    start = end + 1;
  }
  return key;
}

bool PathGrants::expired(const Grant& grant, std::chrono::steady_clock::time_point now) const {
  // The age is cut to whole seconds: 1799.9 s counts as 1799 and is still valid, 1800 s is
  // expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - grant.at) >= kLifetime;
}

void PathGrants::remember(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Expired grants go first, so a live one is evicted only when 32 of them remain.
  std::erase_if(grants_, [&](const auto& entry) { return expired(entry.second, now); });
  if (grants_.size() >= kCapacity) {
    auto oldest = std::min_element(grants_.begin(), grants_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    grants_.erase(oldest);
  }
  grants_.insert_or_assign(GrantKey::of(path.native()), Grant{path, now});
}

std::optional<std::filesystem::path> PathGrants::take(std::string_view path) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  auto entry = grants_.find(GrantKey::of(path));
  if (entry == grants_.end()) return std::nullopt;
  Grant grant = std::move(entry->second);
  // Erased before the expiry check, so an expired grant is used up by the attempt too.
  grants_.erase(entry);
  if (expired(grant, now)) return std::nullopt;
  return std::move(grant.picked);
}

std::size_t PathGrants::size() const {
  std::lock_guard lock(mutex_);
  return grants_.size();
}

void remember_dialog_path(PathGrants& grants, const std::filesystem::path& path) { grants.remember(path); }

bool take_path_grant(PathGrants& grants, std::string_view path) { return grants.take(path).has_value(); }

Result<std::filesystem::path> check_read_grant(OpenGrants& grants, std::string_view path) {
  if (auto picked = grants.take(path)) return std::move(*picked);
  // An absent and an expired grant get the same refusal.
  return fail(
      AppError::query(fmt::format("Refusing to read {}: import a file by choosing it in the Open dialog.", path)));
}

Result<std::filesystem::path> check_write_grant(SaveGrants& grants, std::string_view path) {
  if (auto picked = grants.take(path)) return std::move(*picked);
  return fail(AppError::query(
      fmt::format("Refusing to write {}: files can only be saved to a location chosen in the Save dialog.", path)));
}

}  // namespace pelmar
