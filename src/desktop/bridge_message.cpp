/*
 * Turns the JSON text a page posts into one typed BridgeMessage, and builds the JSON and script
 * text that goes back. parse_bridge_message reads the kind and hands the object to one of three
 * parsers; a message lacking what it needs comes back as a BadMessage with a reason, not as an
 * exception. One operation table serves both the parser and the permission lookup, so
 * window_op_refusal asks about the very operation the parser chose. In the other direction events
 * become entries, wait in an EventQueue, and leave as scripts that carry a batch each.
 */
#include "desktop/bridge_message.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/permissions.hpp"
#include "records/json_node.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Ties the name a page sends to its enum value and to the shell call whose permission it needs. An
// empty shell_call means the permission gate is not asked.
struct OpName {
  std::string_view name;
  WindowOp op;
  std::string_view shell_call;
};

// "close" is the page closing its own window, which the shell calls
// destroying it; focusing and showing are granted to no window.
// Reading the window's geometry and watching its close request are granted
// through the window and event plugins; the dialog and the opener are their
// plugins' own commands.
constexpr std::array<OpName, 15> kOps{{
    {"label", WindowOp::label, ""},
    {"close", WindowOp::close, "plugin:window|destroy"},
    {"minimize", WindowOp::minimize, "plugin:window|minimize"},
    {"toggleMaximize", WindowOp::toggle_maximize, "plugin:window|internal_toggle_maximize"},
    {"setTitle", WindowOp::set_title, "plugin:window|set_title"},
    {"show", WindowOp::show, "plugin:window|show"},
    {"focus", WindowOp::focus, "plugin:window|set_focus"},
    {"startDragging", WindowOp::start_dragging, "plugin:window|start_dragging"},
    {"setTheme", WindowOp::set_theme, "plugin:window|set_theme"},
    {"outerPosition", WindowOp::outer_position, "plugin:window|outer_position"},
    {"innerSize", WindowOp::inner_size, "plugin:window|inner_size"},
    {"scaleFactor", WindowOp::scale_factor, "plugin:window|scale_factor"},
    {"watchCloseRequest", WindowOp::watch_close, "plugin:event|listen"},
    {"openDialog", WindowOp::open_dialog, "plugin:dialog|open"},
    {"openUrl", WindowOp::open_url, "plugin:opener|open_url"},
}};

// The pointer leads into `object`, so it must not outlive it. Null means the key is absent; a key
// holding JSON null gives a pointer to a null value, which callers test for separately.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A value of another type counts as absent: {"cmd":3} gives nullopt just as {} does. The type is
// tested first because get throws on a mismatch.
std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Never throws: text the parser accepted is valid UTF-8.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Reads what it can and skips the rest without an error. For example [5,{"extensions":["pem",7]}]
// gives one filter with an empty name and the single extension "pem".
std::vector<FileDialogFilter> read_filters(const Json* filters) {
  std::vector<FileDialogFilter> out;
  if (filters == nullptr || !filters->is_array()) return out;
  for (const auto& filter : *filters) {
    if (!filter.is_object()) continue;
    FileDialogFilter read{string_member(filter, "name").value_or(""), {}};
    const Json* extensions = member(filter, "extensions");
    if (extensions != nullptr && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (extension.is_string()) read.extensions.push_back(extension.get<std::string>());
      }
    }
    out.push_back(std::move(read));
  }
  return out;
}

BridgeMessage parse_invoke(const Json& message) {
  auto command = string_member(message, "cmd");
  if (!command) return BadMessage{"invoke message without a command name"};
  const Json* args = member(message, "args");
  // Absent and null arguments both become "{}"; any other value, an array or a number included,
  // passes on as its own text.
  if (args == nullptr || args->is_null()) return InvokeMessage{std::move(*command), "{}"};
  return InvokeMessage{std::move(*command), dumped(*args)};
}

BridgeMessage parse_emit(const Json& message) {
  auto event = string_member(message, "event");
  if (!event) return BadMessage{"emit message without an event name"};
  const Json* payload = member(message, "payload");
  const Json* target = member(message, "target");
  // A payload of null needs no case of its own, since it dumps to the same "null" an absent one
  // gets.
  EmitMessage emit{std::move(*event), payload == nullptr ? "null" : dumped(*payload), std::nullopt};
  if (target != nullptr && !target->is_null()) {
    // Refused rather than ignored: without a target, shell_call_for would pick the untargeted
    // call.
    if (!target->is_string()) return BadMessage{"emit target must be a window label"};
    emit.target = target->get<std::string>();
  }
  return emit;
}

BridgeMessage parse_window(const Json& message) {
  auto op_name = string_member(message, "op");
  if (!op_name) return BadMessage{"window message without an operation"};
  const OpName* op = nullptr;
  for (const auto& candidate : kOps) {
    if (candidate.name == *op_name) op = &candidate;
  }
  if (op == nullptr) return BadMessage{"unknown window operation " + *op_name};
  WindowMessage window{op->op, {}, std::nullopt, {}};
  const Json* args = member(message, "args");
  const bool has_args = args != nullptr && args->is_object();
  // Operations that need one text argument get its key here; for the others the key stays null and
  // `text` stays empty.
  const char* key = op->op == WindowOp::set_title   ? "title"
                    : op->op == WindowOp::set_theme ? "theme"
                    : op->op == WindowOp::open_url  ? "url"
                                                    : nullptr;
  if (key != nullptr) {
    // Absent args, args that are no object and a value that is no string fail alike. An empty
    // string passes, so {"title":""} is a valid title.
    auto text = has_args ? string_member(*args, key) : std::nullopt;
    if (!text) return BadMessage{std::string("window operation ") + *op_name + " needs the text argument " + key};
    window.text = std::move(*text);
  }
  // Both dialog arguments are optional, so an openDialog without args is still a valid message.
  if (op->op == WindowOp::open_dialog && has_args) {
    window.dialog_title = string_member(*args, "title");
    window.dialog_filters = read_filters(member(*args, "filters"));
  }
  return window;
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view message_json) {
  // The false turns exceptions off: malformed text gives a discarded value, tested next. The
  // parsers copy what they keep, so no result refers to this local object.
  const Json message = Json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return BadMessage{"bridge message is not an object"};
  auto kind = string_member(message, "kind");
  if (!kind) return BadMessage{"bridge message without a kind"};
  if (*kind == "invoke") return parse_invoke(message);
  if (*kind == "emit") return parse_emit(message);
  if (*kind == "window") return parse_window(message);
  return BadMessage{"unknown bridge message kind " + *kind};
}

// A new WindowOp needs a row in kOps: without one this returns the same empty text as label, and
// window_op_refusal then skips the permission gate.
std::string_view shell_call_for(WindowOp op) {
  for (const auto& candidate : kOps) {
    if (candidate.op == op) return candidate.shell_call;
  }
  return "";
}

// The permission comes first, so a window without it gets that refusal whatever the address; the
// address is checked only once the call itself is allowed.
std::optional<std::string> window_op_refusal(const WindowMessage& message, std::string_view label) {
  const auto call = shell_call_for(message.op);
  if (!call.empty() && !shell_call_allowed(call, label)) return shell_call_refusal(call, label);
  if (message.op == WindowOp::open_url && !opener_url_allowed(message.text)) return opener_url_refusal(message.text);
  return std::nullopt;
}

// Only the presence of a target counts, not its text: an empty label still selects emit_to.
std::string_view shell_call_for(const EmitMessage& message) {
  return message.target ? "plugin:event|emit_to" : "plugin:event|emit";
}

// reply.json is spliced in as it stands for both outcomes, so it must already be JSON;
// failure_envelope is the one that takes plain text and quotes it.
std::string envelope_for(const Reply& reply) {
  if (reply.outcome == Reply::Outcome::resolved) return ok_envelope(reply.json);
  return "{\"ok\":false,\"error\":" + reply.json + "}";
}

// The value must be one complete JSON value and is not checked here: an empty text would give
// {"ok":true,"value":}, which no parser accepts.
std::string ok_envelope(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string failure_envelope(std::string_view error_text) {
  return "{\"ok\":false,\"error\":" + json::escaped(error_text) + "}";
}

namespace {

// Leaves the array open: job:done gives ["job:done", and the caller adds the payload and the
// closing bracket.
std::string event_entry_start(std::string_view event) {
  std::string entry = "[";
  json::append_escaped(entry, event);
  entry += ',';
  return entry;
}

}  // namespace

std::string event_entry(std::string_view event, std::string_view payload_json) {
  std::string entry = event_entry_start(event);
  entry += payload_json;
  entry += ']';
  return entry;
}

// The payload is serialized straight into the entry, as dump() would write
// it: row events are large, and each copy of them costs.
std::string event_entry_for(std::string_view event, const Json& payload) {
  std::string entry = event_entry_start(event);
  json::append_dumped(entry, payload);
  entry += ']';
  return entry;
}

// The entries come without enclosing brackets, which are added here.
std::string events_script(std::string_view entries) {
  std::string script = "window.__pelmarEvents([";
  script += entries;
  script += "]);";
  return script;
}

std::string EventQueue::take_part() {
  std::string entries;
  std::size_t taken = 0;
  while (!entries_.empty() && taken < events_per_part_) {
    std::string& next = entries_.front();
    // The bound counts the joining comma but not the script around the entries. With a bound of 40
    // and entries of 19 bytes, the second fits (19+1+19=39) and the third does not (39+1+19=59).
    // The first entry is taken at any size; otherwise one larger than the bound would stay at the
    // front and block the queue.
    if (taken > 0 && entries.size() + 1 + next.size() > bytes_per_part_) break;
    if (taken > 0) entries += ',';
    // `next` refers to the front element, so it has to be copied before pop_front destroys it.
    entries += next;
    entries_.pop_front();
    ++taken;
  }
  // An empty result can only mean that nothing was taken, since even a script without entries has
  // text.
  return taken == 0 ? std::string() : events_script(entries);
}

std::string events_function_script() {
  // The page's function is looked up anew for each event, so one installed while a batch runs gets
  // the events after that point.
  return "window.__pelmarEvents = (events) => { for (const [name, payload] of events) "
         "if (typeof window.__pelmarEvent === 'function') window.__pelmarEvent(name, payload); };";
}

std::string label_script(std::string_view label) { return "window.__PELMAR_LABEL__ = " + json::escaped(label) + ";"; }

}  // namespace pelmar
