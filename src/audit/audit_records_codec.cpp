/*
 * Builds the JSON code for the audit record types: reading and writing for the stored ones, one
 * direction for the others.
 */
#include "audit/audit_records.hpp"
#include "records/record_codec.hpp"

PELMAR_RECORD_CODEC(pelmar::audit::Record);
PELMAR_RECORD_CODEC(pelmar::audit::Head);
PELMAR_RECORD_CODEC(pelmar::audit::KeptHead);
PELMAR_RECORD_CODEC(pelmar::audit::AuditSettings);
PELMAR_RECORD_READER(pelmar::audit::Filter);
PELMAR_RECORD_WRITER(pelmar::audit::AuditPage);
PELMAR_RECORD_WRITER(pelmar::audit::VerifyReport);
PELMAR_RECORD_READER(std::uint64_t);
