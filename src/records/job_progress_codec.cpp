#include "records/job_progress.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(JobProgress);
PELMAR_RECORD_VALUE(JobProgress);

}  // namespace pelmar
