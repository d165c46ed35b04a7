// The desktop shell on GTK 3 and WebKitGTK: one GtkWindow with one
// WebKitWebView per window label, every page served from the embedded front
// end under "pelmar://localhost/", and the "pelmar" script-message bridge
// (invoke, emit, window functions) between each page and the back end.
//
// Threads: open() and run() belong to the main thread, which runs the GTK
// loop. The Shell and WindowHost members may be called from any thread;
// calls from other threads are carried out on the main thread (the
// WindowHost ones wait for it, so they must not be called from another
// thread once run() has returned).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/app_context.hpp"
#include "desktop/window_host.hpp"
#include "dispatch/command.hpp"
#include "dispatch/shell.hpp"
#include "dispatch/window_titles.hpp"

namespace pelmar {

// The command-line switch that lets a WebDriver session control the
// windows. Only the end-to-end tests pass it; without it WebKit refuses
// automation.
inline constexpr std::string_view kAutomationSwitch = "--automation";

struct DesktopOptions {
  bool automation = false;
};

// The program's hooks, all called on the main thread.
struct DesktopHooks {
  // Once, after the main window exists and before any call of a page is
  // handled. It ends the process itself when the set-up fails.
  std::function<void()> setup;
  // After a window is gone, with its label.
  std::function<void(const std::string& label)> window_destroyed;
  // One command call of a page; false when no command has that name.
  std::function<bool(Invocation)> dispatch;
};

class DesktopShell final : public Shell, public WindowHost, public WindowTitles {
 public:
  // Opens the display. Fails with one readable line when there is none.
  static Result<std::unique_ptr<DesktopShell>> open(const AppContext& context, DesktopOptions options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the main window, runs the set-up hook, then the event loop until
  // the last window is gone. Answers the loop's exit status, or the error
  // that kept the main window from opening.
  Result<int> run(DesktopHooks hooks);

  // Keeps the file-access scope in this file from now on (loading what an
  // earlier run kept there).
  void persist_scope_in(std::filesystem::path file);

  // Shell
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_all_text(std::string_view event, std::string payload_json) override;
  std::vector<std::string> window_labels() const override;
  void show_file_dialog(FileDialogRequest request, DialogCallback on_answer) override;
  Result<void> allow_file_in_scope(const std::filesystem::path& file) override;
  void show_message_box(MessageBoxRequest request, MessageBoxCallback on_answer) override;
  Result<void> reveal_in_file_manager(const std::filesystem::path& target) override;

  // WindowHost
  Result<void> build_window(WindowSpec spec) override;
  bool has_window(std::string_view label) const override;
  std::optional<double> scale_factor(std::string_view label) const override;
  std::optional<WindowPoint> outer_position(std::string_view label) const override;
  std::optional<WindowExtent> outer_size(std::string_view label) const override;
  std::optional<MonitorArea> current_monitor(std::string_view label) const override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;

  Result<void> set_window_title(std::string_view label, std::string_view title) override;

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
