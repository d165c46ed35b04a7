// The audit hook of the database commands: who caused an action, the event a
// command hands the audit log before it acts, and the record that stays
// pending until the action's outcome is known.
//
// The audit log itself belongs to the history and audit subsystem: it
// implements AuditLog and registers it as a managed state. While no AuditLog
// is registered, nothing is recorded, exactly as with the audit log turned
// off; the commands call the hook at the same points either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/request_options.hpp"

namespace pelmar {

class StateRegistry;

// Who caused an audited action, as its label in the record.
class AuditActor {
 public:
  static AuditActor gui() { return AuditActor("gui"); }
  // The user's guarded run of a proposed change.
  static AuditActor gui_guarded() { return AuditActor("gui:guarded"); }
  static AuditActor assistant() { return AuditActor("assistant"); }
  static AuditActor cli() { return AuditActor("cli"); }
  // "mcp:" and the client name clipped to 48 characters and trimmed;
  // "unknown" when nothing is left.
  static AuditActor mcp(std::string_view client_name);

  const std::string& label() const { return label_; }
  bool operator==(const AuditActor&) const = default;

 private:
  explicit AuditActor(std::string label) : label_(std::move(label)) {}
  std::string label_;
};

// What a command asks the audit log to record before it acts.
struct AuditEvent {
  AuditActor actor = AuditActor::gui();
  std::string connection_id;
  std::string connection_name;
  bool is_production = false;
  Engine engine = Engine::postgres;
  std::string action;
  AuditClass audit_class = AuditClass::read;
  std::vector<std::pair<std::string, std::string>> params;  // name and value text, in order
  std::optional<std::string> sql;                           // the statement as the user wrote it
  std::optional<std::string> detail;
};

// An event for the saved connection, with no parameters, statement or detail.
AuditEvent new_audit_event(const AuditActor& actor, const ConnectionConfig& profile, std::string action,
                           AuditClass audit_class);
void set_audit_params(AuditEvent& event, std::vector<std::pair<std::string, std::string>> params);

// A record written before its action. Completed once; an implementation
// completes one that is dropped uncompleted as abandoned.
class PendingAudit {
 public:
  virtual ~PendingAudit() = default;
  // `error_text` only for the outcome error; `rows` where the action counts
  // rows.
  virtual void complete(AuditOutcome outcome, std::optional<std::uint64_t> rows,
                        std::optional<std::string> error_text) = 0;
};

// The audit log as the commands see it. Thread-safe.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // Null when the settings record no such action; the pending record once it
  // is written; the refusal when it could not be written, after which the
  // caller must not act.
  virtual Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) = 0;
};

// The registered audit log's answer, or null (nothing recorded) when no
// audit log is registered.
Result<std::unique_ptr<PendingAudit>> audit_before_run(const StateRegistry& states, AuditEvent event);

// Completes a pending record (nothing when null): ok without an error,
// cancelled when the error's message begins with "Cancelled.", otherwise
// error with its message.
void finish_audit_record(std::unique_ptr<PendingAudit> pending, const AppError* error,
                         std::optional<std::uint64_t> rows = std::nullopt);

template <class T>
void finish_audit_record(std::unique_ptr<PendingAudit> pending, const Result<T>& outcome,
                         std::optional<std::uint64_t> rows = std::nullopt) {
  finish_audit_record(std::move(pending), outcome ? nullptr : &outcome.error(), rows);
}

// The text when it fits in `limit` bytes; otherwise its longest head of at
// most `limit` bytes ending on a character boundary, then " …[", the number
// of bytes left out and " more bytes]".
std::string clip_with_more_bytes(std::string_view text, std::size_t limit);

}  // namespace pelmar
