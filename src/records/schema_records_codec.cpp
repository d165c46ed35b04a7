/*
 * Lists which schema records get a full codec and which get only a reader or a writer.
 */
#include "records/schema_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(ApplyItemResult);
PELMAR_RECORD_CODEC(DiffApplyReply);
PELMAR_RECORD_CODEC(DiffScriptReply);
PELMAR_RECORD_CODEC(ForeignKeyDraft);
PELMAR_RECORD_READER(ObjectSnap);
PELMAR_RECORD_WRITER(PartitionInfo);
PELMAR_RECORD_CODEC(TableDetails);
PELMAR_RECORD_CODEC(TablePartitions);
PELMAR_RECORD_WRITER(PlanItem);
PELMAR_RECORD_WRITER(PlanRisk);
PELMAR_RECORD_WRITER(PlanStatement);
PELMAR_RECORD_CODEC(RiskPreviewReply);
PELMAR_RECORD_CODEC(SchemaDiffReply);
PELMAR_RECORD_CODEC(SchemaSnapshot);
PELMAR_RECORD_READER(TableSnap);
// The TableDetails entry above names a single record, so the list of them has an entry of its own.
PELMAR_RECORD_WRITER(std::vector<TableDetails>);

}  // namespace pelmar
