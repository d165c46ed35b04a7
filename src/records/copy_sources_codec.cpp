#include "records/copy_sources.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(CopySource);
PELMAR_RECORD_READER(DiffSide);
PELMAR_RECORD_READER(IndexFix);
PELMAR_RECORD_READER(std::optional<DiffSide>);
PELMAR_RECORD_READER(std::vector<IndexFix>);

}  // namespace pelmar
