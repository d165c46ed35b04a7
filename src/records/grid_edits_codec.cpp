#include "records/grid_edits.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(CellChange);
PELMAR_RECORD_CODEC(Changeset);
PELMAR_RECORD_READER(RowDelete);
PELMAR_RECORD_WRITER(RowDelete);
PELMAR_RECORD_READER(RowUpdate);

}  // namespace pelmar
