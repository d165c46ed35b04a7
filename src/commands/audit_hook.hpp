// The audit hook of the database commands: the audit log registered as a
// managed state (audit/audit_event.hpp) asked for leave before an action.
// While no AuditLog is registered, nothing is recorded, exactly as with the
// audit log turned off; the commands call the hook at the same points either way.
#pragma once

#include <memory>

#include "audit/audit_event.hpp"
#include "audit/audit_text.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class StateRegistry;

// The registered audit log's answer, or null (nothing recorded) when no
// audit log is registered.
Result<std::unique_ptr<PendingAudit>> audit_before_run(const StateRegistry& states, AuditEvent event);

}  // namespace pelmar
