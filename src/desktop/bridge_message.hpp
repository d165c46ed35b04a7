// The page ↔ host bridge in text form: the messages a page posts to the
// "pelmar" handler, the envelope every answer travels in, and the scripts
// the host evaluates in a page (events, the window label). No WebKit here,
// so the protocol is testable on its own.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/command.hpp"
#include "dispatch/shell.hpp"

namespace pelmar {

// {kind: "invoke", cmd, args}
struct InvokeMessage {
  std::string command;
  std::string arguments_json;  // "{}" when absent
};

// {kind: "emit", event, payload, target?}
struct EmitMessage {
  std::string event;
  std::string payload_json;  // "null" when absent
  std::optional<std::string> target;
};

enum class WindowOp {
  label,
  close,
  minimize,
  toggle_maximize,
  set_title,
  show,
  focus,
  start_dragging,
  set_theme,
  outer_position,
  inner_size,
  scale_factor,
  watch_close,
  open_dialog,
  open_url,
};

// {kind: "window", op, args?}
struct WindowMessage {
  WindowOp op = WindowOp::label;
  std::string text;  // the title of set_title, the theme of set_theme, the url of open_url
  // open_dialog: {title?, filters? [{name, extensions}]}
  std::optional<std::string> dialog_title;
  std::vector<FileDialogFilter> dialog_filters;
};

// A message the host cannot act on; answered as a failure with this reason.
struct BadMessage {
  std::string reason;
};

using BridgeMessage = std::variant<InvokeMessage, EmitMessage, WindowMessage, BadMessage>;

BridgeMessage parse_bridge_message(std::string_view message_json);

// The gated shell function behind a window operation or an emit; empty when
// the operation needs no permission (reading the own label).
std::string_view shell_call_for(WindowOp op);
std::string_view shell_call_for(const EmitMessage& message);

// Whether the window may run the operation: the permission gate, and for
// open_url the opener's allow-list of addresses too. The refusal's text, or
// none when it may.
std::optional<std::string> window_op_refusal(const WindowMessage& message, std::string_view label);

// {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope_for(const Reply& reply);
std::string ok_envelope(std::string_view value_json);
std::string failure_envelope(std::string_view error_text);

// ["<name>", <payload>]: one event of those a script call delivers.
std::string event_entry(std::string_view event, std::string_view payload_json);
// The same with the payload serialized as every event is (invalid UTF-8 replaced).
std::string event_entry_for(std::string_view event, const nlohmann::json& payload);
// window.__pelmarEvents([<entry>,…]) for entries joined by commas: the page's
// event function gets each in order. One call of this form (data as far as
// the script engine can tell) costs the page a third of one statement per
// event.
std::string events_script(std::string_view entries);
// The events waiting for one page, taken in parts of one events_script()
// call each: at most `events_per_part` entries and `bytes_per_part` bytes of
// them (one entry at least), in the order they were pushed.
class EventQueue {
 public:
  static constexpr std::size_t kEventsPerPart = 2048;
  static constexpr std::size_t kBytesPerPart = std::size_t{1} << 20;

  explicit EventQueue(std::size_t events_per_part = kEventsPerPart, std::size_t bytes_per_part = kBytesPerPart)
      : events_per_part_(events_per_part), bytes_per_part_(bytes_per_part) {}

  void push(std::string entry) { entries_.push_back(std::move(entry)); }
  bool empty() const { return entries_.empty(); }
  // The script of the next part, its entries removed; empty when none is queued.
  std::string take_part();

 private:
  std::size_t events_per_part_;
  std::size_t bytes_per_part_;
  std::deque<std::string> entries_;
};

// Defines window.__pelmarEvents, which skips the events while the page has
// not installed its event function yet; run before any script of the page.
std::string events_function_script();
// window.__PELMAR_LABEL__ = <label>, run before any script of the page.
std::string label_script(std::string_view label);

}  // namespace pelmar
