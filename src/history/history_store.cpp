/*
 * Keeps query history as one file of JSON lines per connection, with a copy in memory that answers
 * searches. Adding and searching first move entries out of the older single file, then load the
 * connection's slot from disk if it isn't cached. An add normally appends one line; at the line
 * threshold the file is read again, pruned and replaced as a whole. Entries are scrubbed before
 * they are written or cached. A mutex guards the slots within the process, while a lock per
 * history file orders writers across processes, so a rewrite must start from the file as read
 * under that lock.
 */
#include "history/history_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <span>
#include <system_error>
#include <utility>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "helpers/paths.hpp"
#include "helpers/unique_fd.hpp"
#include "history/secret_scrub.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kLongestPlainId = 100;
constexpr std::string_view kSettingsFileName = "settings.json";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_plain_id_byte(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '-' || byte == '_'; }

// Brings a stored value into range instead of refusing it, so 0 becomes 1 day. set_retention_days,
// in contrast, rejects such a value from the caller.
std::uint32_t clamp_retention(std::uint32_t days) { return std::clamp<std::uint32_t>(days, 1, kMaxRetentionDays); }

Result<void> check_history_settings(std::string_view text) {
  auto settings = read_history_settings(text);
  if (!settings) return fail(AppError::internal(settings.error()));
  return {};
}

// The retention of the settings file; the default, said once on standard
// error, when the file is there but no settings can be read from it. The
// next save keeps such a file aside (check_history_settings).
std::uint32_t read_retention(const fs::path& settings_path) {
  auto text = atomic_file::detail::read_utf8_file(settings_path);
  if (!text) {
    atomic_file::report_state_file_problem(atomic_file::state_file_unreadable(settings_path, text.error().message));
    return kDefaultRetentionDays;
  }
  // No settings file is the normal first-run state, so the default applies without a message.
  if (!text->has_value()) return kDefaultRetentionDays;
  auto settings = read_history_settings(**text);
  if (!settings) {
    atomic_file::report_state_file_problem(atomic_file::state_file_damaged(settings_path, settings.error()));
    return kDefaultRetentionDays;
  }
  return clamp_retention(settings->retention_days);
}

// SQL and error are lower-cased once here, so a search needs only substring checks. The line feed
// between them keeps a search word, which contains no white space, from matching across the
// border.
std::string history_search_text(const HistoryEntry& entry) {
  std::string text = unicode_lower(entry.sql);
  if (entry.error) text += "\n" + unicode_lower(*entry.error);
  return text;
}

// Whether scrubbing changed what the file holds.
bool scrub_changed(const HistoryEntry& read, const HistoryEntry& scrubbed) {
  // refresh_file writes back only if this or the entry count reports a change. A further field
  // altered by scrubbing must be added here, or its old text could stay on disk.
  return read.sql != scrubbed.sql || read.error != scrubbed.error || read.params != scrubbed.params;
}

// Each entry ends with a line feed, so a later append starts on a new line. No entries give an
// empty text.
std::string render_history_lines(const std::vector<HistoryEntry>& entries) {
  std::string text;
  for (const HistoryEntry& entry : entries) text += serialize_history_entry(entry) + "\n";
  return text;
}

// Replaces the file's whole content, so callers must hold the file lock from their read to this
// write, as refresh_file, migrate_legacy and rewrite_slot do.
Result<void> write_whole(const fs::path& path, const std::vector<HistoryEntry>& entries) {
  auto written = atomic_file::write_atomic_with_backup(path, render_history_lines(entries),
                                                       atomic_file::check_json_lines_document);
  if (!written) return fail(atomic_file::state_file_unwritable(path, written.error()));
  return {};
}

// Separates a failure from an empty optional, which callers turn into an empty list with value_or.
Result<std::optional<std::vector<HistoryEntry>>> read_history_file(const fs::path& path) {
  return atomic_file::load_json_with_backup<std::vector<HistoryEntry>>(
      path, [](std::string_view text) { return parse_history_text(text); });
}

Result<void> create_history_dir(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(app_error_from_io(error));
  return {};
}

// A file that is already gone counts as removed, so repeating a half-finished removal can go on to
// the next file.
Result<void> remove_if_present(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(app_error_from_io(error));
  return {};
}

// Appends one line; an unfinished last line gets its line feed first so the
// new entry stands on a line of its own. Owner-only, like the other state
// files, and never through a link planted in the folder.
Result<void> append_line(const fs::path& path, const std::string& line) {
  // Read access is needed for the look at the last byte below; O_APPEND puts each write at the
  // current end, even if the file has grown since it was opened.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(app_error_from_io(last_os_error()));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(app_error_from_io(last_os_error()));
  std::string out;
  // An empty file has no last byte, and its offset would be -1. For a file of 7 bytes ending in
  // '}', the byte at offset 6 is read and a line feed goes before the new entry.
  if (status.st_size > 0) {
    char last = '\n';
    if (::pread(file.get(), &last, 1, status.st_size - 1) != 1) return fail(app_error_from_io(last_os_error()));
    if (last != '\n') out += '\n';
  }
  out += line;
  if (auto error = write_all(file.get(), out)) return fail(app_error_from_io(error));
  // Closed explicitly because some file systems report a failed write only at close; the add must
  // not count as saved then.
  if (file.close() != 0) return fail(app_error_from_io(last_os_error()));
  return {};
}

}  // namespace

// Ids of up to 100 letters, digits, '-' and '_' are used as they are; others become "x" and the
// hex of their bytes, so a slash or dot never reaches the path. "a_1" gives "a_1.jsonl", "a b"
// gives "x612062.jsonl" and an empty id "x.jsonl".
std::string history_file_name(std::string_view connection_id) {
  const bool plain = !connection_id.empty() && connection_id.size() <= kLongestPlainId &&
                     std::ranges::all_of(connection_id, is_plain_id_byte);
  if (plain) return std::string(connection_id) + ".jsonl";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(connection_id.data());
  return "x" + hex_lower(std::span(bytes, connection_id.size())) + ".jsonl";
}

// Drops entries by age, then sorts, then cuts to the maximum count. The result runs from oldest to
// newest, the order that search walks backwards.
std::vector<HistoryEntry> apply_history_retention(std::vector<HistoryEntry> entries, std::uint32_t days,
                                                  std::int64_t now) {
  // With 7 days the cut-off lies 604,800,000 ms before now. An entry started exactly at the
  // cut-off stays.
  const std::int64_t cut_off = now - static_cast<std::int64_t>(days) * kDayMs;
  std::erase_if(entries, [cut_off](const HistoryEntry& entry) { return entry.started_at_ms < cut_off; });
  // Must come before the count cut, which removes from the front and would otherwise not hit the
  // oldest entries. Being stable, it keeps entries with the same start time in their given order.
  std::ranges::stable_sort(entries, std::less<>{}, &HistoryEntry::started_at_ms);
  if (entries.size() > kEntriesKeptAfterPruning) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kEntriesKeptAfterPruning));
  }
  return entries;
}

// A text whose first visible character is '[' is read as one array, and one error there fails the
// whole read. Anything else is read line by line, where unreadable lines are skipped.
Result<std::vector<HistoryEntry>> parse_history_text(std::string_view text) {
  const std::string_view rest = trim_unicode_white_space_start(text);
  if (rest.starts_with('[')) {
    auto entries = read_history_entry_array(text);
    if (!entries) return fail(AppError::internal(entries.error()));
    return std::move(*entries);
  }
  std::vector<HistoryEntry> entries;
  std::size_t unreadable = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts. In "a\nb" the second line spans 2 to 3, then
    // start becomes 4 and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto entry = read_history_entry_text(line);
    if (entry) {
      entries.push_back(std::move(*entry));
    } else {
      ++unreadable;
    }
  }
  // Fails only if there were lines and none could be read, so a damaged file isn't mistaken for an
  // empty history. Empty text is a valid history without entries.
  if (entries.empty() && unreadable > 0) return fail(AppError::internal("history file has no readable entries"));
  return entries;
}

// The folder is derived before legacy_path is moved from, and the retention is read from that
// folder. Members are initialized in the order the class declares them, so that order must match
// this one. Nothing is migrated yet; that waits for the first call that needs it.
HistoryStore::HistoryStore(fs::path legacy_path)
    : history_dir_(legacy_path.has_parent_path() ? legacy_path.parent_path() / kHistoryFolderName
                                                 : fs::path(kHistoryFolderName)),
      legacy_path_(std::move(legacy_path)),
      retention_days_(read_retention(history_dir_ / kSettingsFileName)) {}

fs::path HistoryStore::file_path(std::string_view connection_id) const {
  return history_dir_ / history_file_name(connection_id);
}

// Has its own mutex because pruning also runs while cache_mutex_ is held. The order is
// cache_mutex_ first, then this one, so code holding this mutex must not take the other.
std::uint32_t HistoryStore::retention_days() const {
  std::lock_guard lock(retention_mutex_);
  return retention_days_;
}

std::vector<HistoryEntry> HistoryStore::pruned(std::vector<HistoryEntry> entries) const {
  return apply_history_retention(std::move(entries), retention_days(), now_ms());
}

// Reads, scrubs and prunes one file under its lock and returns what remains, which loaded_slot
// uses to fill the cache and set_retention_days to apply a new limit.
Result<std::vector<HistoryEntry>> HistoryStore::refresh_file(const fs::path& path) {
  // Another process appends under this lock; a rewrite from an older read
  // would drop its lines.
  auto file_lock = atomic_file::lock_state_file(path);
  if (!file_lock) return fail(std::move(file_lock).error());
  auto read = read_history_file(path);
  if (!read) return fail(std::move(read).error());
  std::vector<HistoryEntry> entries = read->value_or(std::vector<HistoryEntry>{});
  const std::size_t count_read = entries.size();
  bool changed = false;
  for (HistoryEntry& entry : entries) {
    // Works on a copy, unlike the other scrub calls, because the comparison on the next step needs
    // the entry as it was read.
    HistoryEntry scrubbed = scrub_history_entry(entry);
    changed = changed || scrub_changed(entry, scrubbed);
    entry = std::move(scrubbed);
  }
  entries = pruned(std::move(entries));
  // Comparing counts is enough because pruning only removes or reorders entries. A mere change of
  // order isn't worth a write.
  if (changed || entries.size() != count_read) {
    auto written = write_whole(path, entries);
    if (!written) return fail(std::move(written).error());
  }
  return entries;
}

// The legacy entries go first and are removed only after every group is
// written. A retry after a partial failure skips entries a connection file
// already holds, so no entry is written twice.
Result<void> HistoryStore::migrate_legacy() {
  if (migrated_) return {};
  // The backup is checked too: an earlier pass may have removed the main file and failed on the
  // backup.
  if (!exists_no_follow(legacy_path_) && !exists_no_follow(atomic_file::backup_path(legacy_path_))) {
    migrated_ = true;
    return {};
  }
  std::map<std::string, std::vector<HistoryEntry>> groups;
  // With only the backup left, no entries are read and the pass goes straight on to removing it.
  if (exists_no_follow(legacy_path_)) {
    auto legacy = read_history_file(legacy_path_);
    if (!legacy) return fail(std::move(legacy).error());
    for (HistoryEntry& entry : legacy->value_or(std::vector<HistoryEntry>{})) {
      HistoryEntry scrubbed = scrub_history_entry(std::move(entry));
      groups[scrubbed.connection_id].push_back(std::move(scrubbed));
    }
  }
  auto created = create_history_dir(history_dir_);
  if (!created) return created;
  // Each connection's file is locked for its own round only, from reading the existing entries to
  // writing the merged ones.
  for (auto& [connection_id, group] : groups) {
    const fs::path path = file_path(connection_id);
    auto file_lock = atomic_file::lock_state_file(path);
    if (!file_lock) return fail(std::move(file_lock).error());
    auto existing = read_history_file(path);
    if (!existing) return fail(std::move(existing).error());
    std::vector<HistoryEntry> merged;
    for (HistoryEntry& entry : group) {
      const auto& held = existing->value_or(std::vector<HistoryEntry>{});
      // Compares whole entries. The legacy entry was scrubbed when grouped, and so were the ones
      // an earlier pass wrote, so repeated entries can be recognized.
      if (std::ranges::find(held, entry) == held.end()) merged.push_back(std::move(entry));
    }
    for (HistoryEntry& entry : existing->value_or(std::vector<HistoryEntry>{})) {
      merged.push_back(scrub_history_entry(std::move(entry)));
    }
    auto written = write_whole(path, pruned(std::move(merged)));
    if (!written) return written;
  }
  // The main file goes before its backup. If this removal fails, both are still there and the next
  // call repeats the pass; migrated_ is set only after both are gone.
  auto removed = remove_if_present(legacy_path_);
  if (!removed) return removed;
  removed = remove_if_present(atomic_file::backup_path(legacy_path_));
  if (!removed) return removed;
  migrated_ = true;
  return {};
}

// The caller must hold cache_mutex_ and keep it while using the pointer, since clear and
// set_retention_days drop slots under that mutex. A cached slot is returned without looking at the
// disk, so lines another process appended later aren't in it.
Result<HistoryStore::ConnectionHistory*> HistoryStore::loaded_slot(const std::string& connection_id) {
  if (auto found = cache_.find(connection_id); found != cache_.end()) return &found->second;
  const fs::path path = file_path(connection_id);
  std::vector<HistoryEntry> entries;
  // A connection with neither file gets an empty slot, which is cached like any other.
  if (exists_no_follow(path) || exists_no_follow(atomic_file::backup_path(path))) {
    auto refreshed = refresh_file(path);
    if (refreshed) {
      entries = std::move(*refreshed);
    } else {
      // A file that cannot be rewritten still serves from memory.
      auto read = read_history_file(path);
      if (!read) return fail(std::move(read).error());
      for (HistoryEntry& entry : read->value_or(std::vector<HistoryEntry>{})) {
        entries.push_back(scrub_history_entry(std::move(entry)));
      }
      entries = pruned(std::move(entries));
    }
  }
  // Entries and search texts are parallel lists: search uses one index for both. The texts and the
  // line count must be taken before the entries are moved into the slot.
  ConnectionHistory slot;
  slot.search_texts.reserve(entries.size());
  for (const HistoryEntry& entry : entries) slot.search_texts.push_back(history_search_text(entry));
  slot.lines = entries.size();
  slot.entries = std::move(entries);
  return &cache_.insert_or_assign(connection_id, std::move(slot)).first->second;
}

// Called under the file lock. The file, not the slot, is the base: another
// process may have appended since the slot was filled.
Result<void> HistoryStore::rewrite_slot(ConnectionHistory& slot, const fs::path& path, HistoryEntry added) {
  auto read = read_history_file(path);
  if (!read) return fail(std::move(read).error());
  std::vector<HistoryEntry> entries;
  for (HistoryEntry& entry : read->value_or(std::vector<HistoryEntry>{})) {
    entries.push_back(scrub_history_entry(std::move(entry)));
  }
  // Added before pruning, so the new entry counts towards the maximum and the written file is
  // within it.
  entries.push_back(std::move(added));
  entries = pruned(std::move(entries));
  auto written = write_whole(path, entries);
  if (!written) return written;
  // The slot changes only after the write succeeded; on failure it keeps its former content.
  // Afterwards it also holds what other processes had appended, and the line count drops to the
  // entries kept, so following adds are appends again.
  slot.search_texts.clear();
  for (const HistoryEntry& entry : entries) slot.search_texts.push_back(history_search_text(entry));
  slot.lines = entries.size();
  slot.entries = std::move(entries);
  return {};
}

// Scrubbing comes first, so the file line, the cached entry and its search text are all made from
// the scrubbed form.
Result<void> HistoryStore::add_entry(HistoryEntry entry) {
  entry = scrub_history_entry(std::move(entry));
  // Runs before the slot is loaded, so that moved entries are part of it. A failure is only logged
  // here: the new entry can still be saved, and a later call tries again.
  if (auto migrated = migrate_legacy(); !migrated) {
    std::cerr << "history migration failed: " << migrated.error().message << '\n';
  }
  std::lock_guard lock(cache_mutex_);
  auto slot = loaded_slot(entry.connection_id);
  if (!slot) return fail(std::move(slot).error());
  auto created = create_history_dir(history_dir_);
  if (!created) return created;
  const fs::path path = file_path(entry.connection_id);
  ConnectionHistory& history = **slot;
  // Appends too, so that no line lands in a file another process is replacing.
  // A folder where no lock file can be made still takes appends, as before.
  auto file_lock = atomic_file::lock_state_file(path);
  // The new entry is handed to the rewrite instead of being appended first. Unlike an append,
  // replacing the file requires the lock, as lines added by another process in the meantime would
  // be lost.
  if (history.lines >= kFullRewriteLines) {
    if (!file_lock) return fail(std::move(file_lock).error());
    return rewrite_slot(history, path, std::move(entry));
  }
  auto appended = append_line(path, serialize_history_entry(entry) + "\n");
  if (!appended) return appended;
  // Memory follows only after the line is on file, and both lists and the count grow together.
  history.search_texts.push_back(history_search_text(entry));
  history.entries.push_back(std::move(entry));
  ++history.lines;
  return {};
}

// Walks the slot from its end, so the latest entries come first. An entry matches if its search
// text contains every word, in whatever order; without words each entry matches.
Result<HistoryPage> HistoryStore::search(std::string_view connection_id, std::string_view text,
                                         const std::optional<std::string>& status, std::uint64_t limit,
                                         std::uint64_t offset) {
  std::vector<std::string> words;
  for (std::string_view word : white_space_words(text)) words.push_back(unicode_lower(word));
  // A missing status, an empty one and "all" each turn the filter off.
  const bool filter_status = status && !status->empty() && *status != "all";
  if (auto migrated = migrate_legacy(); !migrated) {
    std::cerr << "history migration failed: " << migrated.error().message << '\n';
  }
  std::lock_guard lock(cache_mutex_);
  auto slot = loaded_slot(std::string(connection_id));
  if (!slot) return fail(std::move(slot).error());
  const ConnectionHistory& history = **slot;
  HistoryPage page;
  for (std::size_t index = history.entries.size(); index-- > 0;) {
    const HistoryEntry& entry = history.entries[index];
    if (filter_status && entry.status != *status) continue;
    const std::string& haystack = history.search_texts[index];
    const bool all_words =
        std::ranges::all_of(words, [&](const std::string& word) { return haystack.find(word) != std::string::npos; });
    if (!all_words) continue;
    // The total counts matches outside the page as well. With 5 matches, offset 2 and limit 2, the
    // first two are skipped, the third and fourth returned, the fifth only counted, and total is
    // 5.
    if (page.total >= offset && page.entries.size() < limit) page.entries.push_back(entry);
    ++page.total;
  }
  return page;
}

Result<void> HistoryStore::clear(std::string_view connection_id) {
  // A failed migration stops the call here, unlike in add_entry and search: entries left in the
  // old file would return to this connection with the next successful pass.
  auto migrated = migrate_legacy();
  if (!migrated) return migrated;
  const fs::path path = file_path(connection_id);
  auto removed = remove_if_present(path);
  if (!removed) return removed;
  // The backup has to go too, because loaded_slot accepts a backup without its main file and would
  // bring the history back.
  removed = remove_if_present(atomic_file::backup_path(path));
  if (!removed) return removed;
  std::lock_guard lock(cache_mutex_);
  if (auto found = cache_.find(connection_id); found != cache_.end()) cache_.erase(found);
  return {};
}

// Saves the new limit, puts it in force, then applies it to the files. Values out of range are
// refused before anything changes.
Result<std::uint32_t> HistoryStore::set_retention_days(std::uint32_t days) {
  if (days < 1 || days > kMaxRetentionDays) {
    return fail(AppError::query(fmt::format("Keep history for 1 to {} days.", kMaxRetentionDays)));
  }
  auto created = create_history_dir(history_dir_);
  if (!created) return fail(std::move(created).error());
  auto saved = atomic_file::write_atomic_with_backup(
      history_dir_ / kSettingsFileName, serialize_history_settings(HistorySettings{days}), check_history_settings);
  if (!saved) return fail(atomic_file::state_file_unwritable(history_dir_ / kSettingsFileName, saved.error()));
  {
    std::lock_guard lock(retention_mutex_);
    retention_days_ = days;
  }
  auto migrated = migrate_legacy();
  if (!migrated) return fail(std::move(migrated).error());
  {
    // Cached slots were pruned with the former limit; dropping them makes the next use load from
    // the file again.
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
  }
  std::error_code error;
  fs::directory_iterator item(history_dir_, error);
  // If the folder can't be listed the call still succeeds: the limit is saved, and loading a
  // connection prunes its entries anyway.
  if (error) return days;
  for (; item != fs::directory_iterator(); item.increment(error)) {
    if (error) break;
    // Leaves out the other files of the folder, such as the settings file, which isn't a history.
    if (item->path().extension() != ".jsonl") continue;
    auto refreshed = refresh_file(item->path());
    // An error here does not undo the new limit, which is already saved and in force; files later
    // in the listing are pruned when they are loaded.
    if (!refreshed) return fail(std::move(refreshed).error());
  }
  return days;
}

}  // namespace pelmar
