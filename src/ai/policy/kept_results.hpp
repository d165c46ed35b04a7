// Short-lived handles of one window: a schema diff kept for the diff-script
// and risk-preview commands, and a chosen import file kept for the preview
// and start commands. In memory only, one mutex per store, held only for
// the map operation. Entries older than 30 minutes are gone for lookups.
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

// Entries are valid while their age in whole seconds is at most 1799.
inline constexpr std::chrono::seconds kKeptFor{1800};
inline constexpr std::size_t kDiffsPerWindow = 8;
inline constexpr std::size_t kImportSources = 16;

template <class Payload>
class KeptStore {
 public:
  explicit KeptStore(SteadyNow now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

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
    if (now_() - found->second.created >= kKeptFor) return std::nullopt;
    return found->second.payload;
  }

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
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// The file a user chose to import.
struct ImportSource {
  std::string path;
  std::string format;
  bool operator==(const ImportSource&) const = default;
};

template <class DiffResult>
using DiffResults = KeptStore<DiffResult>;
using ImportSources = KeptStore<ImportSource>;

// Fresh ids: a version-4 UUID, hyphenated (diffs) or simple (import tokens).
std::string new_diff_id();
std::string new_import_token();

inline constexpr std::string_view kDiffGone =
    "That schema diff isn't kept any more (diffs are kept 30 minutes): compare again.";
inline constexpr std::string_view kImportFileGone =
    "This import file is no longer available \u2014 choose it again in the Open dialog.";

// A window keeps at most 8 diffs: its oldest ones make room.
template <class DiffResult>
std::string keep_schema_diff(DiffResults<DiffResult>& store, const std::string& owner, DiffResult payload) {
  std::string id = new_diff_id();
  store.insert(id, owner, std::move(payload), [&owner](auto& entries, auto) {
    while (true) {
      auto oldest = entries.end();
      std::size_t owned = 0;
      for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (entry->second.owner != owner) continue;
        ++owned;
        if (oldest == entries.end() || entry->second.created < oldest->second.created) oldest = entry;
      }
      if (owned < kDiffsPerWindow) return;
      entries.erase(oldest);
    }
  });
  return id;
}

template <class DiffResult>
Result<DiffResult> diff_expired_error(const DiffResults<DiffResult>& store, std::string_view owner,
                                      const std::string& id) {
  std::optional<DiffResult> kept = store.find(owner, id);
  if (!kept) return fail(AppError::query(std::string(kDiffGone)));
  return std::move(*kept);
}

// Expired entries of any window go first; then the store holds at most 16.
std::string keep_import_source(ImportSources& store, const std::string& owner, ImportSource source);
void forget_import_source(ImportSources& store, std::string_view owner, const std::string& id);
Result<ImportSource> import_file_gone_error(const ImportSources& store, std::string_view owner, const std::string& id);

}  // namespace pelmar
