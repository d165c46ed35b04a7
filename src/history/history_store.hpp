// The query history: one JSON-lines file per connection in the folder
// "history" of the data directory, entries scrubbed of secrets, searched in
// memory newest first, pruned by a retention of 1 to 3650 days (90 unless
// set) and capped at 10,000 entries per connection at each pruning. The
// single "history.json" of earlier versions is moved into it once.
//
// Thread safety: one store operation at a time. The owner (the managed
// state) serialises operations with `operation_lock()`, held for the whole
// operation, file work included; inside, the cache lock comes before the
// retention lock. Across processes, a connection's file lock ("<file>.lock")
// is held for each append and for each rewrite, which reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/library_records.hpp"

namespace pelmar {

inline constexpr std::uint32_t kDefaultRetentionDays = 90;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;
inline constexpr std::size_t kEntriesKeptAfterPruning = 10000;
// An add to a connection whose file holds this many lines rewrites it whole.
inline constexpr std::uint64_t kFullRewriteLines = 12000;
inline constexpr std::string_view kHistoryFolderName = "history";
inline constexpr std::string_view kLegacyHistoryFileName = "history.json";

class HistoryStore {
 public:
  // `legacy_path` is "history.json" in the data directory; the history folder
  // is "history" beside it. Reads the retention; creates nothing.
  explicit HistoryStore(std::filesystem::path legacy_path);

  // Held by every user for one whole operation.
  std::mutex& operation_lock() { return operation_mutex_; }

  Result<void> add_entry(HistoryEntry entry);
  Result<HistoryPage> search(std::string_view connection_id, std::string_view text,
                             const std::optional<std::string>& status, std::uint64_t limit, std::uint64_t offset);
  // Removes the connection's file and its copy; no history is no error.
  Result<void> clear(std::string_view connection_id);
  // Refuses 0 and values above 3650; saves, applies and prunes every file.
  Result<std::uint32_t> set_retention_days(std::uint32_t days);
  std::uint32_t retention_days() const;

  const std::filesystem::path& history_dir() const { return history_dir_; }
  std::filesystem::path file_path(std::string_view connection_id) const;

 private:
  struct ConnectionHistory {
    std::vector<HistoryEntry> entries;
    std::vector<std::string> search_texts;  // one per entry, same order
    std::uint64_t lines = 0;                // entries the file is taken to hold
  };

  Result<void> migrate_legacy();
  Result<std::vector<HistoryEntry>> refresh_file(const std::filesystem::path& path);
  Result<ConnectionHistory*> loaded_slot(const std::string& connection_id);
  Result<void> rewrite_slot(ConnectionHistory& slot, const std::filesystem::path& path, HistoryEntry added);
  std::vector<HistoryEntry> pruned(std::vector<HistoryEntry> entries) const;

  const std::filesystem::path history_dir_;
  const std::filesystem::path legacy_path_;

  std::mutex operation_mutex_;

  mutable std::mutex retention_mutex_;
  std::uint32_t retention_days_ = kDefaultRetentionDays;  // guarded by retention_mutex_

  std::mutex cache_mutex_;
  std::map<std::string, ConnectionHistory, std::less<>> cache_;  // guarded by cache_mutex_

  bool migrated_ = false;  // guarded by operation_mutex_ (held by the caller)
};

// The file name of a connection's history: the id itself for 1 to 100 ASCII
// letters, digits, "-" and "_"; otherwise "x" and the hex of its bytes.
std::string history_file_name(std::string_view connection_id);

// Drops entries older than `days` before `now_ms`, sorts by start (stable)
// and keeps the newest 10,000.
std::vector<HistoryEntry> apply_history_retention(std::vector<HistoryEntry> entries, std::uint32_t days,
                                                  std::int64_t now_ms);

// The entries of a history file's text: one JSON array, or one entry a line
// with unreadable lines skipped (all unreadable is an error).
Result<std::vector<HistoryEntry>> parse_history_text(std::string_view text);

// `limit` absent gives 200, a given one is cut to 1000.
inline constexpr std::uint64_t kDefaultHistoryPage = 200;
inline constexpr std::uint64_t kMaxHistoryPage = 1000;

}  // namespace pelmar
