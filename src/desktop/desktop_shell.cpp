/*
 * Runs GTK windows that each hold a WebKit view, and carries back-end events to their pages. run()
 * starts the loop, whose first task creates the main window; create_window() files a record under
 * its label, and window_gone() removes it and quits the loop after the last one. A posted event
 * waits in `emitted`, moves on the main loop into a queue per window, and leaves as script parts
 * with a pause between rounds. The records and queues have no lock and belong to the main thread;
 * `emitted` and the label mirror are guarded by mutexes for other threads.
 */
#include "desktop/desktop_shell.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/cpu_drawing.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell_impl.hpp"
#include "dispatch/window_labels.hpp"

namespace pelmar {

namespace {

// A page that watches its close request hears it and closes itself after its
// hand-over; every other window closes at once.
gboolean on_window_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // FALSE lets GTK go on and destroy the window. TRUE below stops that, so the window of a
  // watching page stays open until the page closes it or destroy_window() is called.
  if (!native->close_watched) return FALSE;
  native->shell->send_event(native->label, event_entry("window:close-requested", "null"));
  return TRUE;
}

// Reached however the destruction began: the delete event, the view's close signal or
// destroy_window(). The record is freed inside window_gone(), so `native` must not be used after
// that call.
void on_window_destroy(GtkWidget* /*widget*/, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->shell->window_gone(native);
}

// An empty address matches no prefix. on_decide_policy() relies on this: when WebKit gives no
// address, the launch branch is not taken and so never gets a null pointer.
bool opens_outside(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// A link the user sends elsewhere (target _blank, or a click with Ctrl or
// Shift) goes to the system's default program when it is a web, mail or
// phone link. Alt or Super clicks and other mouse buttons are left alone.
bool wants_default_program(WebKitNavigationAction* action, WebKitPolicyDecisionType type, std::string_view uri) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  // WebKit gives 0 when no mouse button was involved, such as Enter on a focused link, and 1 for
  // the primary button; both go on.
  if (webkit_navigation_action_get_mouse_button(action) > 1) return false;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  if ((modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) != 0) return false;
  const bool elsewhere =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  // Both conditions count. A Ctrl click on a "pelmar:" link is meant for elsewhere but does not
  // open outside, so the answer is false and the page loads in the same window.
  return elsewhere && opens_outside(uri);
}

// Pages stay on the program's own origin: anything else a page tries to
// load in a window is ignored, and no page opens a window of its own.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer /*data*/) {
  // A response decision is not a navigation decision, so the cast below would not hold for it.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (wants_default_program(action, type, target)) {
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    gtk::ErrorPtr dropped(error);  // nothing to tell the page: the link just does not open
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
             (target.starts_with("pelmar:") || target.starts_with("about:"))) {
    return FALSE;
  }
  // Links just launched end here as well as refused ones, otherwise the window would also navigate
  // to them. A plain click on an https link launches nothing and is dropped here too.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The driver's first request gets the main window that on_loop_ready() opened, instead of a second
// one. Once that is handed out, or when the main window is already gone, a new window is made;
// null tells WebKit that this failed.
WebKitWebView* on_automation_create_view(WebKitAutomationSession* /*session*/, gpointer data) {
  auto& shell = *static_cast<DesktopShell::Impl*>(data);
  if (!shell.automation_has_main) {
    if (NativeWindow* main = shell.find(shell.context.main_window.label)) {
      shell.automation_has_main = true;
      return main->view;
    }
  }
  // A further browsing context the driver asks for is a further main window.
  WindowSpec spec = shell.main_window_spec();
  // create_window() refuses a label already in use, so the copied main label has to be replaced.
  spec.label = "win-" + fresh_identifier();
  auto created = shell.create_window(std::move(spec));
  return created ? (*created)->view : nullptr;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer data) {
  auto& shell = *static_cast<DesktopShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.context.product_name.c_str());
  webkit_application_info_set_version(info, 0, 5, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// Runs once, as the first work of the loop. A failure can't be returned from a GLib callback, so
// it is stored in `startup_failure` for run() to hand out after the loop has quit; the set-up hook
// is skipped then.
gboolean on_loop_ready(gpointer data) {
  auto& shell = *static_cast<DesktopShell::Impl*>(data);
  auto main = shell.create_window(shell.main_window_spec());
  if (!main) {
    shell.startup_failure = std::move(main).error();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (shell.hooks.setup) shell.hooks.setup();
  return G_SOURCE_REMOVE;
}

AppError no_window(std::string_view label) {
  return AppError::internal(fmt::format("there is no window with label `{}`", label));
}

}  // namespace

// The constructing thread is recorded as the main thread, and call_on_main() is given that id
// later, so the object has to be built on the thread that will run the GTK loop.
DesktopShell::Impl::Impl(const AppContext& app_context, DesktopOptions desktop_options)
    : context(app_context), options(desktop_options), main_thread(std::this_thread::get_id()) {
  web_context = gtk::adopt(webkit_web_context_new());
  // The scheme has to be known to the context before create_window() loads the first page through
  // it.
  register_asset_scheme(*this);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The pointer is borrowed from `windows` and lasts until window_gone() frees the record; don't
// keep it across anything that may destroy the window.
NativeWindow* DesktopShell::Impl::find(std::string_view label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

// Carries no position, which makes work_area_at() start from the primary monitor and leaves the
// placement to the window manager.
WindowSpec DesktopShell::Impl::main_window_spec() const {
  const auto& main = context.main_window;
  return WindowSpec{main.label,   main.title, {main.width, main.height}, {main.min_width, main.min_height},
                    std::nullopt, nullptr};
}

// Builds the page's scripts, the view and the GTK window in that order, then files the record and
// starts loading. The label is checked first, so a duplicate fails before any GTK object exists.
// The returned pointer belongs to `windows`.
Result<NativeWindow*> DesktopShell::Impl::create_window(WindowSpec spec) {
  if (find(spec.label) != nullptr) {
    return fail(AppError::internal(fmt::format("a window with label `{}` already exists", spec.label)));
  }
  auto native = std::make_unique<NativeWindow>();
  native->shell = this;
  native->label = spec.label;
  native->on_destroyed = std::move(spec.on_destroyed);
  native->content = gtk::adopt(webkit_user_content_manager_new());

  // Injected at document start, so the label and the event function exist before the page's own
  // scripts run. Frames inside the page don't get them.
  const std::string label_source = label_script(spec.label) + events_function_script();
  WebKitUserScript* label_user_script =
      webkit_user_script_new(label_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(native->content.get(), label_user_script);
  webkit_user_script_unref(label_user_script);
  connect_bridge(*native);

  // WebKit accepts these properties only while the view is being constructed, so they can't be set
  // on a finished view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", native->content.get(),
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  // The test runs read the page's console in their logs.
  if (options.automation)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  const FittedWindow fitted = fit_into_work_area(spec.inner_size, spec.min_inner_size, spec.position, window_frame(),
                                                 work_area_at(spec.position));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(fitted.inner_size.width),
                              static_cast<int>(fitted.inner_size.height));
  // GTK reads just the fields named by the mask, here the minimum size; the zeros in the others
  // have no effect.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(fitted.min_inner_size.width);
  hints.min_height = static_cast<int>(fitted.min_inner_size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (fitted.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(fitted.position->x), static_cast<int>(fitted.position->y));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The handlers keep the raw record pointer. It survives the move into `windows` below, since the
  // map takes over the unique_ptr while the record stays at its address.
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), native.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), native.get());
  // A page's window.close() and WebDriver's closing of a window end here.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  native->window = window;
  native->view = view;
  NativeWindow* created = native.get();
  windows.emplace(spec.label, std::move(native));
  refresh_label_mirror();
  // Loading starts after the record and the label mirror are in place, so a call from the page or
  // an event for it finds the window.
  webkit_web_view_load_uri(view, kPageUrl);
  gtk_widget_show_all(window);
  return created;
}

// Falls back step by step: the monitor at the position, or the primary one without a position,
// then the first monitor, then a default WorkArea when there is no display or monitor.
WorkArea DesktopShell::Impl::work_area_at(const std::optional<WindowPoint>& position) const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor =
      position ? gdk_display_get_monitor_at_point(display, static_cast<int>(position->x), static_cast<int>(position->y))
               : gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, as is usual on Wayland.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WorkArea{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                  static_cast<double>(area.height)};
}

// A new window's title bar and borders can't be measured before it is shown: they are taken from a window that is
// shown already (the window manager draws them alike), nothing when there is none.
WindowExtent DesktopShell::Impl::window_frame() const {
  for (const auto& entry : windows) {
    GtkWidget* shown = entry.second->window;
    GdkWindow* native = gtk_widget_get_window(shown);
    // A window that is not realized yet has no GdkWindow and so no frame to measure; the next one
    // is tried.
    if (native == nullptr) continue;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(shown), &width, &height);
    // The frame extents include the decorations, the window size does not. A frame of 1010 x 640
    // around a window of 1000 x 600 gives 10 x 40; a negative difference counts as 0.
    return WindowExtent{static_cast<double>(std::max(0, frame.width - width)),
                        static_cast<double>(std::max(0, frame.height - height))};
  }
  return {};
}

// Takes the window out of the shared state first and calls outside code last, so that the
// callbacks already find the label gone and free for a new window.
void DesktopShell::Impl::window_gone(NativeWindow* native) {
  // A copy, because the label is still needed after the record that holds it is freed.
  const std::string label = native->label;
  queued_events.erase(label);
  // extract() takes the entry out of the map but keeps the record alive in `node` for the steps
  // that still use `native`.
  auto node = windows.extract(label);
  // The content manager may outlive the record, and a handler left connected would then be called
  // with a freed pointer.
  g_signal_handlers_disconnect_by_data(native->content.get(), native);
  refresh_label_mirror();
  // Moved out before the record is freed, as it is called afterwards.
  auto on_destroyed = std::move(native->on_destroyed);
  node = {};  // the window record itself
  if (on_destroyed) on_destroyed();
  if (hooks.window_destroyed) hooks.window_destroyed(label);
  // Checked after both callbacks: a window that one of them opened keeps the loop running.
  if (windows.empty()) gtk_main_quit();
}

// To be called after each change to `windows`; has_window() and window_labels() read this copy.
// The list is built before the lock is taken, so readers on other threads wait for a move at most.
void DesktopShell::Impl::refresh_label_mirror() {
  std::vector<std::string> current;
  current.reserve(windows.size());
  for (const auto& entry : windows) current.push_back(entry.first);
  std::lock_guard lock(labels_mutex);
  labels = std::move(current);
}

namespace {

// The shortest pause between two rounds of send_parts(). flush_events() does not wait for it.
constexpr auto kPartGap = std::chrono::milliseconds(16);

gboolean on_send_parts(gpointer data) {
  auto* shell = static_cast<DesktopShell::Impl*>(data);
  // Cleared before sending, because send_parts() calls post_parts() again when something is left.
  // With the flag still set that call would return at once and the rest would stay queued.
  shell->parts_posted = false;
  shell->send_parts();
  return G_SOURCE_REMOVE;
}

gboolean on_take_emitted(gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->take_emitted();
  return G_SOURCE_REMOVE;
}

// Does not wait and passes no callback, so neither the script's result nor an error in it comes
// back here.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace

// Queues for one window and schedules the sending; nothing reaches the page within this call. An
// event for an unknown label is dropped, so no queue is started for a window that does not exist.
void DesktopShell::Impl::send_event(std::string_view label, const std::string& entry) {
  if (find(label) == nullptr) return;
  auto queued = queued_events.find(label);
  if (queued == queued_events.end()) queued = queued_events.emplace(std::string(label), EventQueue{}).first;
  queued->second.push(entry);
  post_parts();
}

void DesktopShell::Impl::post_parts() {
  // One pending callback is enough, since a round serves the queues of all windows.
  if (parts_posted) return;
  parts_posted = true;
  // At the priority of the work that queues the events, so that a flood of
  // them does not hold the parts back until it is over.
  const auto since = std::chrono::steady_clock::now() - sent_at;
  if (since >= kPartGap) {
    g_idle_add_full(G_PRIORITY_DEFAULT, on_send_parts, this, nullptr);
  } else {
    // Rounded up so the pause is not cut short: 5.3 ms after the last round 10.7 ms remain, and
    // the timer is set to 11 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kPartGap - since);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_send_parts, this, nullptr);
  }
}

// One round: takes one part from each queue, so a window with a long queue does not hold up the
// others. Emptied queues are removed, and what is left waits for the next round.
void DesktopShell::Impl::send_parts() {
  bool more = false;
  for (auto queued = queued_events.begin(); queued != queued_events.end();) {
    NativeWindow* window = find(queued->first);
    if (window != nullptr) evaluate(window->view, queued->second.take_part());
    if (window == nullptr || queued->second.empty()) {
      queued = queued_events.erase(queued);
    } else {
      more = true;
      ++queued;
    }
  }
  // Set before post_parts(), which measures the pause from it; the next round then comes a full
  // gap later.
  sent_at = std::chrono::steady_clock::now();
  if (more) post_parts();
}

void DesktopShell::Impl::post_emitted(Emitted event) {
  bool first = false;
  {
    std::lock_guard lock(emitted_mutex);
    // Just the event that finds the list empty schedules the callback. Later ones join the list
    // that callback will take, so a burst of 100 events costs one callback, not 100.
    first = emitted.empty();
    emitted.push_back(std::move(event));
  }
  // Below the windows' redraw: the main loop, kept busy by a stream of
  // events, showed the page's frames late.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_take_emitted, this, nullptr);
}

void DesktopShell::Impl::take_emitted() {
  std::vector<Emitted> taken;
  {
    std::lock_guard lock(emitted_mutex);
    // The swap empties the list under the lock, so the next post_emitted() schedules a new
    // callback. The events are handed on after the lock is released, and posting threads don't
    // wait for that.
    taken.swap(emitted);
  }
  for (const Emitted& event : taken) {
    if (event.label) {
      send_event(*event.label, event.entry);
    } else {
      send_event_to_all(event.entry);
    }
  }
}

void DesktopShell::Impl::send_event_to_all(const std::string& entry) {
  // send_event() changes the queues but not `windows`, so this iteration stays valid.
  for (const auto& window : windows) send_event(window.first, entry);
}

// Sends at once whatever is waiting, both posted and queued, without the pause between parts. A
// callback scheduled earlier may still run afterwards and then finds nothing to do.
void DesktopShell::Impl::flush_events() {
  take_emitted();
  // Leaves an empty map behind, so a round that is still scheduled can't send the same parts
  // again.
  auto queued = std::exchange(queued_events, {});
  if (!queued.empty()) sent_at = std::chrono::steady_clock::now();
  for (auto& [label, events] : queued) {
    NativeWindow* window = find(label);
    if (window == nullptr) continue;
    // An empty part marks the end of the queue.
    for (std::string part = events.take_part(); !part.empty(); part = events.take_part()) evaluate(window->view, part);
  }
}

// ------------------------------------------------------------------ shell --

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopShell::~DesktopShell() = default;

Result<std::unique_ptr<DesktopShell>> DesktopShell::open(const AppContext& context, DesktopOptions options) {
  // While this is the only thread, and before WebKit's processes inherit the environment.
  draw_with_cpu_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(
        AppError::internal("cannot open the desktop window: no display is available (set DISPLAY or WAYLAND_DISPLAY)"));
  }
  install_window_icon();
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::make_unique<Impl>(context, options)));
}

Result<int> DesktopShell::run(DesktopHooks hooks) {
  // Stored before the loop starts, since on_loop_ready() and window_gone() read the hooks from
  // there.
  impl_->hooks = std::move(hooks);
  // Ahead of everything else the first loop iteration may carry (a WebDriver
  // session asks for its first window then): the main window exists first.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, impl_.get(), nullptr);
  gtk_main();
  // Set by on_loop_ready() when the main window could not be opened; a loop that ended with its
  // last window gives 0.
  if (impl_->startup_failure) return fail(std::move(*impl_->startup_failure));
  return 0;
}

void DesktopShell::persist_scope_in(std::filesystem::path file) { impl_->scope.persist_in(std::move(file)); }

// The entry text is built on the calling thread; the main thread only queues and sends it. The
// label is looked up later, when the event is taken.
void DesktopShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  impl_->post_emitted({std::string(label), event_entry_for(event, payload)});
}

// No label means every window that exists when the main loop takes the event, including one opened
// after this call.
void DesktopShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  impl_->post_emitted({std::nullopt, event_entry_for(event, payload)});
}

// For a payload that is JSON text already, which spares building a json value from it.
void DesktopShell::emit_all_text(std::string_view event, std::string payload_json) {
  impl_->post_emitted({std::nullopt, event_entry(event, payload_json)});
}

// Reads the mirror, so it does not have to wait for the main loop, and returns a copy taken under
// the lock.
std::vector<std::string> DesktopShell::window_labels() const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels;
}

// Only posts the request. The answer arrives later through `on_answer`, on the main thread, so the
// request and the callback are moved into the posted function.
void DesktopShell::show_file_dialog(FileDialogRequest request, DialogCallback on_answer) {
  gtk::post_to_main([impl = impl_.get(), request = std::move(request), on_answer = std::move(on_answer)]() mutable {
    present_file_dialog(*impl, std::move(request), std::move(on_answer));
  });
}

Result<void> DesktopShell::allow_file_in_scope(const std::filesystem::path& file) {
  return impl_->scope.allow_file(file);
}

Result<void> DesktopShell::reveal_in_file_manager(const std::filesystem::path& target) {
  std::error_code error;
  // A folder is opened itself, anything else through its parent: "/data/a.csv" opens "/data". With
  // the error argument a path that can't be examined counts as not a folder instead of throwing.
  const std::filesystem::path folder = std::filesystem::is_directory(target, error) ? target : target.parent_path();
  return gtk::call_on_main(impl_->main_thread, [folder]() -> Result<void> {
    GError* failure = nullptr;
    gtk::CharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, &failure));
    // Skipped when the conversion failed, for instance on a relative path: `failure` is set by
    // then, and GLib must not be given an error that is already filled.
    if (uri) g_app_info_launch_default_for_uri(uri.get(), nullptr, &failure);
    gtk::ErrorPtr reported(failure);
    if (reported) return fail(AppError::internal(reported->message));
    return {};
  });
}

void DesktopShell::show_message_box(MessageBoxRequest request, MessageBoxCallback on_answer) {
  gtk::post_to_main([impl = impl_.get(), request = std::move(request), on_answer = std::move(on_answer)]() mutable {
    present_message_box(*impl, std::move(request), std::move(on_answer));
  });
}

// ------------------------------------------------------------ window host --

Result<void> DesktopShell::build_window(WindowSpec spec) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), spec = std::move(spec)]() mutable -> Result<void> {
    auto created = impl->create_window(std::move(spec));
    if (!created) return fail(std::move(created).error());
    return {};
  });
}

// Answered from the label mirror, without going through the main thread as the window queries
// below do.
bool DesktopShell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}

std::optional<double> DesktopShell::scale_factor(std::string_view label) const {
  // The label is captured as a view, not copied. That holds because call_on_main() returns only
  // after the function has run, while the caller's text still exists.
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> std::optional<double> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(window->window));
  });
}

std::optional<WindowPoint> DesktopShell::outer_position(std::string_view label) const {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> std::optional<WindowPoint> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window->window), &x, &y);
    // GTK counts in logical pixels; multiplied by the scale factor, x = 100 at a factor of 2
    // becomes 200 device pixels.
    const double scale = gtk_widget_get_scale_factor(window->window);
    return WindowPoint{x * scale, y * scale};
  });
}

std::optional<WindowExtent> DesktopShell::outer_size(std::string_view label) const {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> std::optional<WindowExtent> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return std::nullopt;
    const double scale = gtk_widget_get_scale_factor(window->window);
    // With a GdkWindow the size includes the title bar and borders. Before the window is realized
    // only its size without them is known.
    if (GdkWindow* native = gtk_widget_get_window(window->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      return WindowExtent{frame.width * scale, frame.height * scale};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    return WindowExtent{width * scale, height * scale};
  });
}

std::optional<MonitorArea> DesktopShell::current_monitor(std::string_view label) const {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> std::optional<MonitorArea> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(window->window);
    // Without a GdkWindow the monitor can't be told, so the answer is empty, as for an unknown
    // label.
    if (native == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window->window), native);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // The scale comes from the monitor, not the window, and is returned with the area so a caller
    // can convert back.
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
  });
}

Result<void> DesktopShell::unminimize(std::string_view label) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> Result<void> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return fail(no_window(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
  });
}

Result<void> DesktopShell::show(std::string_view label) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> Result<void> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return fail(no_window(label));
    gtk_widget_show(window->window);
    return {};
  });
}

Result<void> DesktopShell::focus(std::string_view label) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> Result<void> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return fail(no_window(label));
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
  });
}

Result<void> DesktopShell::destroy_window(std::string_view label) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label]() -> Result<void> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return fail(no_window(label));
    // Skips the delete event, so the page is not asked. The "destroy" signal runs window_gone()
    // within this call, and `window` is dangling afterwards.
    gtk_widget_destroy(window->window);
    return {};
  });
}

Result<void> DesktopShell::set_window_title(std::string_view label, std::string_view title) {
  return gtk::call_on_main(impl_->main_thread, [impl = impl_.get(), label, title]() -> Result<void> {
    NativeWindow* window = impl->find(label);
    if (window == nullptr) return fail(no_window(label));
    // GTK needs a terminated string, which a string_view does not promise.
    gtk_window_set_title(GTK_WINDOW(window->window), std::string(title).c_str());
    return {};
  });
}

}  // namespace pelmar
