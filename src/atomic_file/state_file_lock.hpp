// Cross-process exclusion for one state file: an advisory lock on a lock file
// beside it ("<file>.lock"), held across a load-change-save so that two
// programs sharing a data folder (two windows started apart, a window and
// the command-line mode) never write over each other's changes.
//
// The lock is per open file, so it also excludes other threads of this
// process; callers still keep their in-process lock for plain loads, which
// need no cross-process exclusion (saves replace the file whole). The lock
// file is never deleted: removing it would let two holders lock two files.
#pragma once

#include <filesystem>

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

}  // namespace pelmar::atomic_file
