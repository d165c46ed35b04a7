#include "lib/desktop_app.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "desktop/app_context.hpp"
#include "desktop/desktop_shell.hpp"
#include "dispatch/dispatcher.hpp"
#include "lib/app_setup.hpp"
#include "lib/command_table.hpp"
#include "lib/entry.hpp"
#include "lib/window_teardown.hpp"
#include "rooms/wire/room_bridge.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Kept by the shell beside the data directory's own files.
constexpr std::string_view kScopeFileName = ".file-scope.json";

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // Managed states and runtime threads are left as they are: every state
  // file is already written, and nothing waits for running tasks.
  std::_Exit(status);
}

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(1);
}

struct ContextBuild {
  Result<std::unique_ptr<AppContext>> context = fail(AppError::internal("not built"));
};

void* build_context_thread(void* data) {
  static_cast<ContextBuild*>(data)->context = build_app_context(embedded_asset_data(), kApplicationIdentifier);
  return nullptr;
}

// The context is built on a thread with a large stack of its own and awaited.
std::unique_ptr<AppContext> build_context_on_large_stack() {
  ContextBuild build;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, build_context_thread, &build);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!build.context) {
    std::fprintf(stderr, "pelmar: creating the generated application context failed: %s\n",
                 build.context.error().message.c_str());
    end_process(101);
  }
  return std::move(*build.context);
}

bool wants_automation(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)), arguments.end(),
                   kAutomationSwitch) != arguments.end();
}

}  // namespace

void run(const std::vector<std::string>& arguments) {
  const std::unique_ptr<AppContext> context = build_context_on_large_stack();
  auto opened = DesktopShell::open(*context, DesktopOptions{.automation = wants_automation(arguments)});
  if (!opened) fatal("pelmar: " + opened.error().message);
  DesktopShell& shell = **opened;

  StateRegistry states;
  TaskRuntime runtime;
  AppHandle app(shell, states, runtime);
  Dispatcher dispatcher(application_commands(), app);
  // The shell outlives every command; the state only borrows it.
  states.manage(std::shared_ptr<WindowHost>(std::shared_ptr<void>(), static_cast<WindowHost*>(&shell)));
  states.manage(std::shared_ptr<WindowTitles>(std::shared_ptr<void>(), static_cast<WindowTitles*>(&shell)));

  std::filesystem::path data_folder;
  DesktopHooks hooks{
      .setup =
          [&] {
            auto data_dir = setup_app(app);
            if (!data_dir) fatal("Failed to setup app: " + data_dir.error().message);
            data_folder = *data_dir;
            shell.persist_scope_in(*data_dir / kScopeFileName);
          },
      .window_destroyed = [&](const std::string& label) { on_window_destroyed(app, shell, label); },
      .dispatch = [&](Invocation invocation) { return dispatcher.dispatch_command(std::move(invocation)); },
  };
  auto status = shell.run(std::move(hooks));
  close_app(app);
  // A second instance that replaced the bridge file keeps it.
  if (const auto* endpoint = states.find<StartedRoomEndpoint>()) leave_bridge(data_folder, *endpoint);
  if (!status) fatal("Failed to setup app: " + status.error().message);
  end_process(*status);
}

}  // namespace pelmar
