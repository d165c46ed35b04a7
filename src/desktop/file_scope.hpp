// The file-access scope: the files the shell lets the program reach on the
// user's behalf (picked or remembered files), kept across restarts in one
// state file. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "errors/app_error.hpp"

namespace pelmar {

class FileScope {
 public:
  // From now on the scope is saved in `file`; files an earlier run kept
  // there are allowed again. An unreadable file starts an empty scope.
  void persist_in(std::filesystem::path file);
  // Allows the file and saves the scope; a failed save is the error.
  Result<void> allow_file(const std::filesystem::path& file);
  bool allows(const std::filesystem::path& file) const;

 private:
  Result<void> save_locked() const;

  mutable std::mutex mutex_;  // guards state_file_ and allowed_, also across the save
  std::optional<std::filesystem::path> state_file_;
  std::set<std::string> allowed_;  // lexically normal absolute paths
};

}  // namespace pelmar
