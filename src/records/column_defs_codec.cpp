#include "records/column_defs.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(ColumnDef);
PELMAR_RECORD_READER(ConstraintDef);
PELMAR_RECORD_READER(ConstraintDefKind);

}  // namespace pelmar
