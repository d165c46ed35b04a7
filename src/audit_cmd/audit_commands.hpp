// The audit commands of the front end: the page and CSV export of the log,
// the chain verification and the settings. Managed states: the log
// (audit::ChainedAuditLog), SaveGrants for the export.
#pragma once

#include <vector>

#include "audit/audit_event.hpp"
#include "audit/audit_records.hpp"
#include "dispatch/command.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

class ChainedAuditLog;

// Records the change (whatever `enabled` says), then writes "settings.json".
// A retention outside 30 to 3650 days is refused; unchanged settings write nothing.
Result<AuditSettings> save_audit_settings(ChainedAuditLog& log, const AuditActor& actor, const AuditSettings& wanted);

}  // namespace pelmar::audit

namespace pelmar {

std::vector<CommandSpec> audit_commands();

}  // namespace pelmar
