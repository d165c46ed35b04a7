// The query library's state: which folder is the library (the default
// "Pelmar Queries" in Documents, or the folder the user picked), the rules
// that refuse system, application, home, data and hidden folders as root,
// and "library.json" with the root and the query files outside the library
// the user chose in a dialog ("picked") or may also write ("writable").
//
// Thread safety: the settings are guarded by the library lock, held only to
// copy or change them and for the save that follows a change, never while
// the refusal rules touch the file system.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "records/library_records.hpp"

namespace pelmar {

inline constexpr std::string_view kLibrarySettingsFileName = "library.json";
inline constexpr std::string_view kDefaultLibraryFolderName = "Pelmar Queries";
inline constexpr std::size_t kMaxRememberedFiles = 100;

class Library {
 public:
  // Reads "library.json" leniently (anything wrong reads as no settings) and
  // drops remembered files that are no longer regular files.
  Library(std::filesystem::path settings_path, std::filesystem::path default_root);

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& default_root() const { return default_root_; }
  std::filesystem::path data_dir() const { return settings_path_.parent_path(); }

  // A copy of the settings, taken under the library lock.
  LibrarySettings settings() const;

  // The stored root when it is usable, else the default; recomputed each call.
  std::filesystem::path current_root() const;
  LibraryRoot describe() const;

  // Checks and stores a new root, or returns to the default for none.
  Result<LibraryRoot> set_root(const std::optional<std::filesystem::path>& path);
  // Puts a chosen `.sql` file at the front of `picked` (and `writable`) and saves.
  Result<void> remember_query_file(const std::filesystem::path& path, bool writable);

 private:
  const std::filesystem::path settings_path_;
  const std::filesystem::path default_root_;

  mutable std::mutex mutex_;
  LibrarySettings settings_;  // guarded by mutex_
};

// "Pelmar Queries" in the documents folder (XDG_DOCUMENTS_DIR, else
// ~/Documents) or in the home folder, whichever exists first; else
// "./Pelmar Queries".
std::filesystem::path default_library_root();

// Whether `path` must be refused as library root; `data_dir` is the folder
// of "library.json".
bool check_library_root(const std::filesystem::path& data_dir, const std::filesystem::path& path);

Result<void> save_library_settings(const std::filesystem::path& settings_path, const LibrarySettings& settings);

}  // namespace pelmar
