#include "commands/audit_hook.hpp"

#include "dispatch/states.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kMcpClientChars = 48;

// The largest cut at or before `limit` that does not split a UTF-8 sequence.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

AuditActor AuditActor::mcp(std::string_view client_name) {
  const std::string_view name = trim_unicode_white_space(first_chars(client_name, kMcpClientChars));
  return AuditActor("mcp:" + std::string(name.empty() ? "unknown" : name));
}

AuditEvent new_audit_event(const AuditActor& actor, const ConnectionConfig& profile, std::string action,
                           AuditClass audit_class) {
  AuditEvent event;
  event.actor = actor;
  event.connection_id = profile.id;
  event.connection_name = profile.name;
  event.is_production = profile.is_production;
  event.engine = profile.engine;
  event.action = std::move(action);
  event.audit_class = audit_class;
  return event;
}

void set_audit_params(AuditEvent& event, std::vector<std::pair<std::string, std::string>> params) {
  event.params = std::move(params);
}

Result<std::unique_ptr<PendingAudit>> audit_before_run(const StateRegistry& states, AuditEvent event) {
  AuditLog* log = states.find<AuditLog>();
  if (log == nullptr) return std::unique_ptr<PendingAudit>();
  return log->audit_before_run(std::move(event));
}

void finish_audit_record(std::unique_ptr<PendingAudit> pending, const AppError* error,
                         std::optional<std::uint64_t> rows) {
  if (!pending) return;
  if (error == nullptr) {
    pending->complete(AuditOutcome::ok, rows, std::nullopt);
  } else if (is_cancellation(*error)) {
    pending->complete(AuditOutcome::cancelled, rows, std::nullopt);
  } else {
    pending->complete(AuditOutcome::error, rows, error->message);
  }
}

std::string clip_with_more_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = char_boundary_at_or_before(text, limit);
  return std::string(text.substr(0, cut)) + " \u2026[" + std::to_string(text.size() - cut) + " more bytes]";
}

}  // namespace pelmar
