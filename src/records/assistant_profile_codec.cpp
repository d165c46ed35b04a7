#include "records/assistant_profile.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(AiOptions);
PELMAR_RECORD_CODEC(AssistantProfile);

}  // namespace pelmar
