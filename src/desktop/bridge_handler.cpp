// The "pelmar" script-message handler: each message of a page is parsed,
// gated and answered through its ReplyChannel.
#include <fmt/format.h>

#include <cassert>
#include <thread>

#include "desktop/main_thread.hpp"
#include "desktop/permissions.hpp"
#include "desktop/shell_impl.hpp"
#include "dispatch/dispatcher.hpp"
#include "records/json_node.hpp"

namespace pelmar {

namespace {

constexpr const char* kHandlerName = "pelmar";
// A bigger answer crosses to the page as its JSON text, which the page parses: handed over as an object, it was
// rebuilt here, copied value by value and rebuilt in the page, with no frame drawn meanwhile (a 1.4 MB data map:
// half a second).
constexpr std::size_t kObjectReplyBytes = 64 * 1024;

// Under WebKit's ten seconds, by what its timer may count before the page's message reached us.
constexpr auto kAnswerContextKept = std::chrono::seconds(8);

gboolean on_script_message(WebKitUserContentManager* /*content*/, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& window = *static_cast<NativeWindow*>(data);
  window.shell->note_answer_context(jsc_value_get_context(value));
  auto channel = std::make_shared<ReplyChannel>(*window.shell, reply, window.label);
  gtk::CharPtr message(jsc_value_to_json(value, 0));
  window.shell->handle_message(window, message ? message.get() : "", std::move(channel));
  return TRUE;  // answered through the channel, possibly later
}

// Moving needs the pointer position: the page asks after its own mouse-down,
// so the button is still held where the pointer is now.
void start_move_drag(GtkWidget* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

// GTK 3 has one theme preference per application, so the last window that
// sets a theme sets it for all.
void set_theme(std::string_view theme) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
               nullptr);
}

gboolean destroy_later(gpointer data) {
  std::unique_ptr<std::pair<DesktopShell::Impl*, std::string>> target(
      static_cast<std::pair<DesktopShell::Impl*, std::string>*>(data));
  if (NativeWindow* window = target->first->find(target->second)) gtk_widget_destroy(window->window);
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---------------------------------------------------------------- replies --

class ReplyChannel::Pending {
 public:
  Pending(DesktopShell::Impl& shell, WebKitScriptMessageReply* reply, std::string label)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), label_(std::move(label)) {}
  // WebKit's values and contexts are the main thread's alone.
  ~Pending() {
    assert(std::this_thread::get_id() == shell_.main_thread);
    webkit_script_message_reply_unref(reply_);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Made in the context WebKit keeps; when it may have let that one go (an answer after a quiet wait), the page is
  // asked for a value first, which WebKit makes in the context it keeps now.
  static void resolve(std::unique_ptr<Pending> pending, std::string envelope_json) {
    assert(std::this_thread::get_id() == pending->shell_.main_thread);
    if (JSCContext* context = pending->shell_.kept_answer_context()) {
      pending->answer_in(context, envelope_json);
      return;
    }
    NativeWindow* window = pending->shell_.find(pending->label_);
    if (window == nullptr) return;  // the page that asked is gone: WebKit settles its message when let go of
    auto* renewal = new Renewal{std::move(pending), std::move(envelope_json)};
    webkit_web_view_evaluate_javascript(window->view, "0", -1, nullptr, nullptr, nullptr, on_renewed, renewal);
  }
  void reject(const char* message) const {
    assert(std::this_thread::get_id() == shell_.main_thread);
    shell_.flush_events();
    webkit_script_message_reply_return_error_message(reply_, message);
  }

 private:
  struct Renewal {
    std::unique_ptr<Pending> pending;
    std::string envelope_json;
  };

  static void on_renewed(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Renewal> renewal(static_cast<Renewal*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    gtk::ErrorPtr failure(error);
    const Pending& pending = *renewal->pending;
    if (value == nullptr) {
      pending.reject("pelmar: the page could not take the answer");
      return;
    }
    pending.shell_.note_answer_context(jsc_value_get_context(value));
    pending.answer_in(jsc_value_get_context(value), renewal->envelope_json);
    g_object_unref(value);
  }

  void answer_in(JSCContext* context, const std::string& envelope_json) const {
    shell_.flush_events();
    JSCValue* value = envelope_json.size() > kObjectReplyBytes
                          ? jsc_value_new_string(context, envelope_json.c_str())
                          : jsc_value_new_from_json(context, envelope_json.c_str());
    if (value == nullptr) {
      reject("pelmar: the host's answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  DesktopShell::Impl& shell_;
  WebKitScriptMessageReply* reply_;  // one reference of our own
  std::string label_;
};

ReplyChannel::ReplyChannel(DesktopShell::Impl& shell, WebKitScriptMessageReply* reply, std::string label)
    : pending_(std::make_unique<Pending>(shell, reply, std::move(label))) {}

ReplyChannel::~ReplyChannel() {
  if (!pending_) return;
  gtk::post_to_main([pending = std::move(pending_)] { pending->reject("pelmar: the call was dropped unanswered"); });
}

void ReplyChannel::answer(std::string envelope_json) {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pending_);
  }
  if (!pending) return;
  gtk::post_to_main([pending = std::move(pending), envelope = std::move(envelope_json)]() mutable {
    Pending::resolve(std::move(pending), std::move(envelope));
  });
}

void DesktopShell::Impl::note_answer_context(JSCContext* context) {
  if (context == nullptr) return;
  if (answer_context.get() != context) answer_context = gtk::retain(context);
  answer_context_seen = std::chrono::steady_clock::now();
}

JSCContext* DesktopShell::Impl::kept_answer_context() const {
  if (!answer_context || std::chrono::steady_clock::now() - answer_context_seen >= kAnswerContextKept) return nullptr;
  return answer_context.get();
}

// ---------------------------------------------------------------- handler --

void connect_bridge(NativeWindow& window) {
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(), kHandlerName, nullptr);
  g_signal_connect(window.content.get(), "script-message-with-reply-received::pelmar", G_CALLBACK(on_script_message),
                   &window);
}

void DesktopShell::Impl::handle_message(NativeWindow& window, std::string_view message_json,
                                        std::shared_ptr<ReplyChannel> channel) {
  auto message = parse_bridge_message(message_json);
  if (auto* invoke_message = std::get_if<InvokeMessage>(&message)) {
    invoke(window.label, std::move(*invoke_message), channel);
  } else if (auto* emit_message = std::get_if<EmitMessage>(&message)) {
    channel->answer(emit_from_page(window.label, *emit_message));
  } else if (auto* window_message = std::get_if<WindowMessage>(&message)) {
    if (window_message->op == WindowOp::open_dialog && !window_op_refusal(*window_message, window.label)) {
      open_dialog_for_page(window, *window_message, std::move(channel));
    } else {
      channel->answer(run_window_op(window, *window_message));
    }
  } else {
    channel->answer(failure_envelope(std::get<BadMessage>(message).reason));
  }
}

void DesktopShell::Impl::invoke(const std::string& label, InvokeMessage message,
                                const std::shared_ptr<ReplyChannel>& channel) {
  Invocation invocation{message.command, payload_from_text(message.arguments_json), label,
                        [channel](Reply reply) { channel->answer(envelope_for(reply)); }};
  const bool taken = hooks.dispatch && hooks.dispatch(std::move(invocation));
  if (!taken) channel->answer(envelope_for(Dispatcher::not_found(message.command)));
}

std::string DesktopShell::Impl::emit_from_page(const std::string& label, const EmitMessage& message) {
  const auto call = shell_call_for(message);
  if (!shell_call_allowed(call, label)) return failure_envelope(shell_call_refusal(call, label));
  const std::string entry = event_entry(message.event, message.payload_json);
  if (message.target)
    send_event(*message.target, entry);
  else
    send_event_to_all(entry);
  return ok_envelope("null");
}

void DesktopShell::Impl::open_dialog_for_page(NativeWindow& window, const WindowMessage& message,
                                              std::shared_ptr<ReplyChannel> channel) {
  FileDialogRequest request{FileDialogKind::open,   window.label, message.dialog_title,
                            message.dialog_filters, std::nullopt, std::nullopt};
  present_file_dialog(*this, std::move(request), [channel](DialogAnswer answer) {
    if (!answer) {
      channel->answer(failure_envelope(answer.error()));
    } else if (!answer->has_value()) {
      channel->answer(ok_envelope("null"));
    } else {
      channel->answer(ok_envelope(json::escaped((*answer)->string())));
    }
  });
}

std::string DesktopShell::Impl::run_window_op(NativeWindow& window, const WindowMessage& message) {
  if (auto refusal = window_op_refusal(message, window.label)) return failure_envelope(*refusal);
  auto* gtk_window = GTK_WINDOW(window.window);
  const double scale = gtk_widget_get_scale_factor(window.window);
  switch (message.op) {
    case WindowOp::label: return ok_envelope(json::escaped(window.label));
    case WindowOp::close:
      // After the answer is on its way: the page that asked is going away.
      g_idle_add(destroy_later, new std::pair<DesktopShell::Impl*, std::string>(this, window.label));
      break;
    case WindowOp::minimize: gtk_window_iconify(gtk_window); break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(gtk_window))
        gtk_window_unmaximize(gtk_window);
      else
        gtk_window_maximize(gtk_window);
      break;
    case WindowOp::set_title: gtk_window_set_title(gtk_window, message.text.c_str()); break;
    case WindowOp::show: gtk_widget_show(window.window); break;
    case WindowOp::focus: gtk_window_present(gtk_window); break;
    case WindowOp::start_dragging: start_move_drag(window.window); break;
    case WindowOp::set_theme: set_theme(message.text); break;
    case WindowOp::outer_position: {
      int x = 0;
      int y = 0;
      gtk_window_get_position(gtk_window, &x, &y);
      return ok_envelope(fmt::format(R"({{"x":{},"y":{}}})", x * scale, y * scale));
    }
    case WindowOp::inner_size: {
      int width = 0;
      int height = 0;
      gtk_window_get_size(gtk_window, &width, &height);
      return ok_envelope(fmt::format(R"({{"width":{},"height":{}}})", width * scale, height * scale));
    }
    case WindowOp::scale_factor: return ok_envelope(fmt::format("{}", scale));
    case WindowOp::watch_close:
      // A main window could not close itself afterwards: it closes without asking.
      if (!shell_call_allowed("plugin:window|destroy", window.label)) {
        return failure_envelope("a main window closes without asking its page");
      }
      window.close_watched = true;
      break;
    case WindowOp::open_url: {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(message.text.c_str(), nullptr, &error)) {
        std::string reason = error != nullptr ? error->message : "no program opens it";
        g_clear_error(&error);
        return failure_envelope(fmt::format("could not open {}: {}", message.text, reason));
      }
      break;
    }
    case WindowOp::open_dialog: break;  // answered by open_dialog_for_page
  }
  return ok_envelope("null");
}

}  // namespace pelmar
