/*
 * Looks up the registered AuditLog and hands it the event; with none registered, the answer is a
 * successful null.
 */
#include "commands/audit_hook.hpp"

#include "dispatch/states.hpp"

namespace pelmar {

Result<std::unique_ptr<PendingAudit>> audit_before_run(const StateRegistry& states, AuditEvent event) {
  AuditLog* log = states.find<AuditLog>();
  if (log == nullptr) return std::unique_ptr<PendingAudit>();
  return log->audit_before_run(std::move(event));
}

}  // namespace pelmar
