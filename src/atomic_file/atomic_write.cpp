/*
 * Saves bytes by writing them to a temporary file beside the target, flushing it, renaming it onto
 * the target and then flushing the folder. Saves with a check first inspect the old target and
 * move a damaged one aside; the backup variant runs the same write for the copy before the target.
 * A process killed midway can leave temporaries behind, so their names carry the process id and a
 * counter. Sweeps find them by name and remove them either by age or because their process is
 * gone.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/damaged_target.hpp"
#include "atomic_file/rename_retry.hpp"
#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;

// A younger temporary may belong to a save still under way in this or another process, so age
// sweeps leave it alone.
constexpr auto kStaleTempAge = std::chrono::seconds(60);

// A bare "state.json" has an empty parent, which can be neither opened nor listed; "." stands in
// for it.
fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::uint64_t next_temp_counter() {
  // Temporary names must be unique across every caller in the process, so the
  // counter is process-wide by nature and cannot live in any one owner's state.
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: only the number's uniqueness matters, and no other data is published
  // through it.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// For "dir/state.json" in process 4321 the first name is "dir/.state.json.tmp-4321-0". It stays in
// the target's folder because a rename cannot cross file systems.
fs::path temp_path_for(const fs::path& target) {
  const std::string name = temp_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(next_temp_counter());
  return folder_of(target) / name;
}

std::error_code create_folder(const fs::path& target) {
  std::error_code error;
  fs::create_directories(folder_of(target), error);
  return error;
}

std::error_code sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

std::error_code write_temp_file(const fs::path& temp, std::string_view bytes) {
  // Owner-only: state files may hold private data (connection details,
  // history), and the renamed file keeps this mode.
  UniqueFd file(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!file.valid()) return last_os_error();
  if (auto error = write_all(file.get(), bytes)) return error;
  // Flushed before the caller renames it; otherwise a power cut could leave the new name on
  // missing or partial data.
  if (auto error = sync_fd(file.get())) return error;
  // Closed by hand rather than by the destructor, because close can still report a failed write.
  if (file.close() != 0) return last_os_error();
  return {};
}

std::error_code rename_once(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

// The rename lives in the folder's entries, so the folder is flushed too for
// the new name itself to survive a power cut (the file's own flush does not
// cover it on POSIX).
std::error_code sync_folder(const fs::path& folder) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return last_os_error();
  auto error = sync_fd(directory.get());
  // EINVAL: a file system that cannot sync folders; nothing more can be done.
  if (error && error.value() != EINVAL) return error;
  return {};
}

bool is_stale_temp(const fs::directory_entry& entry, std::string_view prefix, fs::file_time_type cutoff) {
  const std::string name = json::lossy_utf8(entry.path().filename().native());
  if (!name.starts_with(prefix)) return false;
  std::error_code error;
  const auto modified = entry.last_write_time(error);
  // An entry that vanished since the listing gives an error here and counts as not stale.
  return !error && modified < cutoff;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "." + a name + ".tmp-" + process id + "-" + counter.
bool has_temp_name_form(std::string_view name) {
  // Searched from the end, since the target's own name may contain ".tmp-". In ".a.tmp-12-0" the
  // marker is at 2, the smallest position that leaves a name after the dot.
  const std::size_t marker = name.rfind(".tmp-");
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return false;
  const std::string_view numbers = name.substr(marker + 5);
  const std::size_t hyphen = numbers.find('-');
  // A further hyphen lands in the second part and fails the digit test, so "12-0-1" is refused.
  return hyphen != std::string_view::npos && all_digits(numbers.substr(0, hyphen)) &&
         all_digits(numbers.substr(hyphen + 1));
}

// Without a check nothing can be called damaged, so the old target is simply replaced.
detail::TargetInspection inspect_or_skip(const fs::path& target, const DocumentCheck& check, std::size_t max_bytes) {
  if (!check) return {detail::TargetState::other, {}};
  return detail::inspect_target(target, check, max_bytes);
}

// The old target is held to JSON only when the new bytes are JSON themselves; a plain text file is
// therefore not judged damaged for failing to parse.
DocumentCheck check_for_bytes(std::string_view bytes) {
  if (bytes.empty() || !check_json_document(bytes)) return {};
  return check_json_document;
}

}  // namespace

fs::path backup_path(const fs::path& target) {
  fs::path copy = target;
  copy += ".bak";
  return copy;
}

std::string temp_prefix(const fs::path& target) {
  const fs::path name = target.filename();
  return "." + (name.empty() ? std::string("file") : json::lossy_utf8(name.native())) + ".tmp-";
}

// The copy goes first, so a kill between the two writes leaves, say, copy 8 beside target 7, both
// whole. If writing the copy fails, the target has not been touched.
WriteResult write_atomic_with_backup(const fs::path& target, std::string_view bytes, const DocumentCheck& check,
                                     std::size_t max_bytes) {
  if (auto error = create_folder(target)) return Unexpected(error);
  const fs::path copy = backup_path(target);
  sweep_stale_temps(target);
  // The copy needs its own sweep: ".state.json.bak.tmp-" does not start with ".state.json.tmp-".
  sweep_stale_temps(copy);
  const auto found = inspect_or_skip(target, check, max_bytes);
  // The copy of a damaged target is the last good save the loader fell back
  // on: it is kept, not replaced by bytes made from it.
  const bool keep_copy = found.state == detail::TargetState::damaged &&
                         detail::inspect_target(copy, check, max_bytes).state == detail::TargetState::intact;
  if (!keep_copy) {
    if (auto written = write_via_temp(copy, bytes); !written) return written;
  }
  // Done only once a good copy is in place, old or new, as the target's name may be vacant until
  // the last write. If the move aside fails, the save stops before overwriting the damaged file.
  if (found.state == detail::TargetState::damaged) {
    if (auto aside = detail::keep_damaged_aside(target, found.reason); !aside) return Unexpected(aside.error());
  }
  return write_via_temp(target, bytes);
}

WriteResult write_atomic_with_backup(const fs::path& target, std::string_view bytes) {
  return write_atomic_with_backup(target, bytes, check_for_bytes(bytes));
}

WriteResult write_atomic(const fs::path& target, std::string_view bytes, const DocumentCheck& check,
                         std::size_t max_bytes) {
  if (auto error = create_folder(target)) return Unexpected(error);
  sweep_stale_temps(target);
  const auto found = inspect_or_skip(target, check, max_bytes);
  if (found.state == detail::TargetState::damaged) {
    if (auto aside = detail::keep_damaged_aside(target, found.reason); !aside) return Unexpected(aside.error());
  }
  return write_via_temp(target, bytes);
}

WriteResult write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, check_for_bytes(bytes));
}

namespace {

// The caller's `move` is the only difference between replacing and creating. A failed write or
// move unlinks the temporary before the error is returned.
WriteResult write_and_move(const fs::path& target, std::string_view bytes,
                           std::error_code (*move)(const fs::path& from, const fs::path& to)) {
  const fs::path temp = temp_path_for(target);
  auto error = write_temp_file(temp, bytes);
  if (!error) {
    error = detail::rename_with_retry([&] { return move(temp, target); },
                                      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
  }
  if (error) {
    ::unlink(temp.c_str());
    return Unexpected(error);
  }
  // An error from here comes after the move, so the target already holds the new bytes although
  // the save reports failure.
  if (auto sync_error = sync_folder(folder_of(target))) return Unexpected(sync_error);
  return {};
}

}  // namespace

WriteResult write_via_temp(const fs::path& target, std::string_view bytes) {
  return write_and_move(target, bytes, &rename_once);
}

WriteResult write_new_via_temp(const fs::path& target, std::string_view bytes) {
  return write_and_move(target, bytes, &detail::rename_without_replacing);
}

// Creates a real file instead of reading permission bits, so a read-only mount is noticed too. The
// folder is not created if absent.
WriteResult check_folder_writable(const fs::path& folder) {
  // A temporary name of its own: should the process die before the unlink,
  // the sweeps of the folder take it.
  const fs::path probe = temp_path_for(folder / "write-check");
  UniqueFd file(::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!file.valid()) return Unexpected(last_os_error());
  ::unlink(probe.c_str());
  return {};
}

bool remove_if_stale_temp(const fs::directory_entry& entry) {
  std::error_code error;
  // is_regular_file follows links, so a link to a regular file is refused by the second test.
  if (!entry.is_regular_file(error) || entry.is_symlink(error)) return false;
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTempAge;
  if (!has_temp_name_form(entry.path().filename().native()) || !is_stale_temp(entry, ".", cutoff)) return false;
  // True only if this call removed the file; one already taken by another sweep gives false.
  return fs::remove(entry.path(), error) && !error;
}

// Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
// another user, so only ESRCH counts as gone. Zero and negative ids address groups of processes
// and are refused.
bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

namespace {

// Removes the entry when it is a regular temporary file of a target whose name starts `prefix` ("." for any)
// and the process that wrote it is gone.
void remove_if_dead_process_temp(const fs::directory_entry& entry, std::string_view prefix) {
  const std::string name = json::lossy_utf8(entry.path().filename().native());
  if (!name.starts_with(prefix) || !has_temp_name_form(name)) return;
  // The name form check above guarantees both the marker and the hyphen, so neither search can
  // come back empty.
  const std::string_view numbers = std::string_view(name).substr(name.rfind(".tmp-") + 5);
  const std::string pid_text(numbers.substr(0, numbers.find('-')));
  // Nine digits, at most 999999999, fit a 32-bit id, so std::stol cannot throw and the later cast
  // loses nothing.
  if (pid_text.size() > 9) return;
  const long pid = std::stol(pid_text);
  // Age plays no part here: a temporary written a second ago goes if its process is dead. One
  // whose id has been reused by a live process stays for the age sweeps.
  if (pid == ::getpid() || !process_is_gone(pid)) return;
  std::error_code ignored;
  if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) fs::remove(entry.path(), ignored);
}

void sweep_dead_process_temps_of(const fs::path& folder, std::string_view prefix) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    remove_if_dead_process_temp(*entries, prefix);
  }
}

}  // namespace

// Covers the target's own temporaries but not those of its ".bak" copy, whose prefix differs.
void sweep_dead_process_temps(const fs::path& target) {
  sweep_dead_process_temps_of(folder_of(target), temp_prefix(target));
}

void sweep_dead_process_temps_in(const fs::path& folder) { sweep_dead_process_temps_of(folder, "."); }

void sweep_stale_temps_in(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    remove_if_stale_temp(*entries);
  }
}

void sweep_stale_temps(const fs::path& target) {
  // An empty path or "/" names no file; without this, an empty target would sweep the current
  // folder for ".file.tmp-" names.
  if (target.relative_path().empty()) return;
  std::error_code error;
  fs::directory_iterator entries(folder_of(target), error);
  if (error) return;
  const std::string prefix = temp_prefix(target);
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTempAge;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    if (!is_stale_temp(*entries, prefix, cutoff)) continue;
    std::error_code ignored;
    // Failure is ignored, since another process may have removed the file first and a leftover
    // must not stop a save.
    fs::remove(entries->path(), ignored);
  }
}

}  // namespace pelmar::atomic_file
