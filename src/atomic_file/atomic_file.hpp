// Atomic state files: whole-file saves that a crash, a power cut or a second
// writer never leave half-written, and a loader that falls back to the ".bak"
// copy when the file itself cannot be read or parsed. Callers hand it
// finished bytes, and a parser or a check of their store's document; without
// a check, JSON bytes are judged as JSON.
//
// A save never drops bytes it cannot read as a document of the store: a
// damaged target is kept aside as "<target>.damaged-<UTC time>" first.
//
// Thread safety: every function may be called from any thread. No lock is
// taken; temporary names are unique per process (counter) and between
// processes (process id), so concurrent saves of one file end with the last
// rename winning. Callers serialise their own read-modify-write cycles, across
// processes with state_file_lock.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors/app_error.hpp"
#include "errors/expected.hpp"

namespace pelmar::atomic_file {

// The write functions answer the operating system's error; callers turn it
// into an AppError with app_error_from_io.
using WriteResult = Expected<void, std::error_code>;

// The target's full path text with ".bak" appended. The copy holds the bytes
// of the latest save that reached it, not an older generation.
std::filesystem::path backup_path(const std::filesystem::path& target);

// "." + the target's final name component (as text, invalid UTF-8 replaced;
// "file" when there is none) + ".tmp-".
std::string temp_prefix(const std::filesystem::path& target);

// Whether text is a whole document of the store; the reason when it is not.
using DocumentCheck = std::function<Result<void>(std::string_view text)>;

// Strict JSON text, the format of the state files.
Result<void> check_json_document(std::string_view text);
// JSON lines (the history files): every line that is not blank is a document.
Result<void> check_json_lines_document(std::string_view text);

// The most a save reads of the target it replaces, for stores without a cap
// of their own; a larger target counts as damaged and is kept aside.
inline constexpr std::size_t kMaxInspectedTargetBytes = std::size_t{256} << 20;

// Writes the copy, then the target, each through write_via_temp. When the copy
// cannot be written the target is left untouched.
//
// First the target is read: when it exists but cannot be read or fails
// `check`, it is renamed to "<target>.damaged-<UTC time>" (one line on
// standard error says so); if the copy passes `check` it is then left as it
// is, the last good save, and only the target is written. An empty check
// reads nothing. Only a regular file of at most `max_bytes` (the store's cap)
// is read: anything else at the path is damaged too.
WriteResult write_atomic_with_backup(const std::filesystem::path& target, std::string_view bytes,
                                     const DocumentCheck& check, std::size_t max_bytes = kMaxInspectedTargetBytes);
// With check_json_document when `bytes` are JSON themselves (and not empty),
// else no check (a sealed store is not judged as JSON).
WriteResult write_atomic_with_backup(const std::filesystem::path& target, std::string_view bytes);

// Writes the target through write_via_temp, without a copy, keeping a
// damaged target aside as write_atomic_with_backup does.
WriteResult write_atomic(const std::filesystem::path& target, std::string_view bytes, const DocumentCheck& check,
                         std::size_t max_bytes = kMaxInspectedTargetBytes);
WriteResult write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The single-file step: a fresh temporary file beside the target, written,
// flushed to stable storage and renamed over the target; then the folder is
// flushed so the rename itself is durable. A failure before the rename removes
// the temporary name and leaves the target as it was; a failed folder flush is
// reported although the target already holds the new bytes.
WriteResult write_via_temp(const std::filesystem::path& target, std::string_view bytes);
// The same for a file that must not exist yet: the final rename never
// replaces, and a target that appeared meanwhile is the error
// std::errc::file_exists (the temporary file removed).
WriteResult write_new_via_temp(const std::filesystem::path& target, std::string_view bytes);

// Whether a file can be made in `folder` now, as the system decides (a
// read-only mount, its permissions): a temporary file is made there
// and removed at once.
WriteResult check_folder_writable(const std::filesystem::path& folder);

// Deletes temporary files of this target (and only this target) left by a
// crash, once they are more than 60 seconds old. Never fails. The savers
// sweep the target's and its copy's.
void sweep_stale_temps(const std::filesystem::path& target);
// For folders of files whose names are not known in advance (the query
// library): a regular file named like a temporary file of any target and
// more than 60 seconds old is removed; whether it was. Never fails.
bool remove_if_stale_temp(const std::filesystem::directory_entry& entry);
void sweep_stale_temps_in(const std::filesystem::path& folder);
// Deletes this target's temporary files whose process is gone, whatever
// their age: an export killed mid-way leaves one beside its target.
void sweep_dead_process_temps(const std::filesystem::path& target);
// The same for every target of `folder`.
void sweep_dead_process_temps_in(const std::filesystem::path& folder);
// Whether no process has this id (a reused id counts as alive, so what it
// names is kept).
bool process_is_gone(long pid);

// Messages (kind internal) for a state file that exists but cannot be read
// ("<path> can't be read: <reason>") or does not read as its document
// ("<path> is damaged: <reason>"), the path shown in full.
AppError state_file_unreadable(const std::filesystem::path& file, std::string_view reason);
AppError state_file_damaged(const std::filesystem::path& file, std::string_view reason);
// A save's failure ("<path> can't be written: <reason>"), the kind that of
// app_error_from_io: the platform's text alone names no file.
AppError state_file_unwritable(const std::filesystem::path& file, const std::error_code& error);

// One line on standard error: the message of `error` (one of the two above).
void report_state_file_problem(const AppError& error);

// The reading rule's message for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

namespace detail {

// The one reading rule of state files: the whole file as UTF-8 text; absent
// when it does not exist. Other read failures, invalid UTF-8 and anything but
// a regular file at the path (a folder, a named pipe) included, are kind
// internal; nothing here waits for a writer. A file longer than `max_bytes` is answered with its first
// max_bytes + 1 bytes, unchecked, for the caller to refuse by its size.
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = static_cast<std::size_t>(-1));
// The same without the UTF-8 check, for readers that judge the text by parts.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path,
                                                   std::size_t max_bytes = static_cast<std::size_t>(-1));

// The path as messages show it: absolute when it can be made so.
std::string display_path(const std::filesystem::path& path);

AppError corrupted_without_backup(const std::filesystem::path& target, const AppError& first_failure);
void report_backup_used(const std::filesystem::path& target, const AppError& first_failure);

template <class T>
Result<T> read_and_parse(const std::filesystem::path& path,
                         const std::function<Result<T>(std::string_view text)>& parse) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text).error());
  if (!text->has_value()) return fail(AppError::internal("file not found"));
  return parse(**text);
}

}  // namespace detail

// Reads the target with `parse` (the JSON reader of the caller's record).
// Absent when the target does not exist. When the target cannot be read or
// parsed, the copy is used and one line saying so goes to standard error; when
// the copy fails too, the error names the target's own failure. Nothing is
// written here: the next save keeps a damaged target aside and replaces it.
template <class T>
Result<std::optional<T>> load_json_with_backup(const std::filesystem::path& target,
                                               const std::function<Result<T>(std::string_view text)>& parse) {
  auto text = detail::read_utf8_file(target);
  AppError first_failure;
  if (text) {
    if (!text->has_value()) return std::optional<T>();
    auto value = parse(**text);
    if (value) return std::optional<T>(std::move(value).value());
    first_failure = std::move(value).error();
  } else {
    first_failure = std::move(text).error();
  }
  auto copy = detail::read_and_parse<T>(backup_path(target), parse);
  if (!copy) return fail(detail::corrupted_without_backup(target, first_failure));
  detail::report_backup_used(target, first_failure);
  return std::optional<T>(std::move(copy).value());
}

}  // namespace pelmar::atomic_file
