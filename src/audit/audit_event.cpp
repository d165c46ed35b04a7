/*
 * Fills in the event an operation hands to the log before it runs and, once the result is known,
 * turns that result into a single completion of the pending record.
 */
#include "audit/audit_event.hpp"

#include "audit/audit_text.hpp"

namespace pelmar {

AuditActor AuditActor::mcp(std::string_view client_name) {
  return AuditActor(Kind::mcp, "mcp:" + clip_client_name(client_name));
}

AuditEvent new_audit_event(const AuditActor& actor, const ConnectionConfig& profile, std::string action,
                           AuditClass audit_class) {
  // The shorter overload sets the actor, action and class; only the connection's fields are added
  // here, so an event built without a profile keeps them empty and is_production false.
  AuditEvent event = new_audit_event(actor, std::move(action), audit_class);
  event.connection_id = profile.id;
  event.connection_name = profile.name;
  event.is_production = profile.is_production;
  event.engine = profile.engine;
  return event;
}

AuditEvent new_audit_event(const AuditActor& actor, std::string action, AuditClass audit_class) {
  AuditEvent event;
  event.actor = actor;
  event.action = std::move(action);
  event.audit_class = audit_class;
  return event;
}

void set_audit_params(AuditEvent& event, std::vector<std::pair<std::string, std::string>> params) {
  event.params = std::move(params);
}

std::string audit_error_text_of(const AppError& error) {
  std::string text = error.message;
  // An empty detail is skipped so that it leaves no blank line: message "a", detail "" and one
  // database line "b" give "a\nb".
  if (error.detail && !error.detail->empty()) text += "\n" + *error.detail;
  if (error.db) {
    for (const std::string& line : format_db_error(*error.db)) text += "\n" + line;
  }
  return text;
}

void finish_audit_record(std::unique_ptr<PendingAudit> pending, const AppError* error,
                         std::optional<std::uint64_t> rows) {
  // Null means the settings don't record this action, so callers can pass on what audit_before_run
  // gave them unchecked.
  if (!pending) return;
  if (error == nullptr) {
    pending->complete(AuditOutcome::ok, rows, std::nullopt);
  } else if (is_cancellation(*error)) {
    // The error's text is dropped here, since only the outcome error carries one; rows counted
    // before the cancellation are still passed on.
    pending->complete(AuditOutcome::cancelled, rows, std::nullopt);
  } else {
    pending->complete(AuditOutcome::error, rows, audit_error_text_of(*error));
  }
}

}  // namespace pelmar
