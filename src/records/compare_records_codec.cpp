#include "records/compare_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(CompareOptions);
PELMAR_RECORD_CODEC(CompareRequest);
PELMAR_RECORD_CODEC(CopyPlan);
PELMAR_RECORD_CODEC(CopyRequest);
PELMAR_RECORD_CODEC(DumpOptions);

}  // namespace pelmar
