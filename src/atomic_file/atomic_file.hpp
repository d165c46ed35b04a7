// Atomic state files: whole-file saves that a crash, a power cut or a second
// writer never leave half-written, and a loader that falls back to the ".bak"
// copy when the file itself cannot be read or parsed. The module never looks
// inside the data: callers hand it finished bytes and a parser.
//
// Thread safety: every function may be called from any thread. No lock is
// taken; temporary names are unique per process (counter) and between
// processes (process id), so concurrent saves of one file end with the last
// rename winning. Callers serialise their own read-modify-write cycles.
#pragma once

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

// Writes the copy, then the target, each through write_via_temp. When the copy
// cannot be written the target is left untouched.
WriteResult write_atomic_with_backup(const std::filesystem::path& target, std::string_view bytes);

// Writes the target through write_via_temp, without a copy.
WriteResult write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The single-file step: a fresh temporary file beside the target, written,
// flushed to stable storage and renamed over the target; then the folder is
// flushed so the rename itself is durable. A failure before the rename removes
// the temporary name and leaves the target as it was; a failed folder flush is
// reported although the target already holds the new bytes.
WriteResult write_via_temp(const std::filesystem::path& target, std::string_view bytes);

// Deletes temporary files of this target (and only this target) left by a
// crash, once they are more than 60 seconds old. Never fails.
void sweep_stale_temps(const std::filesystem::path& target);

namespace detail {

// The whole file as UTF-8 text; absent when it does not exist. Other read
// failures, invalid UTF-8 included, are kind internal.
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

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
// written here: the next save replaces a damaged target.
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
