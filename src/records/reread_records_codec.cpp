#include "records/reread_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(RereadReply);
PELMAR_RECORD_READER(std::optional<std::uint64_t>);

}  // namespace pelmar
