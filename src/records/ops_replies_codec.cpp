#include "records/ops_replies.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(MeasuredPlan);
PELMAR_RECORD_WRITER(ServerOverview);

}  // namespace pelmar
