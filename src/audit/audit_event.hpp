// The audit hook every audited operation calls: who acted (AuditActor), the
// event it hands the log before it runs (AuditEvent), the log's leave to run
// (AuditLog) and the record that stays pending until the operation's outcome
// is known (PendingAudit). The chained log of this folder (audit_log.hpp)
// implements AuditLog; commands reach it through the managed states.
#pragma once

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

// Who caused an audited action, and its label in the record.
class AuditActor {
 public:
  enum class Kind : std::uint8_t { gui, gui_guarded, assistant, mcp, cli };

  static AuditActor gui() { return AuditActor(Kind::gui, "gui"); }
  // The user's guarded run of a proposed change.
  static AuditActor gui_guarded() { return AuditActor(Kind::gui_guarded, "gui:guarded"); }
  static AuditActor assistant() { return AuditActor(Kind::assistant, "assistant"); }
  static AuditActor cli() { return AuditActor(Kind::cli, "cli"); }
  // "mcp:" and clip_client_name of the client's name.
  static AuditActor mcp(std::string_view client_name);

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  // The built-in assistant and outside agents, whose reads have a setting of their own.
  bool is_agent() const { return kind_ == Kind::assistant || kind_ == Kind::mcp; }
  bool operator==(const AuditActor&) const = default;

 private:
  AuditActor(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  Kind kind_;
  std::string label_;
};

// What an operation asks the audit log to record. Free texts are kept as
// given; the record masks and clips them.
struct AuditEvent {
  AuditActor actor = AuditActor::gui();
  std::optional<std::string> connection_id;
  std::optional<std::string> connection_name;
  bool is_production = false;
  std::optional<Engine> engine;
  std::string action;
  AuditClass audit_class = AuditClass::read;
  std::vector<std::pair<std::string, std::string>> params;  // name and value text, in order; only names are kept
  std::optional<std::string> sql;                           // the statement as the user wrote it
  std::optional<std::string> detail;
  // Errors kept as sentences with their secrets masked (as the history keeps
  // them) rather than with every quoted part blanked: an agent's refusals
  // are prose, where an apostrophe is no quote.
  bool error_as_prose = false;
};

// An event on the saved connection, with no parameters, statement or detail.
AuditEvent new_audit_event(const AuditActor& actor, const ConnectionConfig& profile, std::string action,
                           AuditClass audit_class);
// An event of the log itself, on no connection.
AuditEvent new_audit_event(const AuditActor& actor, std::string action, AuditClass audit_class);
void set_audit_params(AuditEvent& event, std::vector<std::pair<std::string, std::string>> params);

// Leave to run an audited operation, until its outcome is recorded. Completed
// at most once; an implementation records one dropped uncompleted as
// abandoned.
class PendingAudit {
 public:
  virtual ~PendingAudit() = default;
  // `error_text` only for the outcome error; `rows` where the action counts rows.
  virtual void complete(AuditOutcome outcome, std::optional<std::uint64_t> rows,
                        std::optional<std::string> error_text) = 0;
  // For an action that a kill could cut short: a "started" record now, so
  // the log holds it while the action runs; the outcome record then names
  // it. A failure means the action must not run. Default: nothing written.
  virtual Result<void> record_start() { return {}; }
  // One finished step of a started action that keeps what it did (each
  // statement of a non-transactional migration): `sql` and "step k of n".
  virtual void record_step(std::string /*sql*/, std::string /*detail*/) {}
};

// The audit log as the operations see it. Thread-safe.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // Null when the settings record no such action; the pending record when
  // the operation may run; the refusal when the log can't be written, after
  // which the caller must not run the operation.
  virtual Result<std::unique_ptr<PendingAudit>> audit_before_run(AuditEvent event) = 0;
};

// The text of an error as a record keeps it: the message, then the detail
// when not empty, then the database error lines, joined by line feeds.
std::string audit_error_text_of(const AppError& error);

// Completes a pending record (nothing when null): ok without an error,
// cancelled when the message begins with "Cancelled.", otherwise error with
// audit_error_text_of.
void finish_audit_record(std::unique_ptr<PendingAudit> pending, const AppError* error,
                         std::optional<std::uint64_t> rows = std::nullopt);

template <class T>
void finish_audit_record(std::unique_ptr<PendingAudit> pending, const Result<T>& outcome,
                         std::optional<std::uint64_t> rows = std::nullopt) {
  finish_audit_record(std::move(pending), outcome ? nullptr : &outcome.error(), rows);
}

}  // namespace pelmar
