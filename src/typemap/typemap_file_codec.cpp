#include "typemap/typemap_file.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(TypeMapFile);
PELMAR_RECORD_WRITER(TypeMapFile);

}  // namespace pelmar
