// Test helpers: a clock tests move by hand, a fresh folder removed
// afterwards, whole-file reads, and a TestApp with this folder's commands
// and states.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dispatch/test_app.hpp"
#include "shell_commands/commands.hpp"
#include "shell_commands/doc_windows.hpp"
#include "shell_commands/grants.hpp"
#include "shell_commands/query_options_state.hpp"

namespace pelmar::testing_support {

class ManualClock {
 public:
  PathGrants::Clock clock() const {
    return [ticks = ticks_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load())); };
  }
  void advance(std::chrono::nanoseconds by) { *ticks_ += by.count(); }

 private:
  // Shared with every clock handed out; starts well after the epoch.
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(100)).count());
};

class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-shell-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A headless app with this folder's commands and every state they use; the
// grant stores run on `clock`.
struct ShellApp {
  explicit ShellApp(const ManualClock& clock)
      : open_grants(std::make_shared<OpenGrants>(clock.clock())),
        save_grants(std::make_shared<SaveGrants>(clock.clock())) {
    app.states().manage(open_grants);
    app.states().manage(save_grants);
    app.states().manage(docs);
    app.states().manage(query_options);
  }

  TestApp app{shell_commands()};
  std::shared_ptr<OpenGrants> open_grants;
  std::shared_ptr<SaveGrants> save_grants;
  std::shared_ptr<DocWindows> docs = std::make_shared<DocWindows>();
  std::shared_ptr<QueryOptionsState> query_options = std::make_shared<QueryOptionsState>();
};

}  // namespace pelmar::testing_support
