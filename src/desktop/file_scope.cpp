/*
 * Keeps the set of files that may be accessed, in memory and, once persist_in() has named a state
 * file, on disk as a JSON list. allow_file() adds a path and saves, and allows() looks it up; both
 * go through the same key. One mutex covers the set and the file's path.
 */
#include "desktop/file_scope.hpp"

#include <nlohmann/json.hpp>

#include "atomic_file/atomic_file.hpp"

namespace pelmar {

namespace {

// Works on the text of the path, so the file need not exist. In "/data", "x/../a.csv" and
// "/data/a.csv" give the same key.
std::string scope_key(const std::filesystem::path& file) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(file, error);
  return (error ? file : absolute).lexically_normal().string();
}

// The scope file holds a JSON array of path texts.
Result<void> check_scope_document(std::string_view text) {
  const auto saved = nlohmann::json::parse(text, nullptr, false);
  if (saved.is_discarded()) return fail(AppError::internal("not JSON"));
  if (!saved.is_array()) return fail(AppError::internal("not a list of files"));
  for (const auto& entry : saved) {
    if (!entry.is_string()) return fail(AppError::internal("not a list of files"));
  }
  return {};
}

}  // namespace

void FileScope::persist_in(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  auto text = atomic_file::detail::read_utf8_file(file);
  // Set before the content is judged, so later saves go to this file even when loading it fails.
  state_file_ = std::move(file);
  if (!text) {
    atomic_file::report_state_file_problem(atomic_file::state_file_unreadable(*state_file_, text.error().message));
    return;
  }
  if (!text->has_value()) return;
  // A file of another shape is said here and kept aside by the next save.
  if (auto checked = check_scope_document(**text); !checked) {
    atomic_file::report_state_file_problem(atomic_file::state_file_damaged(*state_file_, checked.error().message));
    return;
  }
  // Entries are added to those already allowed, and taken as written, since save_locked() stores
  // finished keys.
  for (const auto& entry : nlohmann::json::parse(**text)) allowed_.insert(entry.get<std::string>());
}

Result<void> FileScope::allow_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // A file already in the set causes no write.
  if (!allowed_.insert(scope_key(file)).second) return {};
  return save_locked();
}

bool FileScope::allows(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  return allowed_.contains(scope_key(file));
}

// The caller holds `mutex_`. Without a state file this succeeds and the scope lives in memory
// only.
Result<void> FileScope::save_locked() const {
  if (!state_file_) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : allowed_) list.push_back(path);
  // `replace` keeps dump() from throwing on a path that is not valid UTF-8.
  auto written = atomic_file::write_atomic(
      *state_file_, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), check_scope_document);
  if (!written) return fail(atomic_file::state_file_unwritable(*state_file_, written.error()));
  return {};
}

}  // namespace pelmar
