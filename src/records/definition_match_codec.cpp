#include "records/definition_match.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(DefinitionMatch);

}  // namespace pelmar
