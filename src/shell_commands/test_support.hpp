// Test helpers: a clock tests move by hand, a fresh folder removed
// afterwards, whole-file reads, and a TestApp with this folder's commands
// and states.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "atomic_file/test_folder.hpp"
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

using atomic_file::testing_support::TestFolder;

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
