// PendingConnectionImports: the proposals of each connections-import
// preview, by token, until apply_connection_import takes them. Held in
// memory only; a token is good once, for under 30 minutes.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/connection_config.hpp"

namespace pelmar {

class PendingConnectionImports {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // An entry aged this many whole seconds or more counts as gone.
  static constexpr std::chrono::seconds kLifetime{1800};

  explicit PendingConnectionImports(Now now = &Clock::now) : now_(std::move(now)) {}

  // Drops every expired entry, then stores the configs under the token
  // (replacing an entry of the same token).
  void keep(std::string token, std::vector<ConnectionConfig> configs);
  // Removes the token's entry and answers its configs; none when there was
  // no entry or it had expired.
  std::optional<std::vector<ConnectionConfig>> take(std::string_view token);

 private:
  struct Entry {
    Clock::time_point created;
    std::vector<ConnectionConfig> configs;
  };
  bool expired(const Entry& entry, Clock::time_point now) const;

  const Now now_;
  std::mutex mutex_;  // guards entries_; held for one keep or one take
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace pelmar
