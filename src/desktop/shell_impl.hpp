// The inside of DesktopShell, shared by the files of the GTK shell. Every
// member is used on the main thread only, except where a comment says so.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/bridge_message.hpp"
#include "desktop/desktop_shell.hpp"
#include "desktop/file_scope.hpp"
#include "desktop/gtk_handles.hpp"
#include "desktop/window_fit.hpp"

namespace pelmar {

// Every page is served from this origin.
inline constexpr const char* kAssetScheme = "pelmar";
inline constexpr const char* kPageUrl = "pelmar://localhost/index.html";

class ReplyChannel;

struct NativeWindow {
  DesktopShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;    // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;  // the window's only child
  // Our own reference, so the bridge handler can be disconnected when the
  // window goes away whatever the order of disposal.
  gtk::ObjectPtr<WebKitUserContentManager> content;
  std::function<void()> on_destroyed;
  // The page asked to hear the close request first (child windows only).
  bool close_watched = false;
};

struct DesktopShell::Impl {
  Impl(const AppContext& context, DesktopOptions options);

  // Windows
  NativeWindow* find(std::string_view label);
  Result<NativeWindow*> create_window(WindowSpec spec);
  void window_gone(NativeWindow* native);
  void refresh_label_mirror();
  WindowSpec main_window_spec() const;
  // The work area of the monitor at the position, or of the primary monitor; empty when none can be read.
  WorkArea work_area_at(const std::optional<WindowPoint>& position) const;
  WindowExtent window_frame() const;

  // Bridge
  void handle_message(NativeWindow& window, std::string_view message_json, std::shared_ptr<ReplyChannel> channel);
  void invoke(const std::string& label, InvokeMessage message, const std::shared_ptr<ReplyChannel>& channel);
  std::string emit_from_page(const std::string& label, const EmitMessage& message);
  std::string run_window_op(NativeWindow& window, const WindowMessage& message);
  void open_dialog_for_page(NativeWindow& window, const WindowMessage& message, std::shared_ptr<ReplyChannel> channel);
  // WebKit reads every answer in the one JavaScript context it keeps for the page's values and lets go of that
  // context after ten seconds unused: an answer made in any other context, one let go of included, damaged the
  // window's heap. Each value a page sends arrives in the context of the moment, so the newest names it while it is
  // young enough to be the one still kept.
  void note_answer_context(JSCContext* context);
  JSCContext* kept_answer_context() const;  // none once WebKit may have let it go
  // Events (as event_entry() writes them) are queued per window and sent
  // together, one part of the queue a frame at most: a streamed answer is
  // thousands of events, each script call costs the page far more than the
  // event itself, and calls sent back to back run back to back, so the page
  // did not paint until the last of them had run.
  void send_event(std::string_view label, const std::string& entry);
  void send_event_to_all(const std::string& entry);
  void post_parts();
  void send_parts();
  // Sends all that is queued; runs before every reply so that events emitted
  // before a command answered still reach the page first.
  void flush_events();

  const AppContext& context;
  const DesktopOptions options;
  const std::thread::id main_thread;
  gtk::ObjectPtr<WebKitWebContext> web_context;
  DesktopHooks hooks;                // set by run() before any window exists
  bool automation_has_main = false;  // the first automation browsing context is the main window
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  std::optional<AppError> startup_failure;
  std::map<std::string, EventQueue, std::less<>> queued_events;
  bool parts_posted = false;
  std::chrono::steady_clock::time_point sent_at;
  gtk::ObjectPtr<JSCContext> answer_context;
  std::chrono::steady_clock::time_point answer_context_seen;

  // Read from any thread: a copy of the keys of `windows`.
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;  // guarded by labels_mutex

  // Events emitted on any thread wait here for the main thread, which takes
  // all that came at once, when it has nothing more urgent to do.
  struct Emitted {
    std::optional<std::string> label;  // none: every window
    std::string entry;
  };
  void post_emitted(Emitted event);  // any thread
  void take_emitted();
  std::mutex emitted_mutex;
  std::vector<Emitted> emitted;  // guarded by emitted_mutex

  FileScope scope;  // thread-safe on its own
};

// Answers one script message exactly once, from any thread: the answer is
// carried to the main thread, where WebKit takes it. A channel dropped
// unanswered settles the page's promise as a host failure.
class ReplyChannel {
 public:
  ReplyChannel(DesktopShell::Impl& shell, WebKitScriptMessageReply* reply, std::string label);
  ~ReplyChannel();
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  void answer(std::string envelope_json);

 private:
  class Pending;
  std::mutex mutex_;
  std::unique_ptr<Pending> pending_;  // guarded by mutex_; empty once answered
};

void connect_bridge(NativeWindow& window);
void register_asset_scheme(DesktopShell::Impl& shell);
void present_file_dialog(DesktopShell::Impl& shell, FileDialogRequest request, DialogCallback on_answer);
void present_message_box(DesktopShell::Impl& shell, MessageBoxRequest request, MessageBoxCallback on_answer);
void install_window_icon();

}  // namespace pelmar
