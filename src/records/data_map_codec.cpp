/*
 * Sets the directions in which each type of the data map crosses to text. Results such as DataMap
 * are only written, a kind or strength on its own is only read, and records such as Domain and
 * Edge go both ways.
 */
#include "records/data_map.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(ContractLink);
PELMAR_RECORD_WRITER(DataMap);
PELMAR_RECORD_WRITER(std::shared_ptr<const DataMap>);
PELMAR_RECORD_CODEC(Domain);
PELMAR_RECORD_CODEC(Edge);
PELMAR_RECORD_CODEC(Evidence);
PELMAR_RECORD_READER(EvidenceKind);
PELMAR_RECORD_VALUE(EvidenceView);
PELMAR_RECORD_WRITER(ImpactStep);
PELMAR_RECORD_READER(LinkStrength);
PELMAR_RECORD_VALUE(LinkView);
PELMAR_RECORD_WRITER(MapNode);
PELMAR_RECORD_VALUE(NodeView);
PELMAR_RECORD_CODEC(ObjectNote);
PELMAR_RECORD_CODEC(StoredEvidence);
PELMAR_RECORD_WRITER(VerifyOutcome);
PELMAR_RECORD_READER(std::optional<LinkStrength>);
PELMAR_RECORD_WRITER(std::vector<StoredEvidence>);

}  // namespace pelmar
