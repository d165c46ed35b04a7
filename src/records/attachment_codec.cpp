#include "records/attachment.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(Attachment);
PELMAR_RECORD_READER(std::optional<std::vector<Attachment>>);
PELMAR_RECORD_READER(std::vector<Attachment>);

}  // namespace pelmar
