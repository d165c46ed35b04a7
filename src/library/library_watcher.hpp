// The library watcher: changes under the library root (recursively) and to
// the remembered query files outside it, made by any program, reach every
// window as one "library:changed" event {"paths": [...]} per 300 ms burst,
// counted from the burst's first change. Names beginning with "." are not
// reported (the atomic writer's temporary files among them). The root may be
// deleted and created again: its parent is watched for it.
//
// Thread safety: `LibraryWatcher` guards its watcher with the watcher lock,
// held only to replace the watcher or add a watch, never together with the
// library lock. Each watcher runs one thread of its own, stopped and joined
// when the watcher is replaced or destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

namespace pelmar {

class Library;
class Shell;

inline constexpr std::chrono::milliseconds kLibrarySettleWindow{300};
inline constexpr std::string_view kLibraryChangedEvent = "library:changed";

class FolderWatcher;

class LibraryWatcher {
 public:
  LibraryWatcher();
  ~LibraryWatcher();
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;

  // A new watcher on the root in use (created when missing) and the
  // remembered files outside it, in place of the old one. `shell` and
  // `library` must outlive this state. Failures leave the old watcher.
  void start(const Library& library, Shell& shell);
  // Watches one more file outside the library, when a watcher runs.
  void watch_picked_file(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::unique_ptr<FolderWatcher> watcher_;  // guarded by mutex_
};

}  // namespace pelmar
