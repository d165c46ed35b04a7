// Cross-process exclusion for one state file: an advisory lock on a lock file
// beside it ("<file>.lock"), held across a load-change-save so that two
// programs sharing a data folder (two windows started apart, a window and
// the command-line mode) never write over each other's changes.
//
// The lock is per open file, so it also excludes other threads of this
// process; callers still keep their in-process lock for plain loads, which
// need no cross-process exclusion (saves replace the file whole). A lock
// file is deleted only by its holder (remove_state_file_lock), and a locker
// that finds its file deleted meanwhile locks the one the path names now,
// so two holders never lock two files.
#pragma once

#include <filesystem>
#include <functional>

#include "errors/app_error.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::atomic_file {

// The target's full path text with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& target);

// Held until destroyed. Move-only.
class StateFileLock {
 public:
  explicit StateFileLock(UniqueFd file) : file_(std::move(file)) {}

 private:
  UniqueFd file_;  // the lock lives as long as this descriptor is open
};

// Creates the target's folder and lock file when missing, then waits for the
// lock. Fails (kind internal, naming the lock file) when the lock file cannot
// be opened or locked.
Result<StateFileLock> lock_state_file(const std::filesystem::path& target);

// Deletes the target's lock file when no one holds it and `unused`, asked
// under the lock, says the target no longer needs it; whether it did.
// Never waits.
bool remove_state_file_lock(const std::filesystem::path& target, const std::function<bool()>& unused);

// Whether `path` names the open file `descriptor`, not one removed or made
// anew meanwhile.
bool path_names_open_file(const std::filesystem::path& path, int descriptor);

}  // namespace pelmar::atomic_file
