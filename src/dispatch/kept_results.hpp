// Short-lived handles of one window, kept in memory only under one mutex
// per store, held only for the map operation: the schema diffs and apply
// tokens of the migration commands, and a chosen import file kept for the
// preview and start commands. An entry is gone for lookups once its age in
// whole seconds reaches the store's lifetime; a lookup never extends it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kKeptFor{1800};
inline constexpr std::size_t kImportSources = 16;

template <class Payload>
class KeptStore {
 public:
  explicit KeptStore(
      SteadyNow now = [] { return std::chrono::steady_clock::now(); }, std::chrono::seconds lifetime = kKeptFor)
      : now_(std::move(now)), lifetime_(lifetime) {}

  struct Entry {
    std::string owner;
    Payload payload;
    std::chrono::steady_clock::time_point created;
  };

  // Under the lock: `make_room` trims the map, then the entry is inserted.
  template <class MakeRoom>
  void insert(const std::string& id, std::string owner, Payload payload, MakeRoom&& make_room) {
    const std::scoped_lock lock(mutex_);
    const auto now = now_();
    make_room(entries_, now);
    entries_.insert_or_assign(id, Entry{std::move(owner), std::move(payload), now});
  }

  // The owner's payload while it is young enough.
  std::optional<Payload> find(std::string_view owner, const std::string& id) const {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.owner != owner) return std::nullopt;
    if (now_() - found->second.created >= lifetime_) return std::nullopt;
    return found->second.payload;
  }

  // The same lookup, removing the entry it gives: it works once. A refused
  // entry stays (another window's until it expires).
  std::optional<Payload> take(std::string_view owner, const std::string& id) {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.owner != owner) return std::nullopt;
    if (now_() - found->second.created >= lifetime_) return std::nullopt;
    Payload payload = std::move(found->second.payload);
    entries_.erase(found);
    return payload;
  }

  // Takes the owner's young entry out whole, so that nobody else can use it
  // meanwhile; put_back returns it with its own age.
  std::optional<Entry> take_entry(std::string_view owner, const std::string& id) {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.owner != owner) return std::nullopt;
    if (now_() - found->second.created >= lifetime_) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }
  // A later entry under the same id wins over the one put back.
  void put_back(const std::string& id, Entry entry) {
    const std::scoped_lock lock(mutex_);
    entries_.try_emplace(id, std::move(entry));
  }

  // Expired entries of every window go first; then the owner's oldest while
  // it holds `per_owner` or more. Other windows' entries never make room.
  void insert_for_owner(const std::string& id, const std::string& owner, Payload payload, std::size_t per_owner) {
    insert(id, owner, std::move(payload), [this, &owner, per_owner](auto& entries, auto now) {
      std::erase_if(entries, [this, now](const auto& entry) { return now - entry.second.created >= lifetime_; });
      while (true) {
        auto oldest = entries.end();
        std::size_t owned = 0;
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
          if (entry->second.owner != owner) continue;
          ++owned;
          if (oldest == entries.end() || entry->second.created < oldest->second.created) oldest = entry;
        }
        if (owned < per_owner) return;
        entries.erase(oldest);
      }
    });
  }

  std::chrono::seconds lifetime() const { return lifetime_; }

  void erase_owned(std::string_view owner, const std::string& id) {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end() && found->second.owner == owner) entries_.erase(found);
  }

  std::size_t size() const {
    const std::scoped_lock lock(mutex_);
    return entries_.size();
  }

 private:
  SteadyNow now_;
  std::chrono::seconds lifetime_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// The file a user chose to import.
struct ImportSource {
  std::string path;
  std::string format;
  bool operator==(const ImportSource&) const = default;
};

using ImportSources = KeptStore<ImportSource>;

// Fresh ids: a version-4 UUID, hyphenated (diffs, apply tokens) or simple
// (import tokens).
std::string new_diff_id();
std::string new_import_token();

inline constexpr std::string_view kImportFileGone =
    "This import file is no longer available \u2014 choose it again in the Open dialog.";

// Expired entries of any window go first; then the store holds at most 16.
std::string keep_import_source(ImportSources& store, const std::string& owner, ImportSource source);
void forget_import_source(ImportSources& store, std::string_view owner, const std::string& id);
Result<ImportSource> import_file_gone_error(const ImportSources& store, std::string_view owner, const std::string& id);

}  // namespace pelmar
