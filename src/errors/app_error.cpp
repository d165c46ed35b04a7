/*
 * Builds the program's errors and turns them into JSON, display lines and yes-or-no answers. Each
 * basic factory fixes a kind and takes the message, leaving the detail and the database fields
 * unset. Two conditions have no kind of their own and travel inside query errors: a cancellation
 * is recognised by the start of its message, a required production confirmation by its detail
 * text. Code that rewrites either string on the way makes the matching check fail.
 */
#include "errors/app_error.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

namespace pelmar {

AppError AppError::connection_failed(std::string message) {
  return {ErrorKind::connectionFailed, std::move(message), {}, {}};
}
AppError AppError::tunnel_failed(std::string message) { return {ErrorKind::tunnelFailed, std::move(message), {}, {}}; }
AppError AppError::query(std::string message) { return {ErrorKind::queryError, std::move(message), {}, {}}; }
AppError AppError::conflict_on_commit(std::string message) {
  return {ErrorKind::conflictOnCommit, std::move(message), {}, {}};
}
AppError AppError::timeout(std::string message) { return {ErrorKind::timeout, std::move(message), {}, {}}; }
AppError AppError::internal(std::string message) { return {ErrorKind::internal, std::move(message), {}, {}}; }

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connectionFailed: return "connectionFailed";
    case ErrorKind::tunnelFailed: return "tunnelFailed";
    case ErrorKind::queryError: return "queryError";
    case ErrorKind::conflictOnCommit: return "conflictOnCommit";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::internal: return "internal";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "internal";
}

namespace {
// An unset field leaves its key out altogether instead of writing null.
template <class T>
void put_if_set(nlohmann::json& object, const char* key, const std::optional<T>& field) {
  if (field) object[key] = *field;
}
}  // namespace

nlohmann::json db_error_to_json(const DbErrorDetail& detail) {
  auto object = nlohmann::json::object();
  put_if_set(object, "code", detail.code);
  put_if_set(object, "number", detail.number);
  put_if_set(object, "state", detail.state);
  put_if_set(object, "class", detail.error_class);
  put_if_set(object, "severity", detail.severity);
  put_if_set(object, "position", detail.position);
  put_if_set(object, "line", detail.line);
  put_if_set(object, "detail", detail.detail);
  put_if_set(object, "hint", detail.hint);
  put_if_set(object, "context", detail.context);
  put_if_set(object, "procedure", detail.procedure);
  return object;
}

nlohmann::json app_error_to_json(const AppError& error) {
  auto object = nlohmann::json::object();
  object["kind"] = error_kind_name(error.kind);
  object["message"] = error.message;
  // The "detail" key is present even when unset, as null, whereas "db" is left out. Both branches
  // are spelled as JSON because the conditional needs one common type.
  object["detail"] = error.detail ? nlohmann::json(*error.detail) : nlohmann::json(nullptr);
  if (error.db) object["db"] = db_error_to_json(*error.db);
  return object;
}

// The short facts are joined into one head line, and the longer texts follow on lines of their
// own. Code "42601" with position 8 gives "SQLSTATE 42601, at character 8". With nothing set, the
// result is empty.
std::vector<std::string> format_db_error(const DbErrorDetail& detail) {
  std::vector<std::string> parts;
  // An SQLSTATE has five characters, so the length picks the label: SQLite's "1" is shown as "code
  // 1".
  if (detail.code) parts.push_back((detail.code->size() == 5 ? "SQLSTATE " : "code ") + *detail.code);
  if (detail.number) parts.push_back("error " + std::to_string(*detail.number));
  if (detail.state) parts.push_back("state " + std::to_string(*detail.state));
  if (detail.position) parts.push_back("at character " + std::to_string(*detail.position));
  if (detail.line) parts.push_back("line " + std::to_string(*detail.line));
  if (detail.procedure && !detail.procedure->empty()) parts.push_back("in procedure " + *detail.procedure);

  std::vector<std::string> lines;
  if (!parts.empty()) {
    std::string head = parts.front();
    for (std::size_t index = 1; index < parts.size(); ++index) head += ", " + parts[index];
    lines.push_back(std::move(head));
  }
  if (detail.detail) lines.push_back("DETAIL: " + *detail.detail);
  if (detail.hint) lines.push_back("HINT: " + *detail.hint);
  if (detail.context) lines.push_back("CONTEXT: " + *detail.context);
  return lines;
}

AppError app_error_from_io(const std::error_code& error) { return AppError::internal(error.message()); }

// Must be called straight after the failing call, because a later library call may overwrite
// errno.
std::error_code last_os_error() { return {errno, std::generic_category()}; }

AppError last_os_failure() { return app_error_from_io(last_os_error()); }

// An empty note gives the bare prefix, without a trailing space.
AppError cancelled_error(std::string_view note) {
  std::string message(kCancelledPrefix);
  if (!note.empty()) {
    message += ' ';
    message += note;
  }
  return AppError::query(std::move(message));
}

// Only the message is looked at, not the kind, so text put in front of the prefix hides a
// cancellation.
bool is_cancellation(std::string_view message) { return message.starts_with(kCancelledPrefix); }
bool is_cancellation(const AppError& error) { return is_cancellation(error.message); }

AppError production_confirmation_error(std::string_view connection_name) {
  AppError error = AppError::query("\u201c" + std::string(connection_name) +
                                   "\u201d is a production connection: confirm this change first.");
  // This marker is what needs_production_confirmation compares; the visible message can change
  // freely.
  error.detail = std::string(kConfirmProductionDetail);
  return error;
}

bool needs_production_confirmation(const AppError& error) {
  // An unset detail compares unequal to the marker, so ordinary query errors answer false.
  return error.kind == ErrorKind::queryError && error.detail == kConfirmProductionDetail;
}

}  // namespace pelmar
