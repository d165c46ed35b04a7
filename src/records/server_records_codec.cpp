#include "records/server_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(GrantRow);
PELMAR_RECORD_CODEC(ObjectDependencies);
PELMAR_RECORD_CODEC(ObjectGrantsReply);
PELMAR_RECORD_CODEC(Principal);
PELMAR_RECORD_CODEC(PrincipalGrantsReply);
PELMAR_RECORD_WRITER(std::vector<Principal>);
PELMAR_RECORD_CODEC(ScriptRequest);
PELMAR_RECORD_CODEC(TopQueriesReply);

}  // namespace pelmar
