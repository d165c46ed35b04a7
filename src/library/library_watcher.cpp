#include "library/library_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/shell.hpp"
#include "helpers/paths.hpp"
#include "helpers/unique_fd.hpp"
#include "library/library_access.hpp"
#include "library/library_paths.hpp"
#include "library/library_state.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// Every change but reads and opens.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_hidden_name(const fs::path& path) {
  const std::string name = file_name_text(path);
  return name.empty() || name.starts_with('.');
}

}  // namespace

// One inotify instance and its thread. The thread gathers the paths of one
// burst and emits them when the window closes; a stop request flushes what
// was gathered first.
class FolderWatcher {
 public:
  FolderWatcher(UniqueFd inotify, UniqueFd wake, fs::path root, Shell& shell)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), root_(std::move(root)), shell_(shell) {}

  ~FolderWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  void watch_tree(const fs::path& folder, std::vector<fs::path>* found = nullptr) {
    std::lock_guard lock(mutex_);
    add_tree_locked(folder, found);
  }

  void watch_root_parent() {
    std::lock_guard lock(mutex_);
    add_watch_locked(root_.parent_path(), Watch{root_.parent_path(), false, file_name_text(root_)});
  }

  // A single file: its folder is watched for that name, so that a program
  // that replaces the file still reports it.
  void watch_file(const fs::path& file) {
    std::lock_guard lock(mutex_);
    const fs::path folder = file.parent_path();
    for (auto& [descriptor, watch] : watches_) {
      if (watch.folder == folder && !watch.recursive) {
        watch.names.insert(file_name_text(file));
        return;
      }
    }
    add_watch_locked(folder, Watch{folder, false, file_name_text(file)});
  }

  void run() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  struct Watch {
    fs::path folder;
    bool recursive = true;
    std::set<std::string> names;  // only these, when not recursive
    Watch(fs::path folder_path, bool whole_tree, std::string only = {})
        : folder(std::move(folder_path)), recursive(whole_tree) {
      if (!only.empty()) names.insert(std::move(only));
    }
  };

  void add_watch_locked(const fs::path& folder, Watch watch) {
    const int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), kChangeMask | IN_ONLYDIR);
    if (descriptor < 0) return;
    auto [slot, added] = watches_.try_emplace(descriptor, watch);
    if (!added) {
      if (watch.recursive) slot->second.recursive = true;
      slot->second.names.insert(watch.names.begin(), watch.names.end());
    }
  }

  // New folders of the tree are watched and their contents reported, since
  // what was written before the watch took hold raised no event.
  void add_tree_locked(const fs::path& folder, std::vector<fs::path>* found) {
    add_watch_locked(folder, Watch{folder, true});
    std::error_code error;
    fs::directory_iterator item(folder, error);
    for (; !error && item != fs::directory_iterator(); item.increment(error)) {
      if (found != nullptr && !is_hidden_name(item->path())) found->push_back(item->path());
      if (item->is_directory(error) && !item->is_symlink(error)) add_tree_locked(item->path(), found);
    }
  }

  // The paths one read of the queue reports, filtered by name.
  std::vector<fs::path> read_events() {
    alignas(inotify_event) char buffer[16384];
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    std::vector<fs::path> paths;
    if (length <= 0) return paths;
    std::lock_guard lock(mutex_);
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      handle_event_locked(*event, paths);
    }
    return paths;
  }

  void handle_event_locked(const inotify_event& event, std::vector<fs::path>& paths) {
    if (event.mask & IN_Q_OVERFLOW) {
      paths.push_back(root_);
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    const Watch watch = found->second;
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    if (event.len == 0) {
      if (watch.recursive) paths.push_back(watch.folder);
      return;
    }
    const std::string name(event.name);
    const fs::path path = watch.folder / name;
    if (!watch.recursive) {
      if (!watch.names.contains(name)) return;
      // The root itself came back: watch its tree again.
      if (path == root_ && (event.mask & (IN_CREATE | IN_MOVED_TO))) add_tree_locked(root_, &paths);
      if (!is_hidden_name(path)) paths.push_back(path);
      return;
    }
    // A hidden folder is watched all the same: only the last name of a path decides.
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) add_tree_locked(path, &paths);
    if (!is_hidden_name(path)) paths.push_back(path);
  }

  void emit(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    try {
      shell_.emit_all(kLibraryChangedEvent, nlohmann::json{{"paths", texts}});
    } catch (const std::exception&) {
      // A failed send is dropped; the next change sends again.
    }
  }

  // Waits for a change; answers false once a stop was asked for.
  bool wait(int timeout_ms, bool& changed) {
    pollfd sources[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(sources, 2, timeout_ms);
    changed = ready > 0 && (sources[0].revents & POLLIN);
    return !(ready > 0 && (sources[1].revents & POLLIN)) && !(ready < 0 && errno != EINTR);
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> gathered;
    std::optional<Clock::time_point> window_end;
    while (true) {
      int timeout_ms = -1;
      if (window_end) {
        timeout_ms = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*window_end - Clock::now()).count()));
      }
      bool changed = false;
      const bool running = wait(timeout_ms, changed);
      if (changed) {
        for (const fs::path& path : read_events()) {
          gathered.push_back(path_text(path));
          if (!window_end) window_end = Clock::now() + kLibrarySettleWindow;
        }
      }
      if (!running || (window_end && Clock::now() >= *window_end)) {
        if (!gathered.empty()) emit(std::move(gathered));
        gathered.clear();
        window_end.reset();
        if (!running) return;
      }
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  const fs::path root_;
  Shell& shell_;

  std::mutex mutex_;
  std::map<int, Watch> watches_;  // guarded by mutex_
  std::thread thread_;
};

LibraryWatcher::LibraryWatcher() = default;
LibraryWatcher::~LibraryWatcher() = default;

void LibraryWatcher::start(const Library& library, Shell& shell) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify.valid() || !wake.valid()) return;
  const fs::path root = library.current_root();
  std::error_code error;
  fs::create_directories(root, error);
  auto watcher = std::make_unique<FolderWatcher>(std::move(inotify), std::move(wake), root, shell);
  watcher->watch_tree(root);
  watcher->watch_root_parent();
  for (const fs::path& path : library.settings().picked) {
    if (exists_no_follow(path) && !library_rel_of(library, path)) watcher->watch_file(path);
  }
  watcher->run();
  std::unique_ptr<FolderWatcher> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(watcher_, std::move(watcher));
  }
  // Joined outside the lock: its thread may still be sending its last burst.
  previous.reset();
}

void LibraryWatcher::watch_picked_file(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (watcher_) watcher_->watch_file(path);
}

}  // namespace pelmar
