#include "records/routine_records.hpp"

#include <nlohmann/json.hpp>

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(RoutineParam);
PELMAR_RECORD_CODEC(RoutineSignature);
PELMAR_RECORD_CODEC(RoutineResultSet);
PELMAR_RECORD_CODEC(RoutineRun);

}  // namespace pelmar
