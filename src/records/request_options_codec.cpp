#include "records/request_options.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(AuditClass);
PELMAR_RECORD_READER(AuditOutcome);
PELMAR_RECORD_READER(ImportErrorPolicy);
PELMAR_RECORD_READER(ImportMode);
PELMAR_RECORD_READER(StepArg);
PELMAR_RECORD_WRITER(std::vector<AuditClass>);

}  // namespace pelmar
