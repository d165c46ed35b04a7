#include "jobs/job_registry.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_VALUE(JobSummary);
PELMAR_RECORD_WRITER(std::vector<JobSummary>);

}  // namespace pelmar
